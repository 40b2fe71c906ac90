// DNS through the engine: a JSON query route, the DNS-over-HTTPS endpoint
// and the cache flushes.
#include <map>

#include "Harlix/common/convert/base64.h"
#include "Harlix/common/errors/format.h"
#include "Harlix/common/runtime/context.h"
#include "Harlix/component/resolver/relay/relay.h"
#include "Harlix/component/resolver/resolver.h"
#include "Harlix/dns/msg/msg.h"
#include "Harlix/hub/route/answer.h"
#include "Harlix/hub/route/handlers.h"

namespace harlix::hub::route {
namespace {

// Bounds both the JSON query and the DNS-over-HTTPS exchange.
constexpr auto kDNSTimeout = std::chrono::seconds(5);
// Caps the length of a POST query and sets the size of the answer area.
constexpr size_t kMaxDohQuery = 65535;

// Record type by its upper-case mnemonic.
std::optional<std::uint16_t> TypeByName(const std::string& name) {
  // Built once, on the first call, by asking for the name of every type number; the language makes
  // this initialization safe across threads.
  static const std::map<std::string, std::uint16_t> table = [] {
    std::map<std::string, std::uint16_t> m;
    // The counter is wider than 16 bits on purpose: a 16-bit one would wrap from 65535 to 0 and
    // never end the loop.
    for (std::uint32_t t = 1; t < 65536; ++t) {
      std::string s = dns::TypeString(static_cast<std::uint16_t>(t));
      // Names of the TYPE form are left out, so asking for such a name is an invalid query type.
      // The lookup is also case-sensitive.
      if (!s.starts_with("TYPE")) m.emplace(std::move(s), static_cast<std::uint16_t>(t));
    }
    return m;
  }();
  auto it = table.find(name);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

// "the text of <character-string>s" as zone files write them.
std::string CharacterStrings(const std::vector<std::uint8_t>& d) {
  std::string out;
  size_t i = 0;
  while (i < d.size()) {
    // Each string starts with its length: the bytes 2, h, i, 1, x give "hi" "x".
    size_t n = d[i++];
    if (!out.empty()) out += ' ';
    out += '"';
    // The second condition stops at the end of the data when the length promises more bytes than
    // are left.
    for (size_t k = 0; k < n && i < d.size(); ++k, ++i) {
      char c = static_cast<char>(d[i]);
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out;
}

// The record's data in presentation form; types without a dedicated form
// use the generic "\# length hex" form.
std::string RecordData(const dns::RR& rr) {
  switch (rr.rtype) {
    case dns::type::kA:
    case dns::type::kAAAA:
      if (auto ip = rr.Address(); ip.IsValid()) return ip.String();
      // An address that is not valid falls through to the generic hex form.
      break;
    case dns::type::kCNAME:
    case dns::type::kNS:
    case dns::type::kPTR:
    case dns::type::kDNAME:
      return rr.Target();
    case dns::type::kTXT:
      return CharacterStrings(rr.rdata);
    default:
      break;
  }
  // For the bytes 0a 00 ff the result is \# 3 0a00ff, two digits per byte with the high half
  // first.
  std::string hex = Sprintf("\\# %d ", static_cast<int>(rr.rdata.size()));
  static const char* digits = "0123456789abcdef";
  for (std::uint8_t b : rr.rdata) {
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  return hex;
}

Json Records(const std::vector<dns::RR>& rrs) {
  Json list = Json::array();
  for (const auto& rr : rrs) {
    Json v = Json::object();
    v["name"] = rr.name;
    v["type"] = rr.rtype;
    v["TTL"] = rr.ttl;
    v["data"] = RecordData(rr);
    list.push_back(std::move(v));
  }
  return list;
}

}  // namespace

Task<Response> queryDNS(Request& r) {
  // Loaded once into a local, so the check and the later call use the same resolver even if the
  // default is changed meanwhile.
  auto resolver = component::resolver::DefaultResolver.load();
  if (!resolver) co_return ErrorAnswer(500, "DNS section is disabled");
  const std::string name = r.QueryOr("name");
  std::string qtype = r.QueryOr("type");
  // A missing or empty type asks for A records.
  if (qtype.empty()) qtype = "A";
  auto type = TypeByName(qtype);
  if (!type) co_return ErrorAnswer(400, "invalid query type");
  auto query = std::make_shared<dns::Msg>(dns::Msg::Query(dns::Fqdn(name), *type));
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kDNSTimeout);
  auto answer = co_await resolver->ExchangeContext(ctx, query);
  // Called before the result is checked, so the context is ended on success and failure alike.
  cancel();
  if (!answer) co_return ErrorAnswer(500, answer.error().Text());
  // The first dereference opens the result and the second follows the message it holds; the
  // reference is good only while answer lives.
  const dns::Msg& m = **answer;
  Json out = Json::object();
  out["Status"] = m.rcode;
  Json questions = Json::array();
  for (const auto& q : m.question) {
    Json v = Json::object();
    v["Name"] = q.name;
    v["Qtype"] = q.qtype;
    v["Qclass"] = q.qclass;
    questions.push_back(std::move(v));
  }
  out["Question"] = std::move(questions);
  out["TC"] = m.truncated;
  out["RD"] = m.recursion_desired;
  out["RA"] = m.recursion_available;
  out["AD"] = m.authenticated_data;
  out["CD"] = m.checking_disabled;
  // Empty sections are left out of the object, whereas Question is written even when it is an
  // empty array.
  if (!m.answer.empty()) out["Answer"] = Records(m.answer);
  if (!m.ns.empty()) out["Authority"] = Records(m.ns);
  if (!m.extra.empty()) out["Additional"] = Records(m.extra);
  co_return JSONAnswer(out);
}

Task<Response> flushFakeIPPool(Request&) {
  // A failed flush is answered with status 400 and the error's text.
  if (Error err = component::resolver::FlushFakeIP()) co_return ErrorAnswer(400, err.Text());
  co_return NoContent();
}

Task<Response> flushDnsCache(Request&) {
  component::resolver::ClearCache();
  co_return NoContent();
}

// Errors are plain text here, not the JSON shape of queryDNS. GET carries the query as base64 in
// the dns parameter, POST as the raw body, and both then share one relay call.
Task<Response> dohHandler(Request& r) {
  if (!component::resolver::DefaultResolver.load()) co_return TextAnswer(500, "DNS section is disabled");
  std::string query;
  if (r.method == "GET") {
    auto decoded = common::convert::DecodeBase64With(r.QueryOr("dns"), common::convert::Base64Alphabet::kURL, false);
    if (!decoded) co_return TextAnswer(500, "illegal base64 data");
    query = std::move(*decoded);
  } else if (r.method == "POST") {
    // The value is compared exactly, so a content type with parameters after it is refused.
    if (r.Header("Content-Type") != "application/dns-message") co_return TextAnswer(500, "invalid content-type");
    query = r.body.substr(0, kMaxDohQuery);
  } else {
    co_return TextAnswer(405, "method not allowed");
  }
  // Must stay alive across the await, because the relay is given it to work in.
  std::vector<std::byte> area(kMaxDohQuery);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kDNSTimeout);
  // This is a view of query, not a copy, so query must not change until the relay has finished.
  auto bytes = std::as_bytes(std::span(query.data(), query.size()));
  auto answer = co_await component::resolver::relay::relayDnsPacket(ctx, bytes, area,
                                                                    component::resolver::relay::kPacketAnswerLimit);
  cancel();
  if (!answer) co_return TextAnswer(500, answer.error().Text());
  Response out;
  out.SetHeader("Content-Type", "application/dns-message");
  auto b = answer->bytes();
  // The length is passed explicitly because a DNS message may contain zero bytes.
  out.body.assign(reinterpret_cast<const char*>(b.data()), b.size());
  co_return out;
}

}  // namespace harlix::hub::route
