#include "Harlix/common/convert/convert.h"

#include <charconv>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "Harlix/common/convert/base64.h"
#include "Harlix/common/convert/link.h"
#include "Harlix/common/convert/rand.h"
#include "Harlix/common/errors/format.h"
#include "Harlix/common/netip/host.h"
#include "Harlix/common/utils/ascii.h"
#include "Harlix/common/utils/utf8.h"
#include "Harlix/log/log.h"
#include "Harlix/transport/shadowsocks/method/method.h"

namespace harlix::common::convert {
namespace {

using structure::List;
using structure::Map;
using structure::Value;
using utils::AsciiLower;
using Json = nlohmann::json;

// Names seen so far in one conversion, with the number of repeats.
using Names = std::map<std::string, int, std::less<>>;

// The name itself the first time, then "<name>-01", "<name>-02" ...; bytes
// that are no UTF-8 (a percent-escaped fragment may hold any) become U+FFFD,
// so that the name can be shown and written into JSON.
std::string UniqueName(Names& names, const std::string& raw) {
  const std::string name = utils::ValidUTF8(raw);
  auto it = names.find(name);
  if (it == names.end()) {
    names.emplace(name, 0);
    return name;
  }
  ++it->second;
  return Sprintf("%s-%02d", name, it->second);
}

// "1", "t", "T", "TRUE", "true", "True" are true; everything else false.
bool QueryBool(std::string_view v) {
  return v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True";
}

std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  while (true) {
    const auto pos = s.find(sep);
    out.emplace_back(s.substr(0, pos));
    if (pos == std::string_view::npos) return out;
    s.remove_prefix(pos + 1);
  }
}

Value TextList(std::string_view s, char sep = ',') {
  List out;
  for (auto& part : Split(s, sep)) out.emplace_back(std::move(part));
  return out;
}

// A signed decimal integer, or the number parser's error.
Result<std::int64_t> Atoi(std::string_view s) {
  std::string_view digits = s;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::int64_t v = 0;
  const char* end = digits.data() + digits.size();
  const auto [stop, ec] = std::from_chars(digits.data(), end, v);
  const bool whole = stop == end && !digits.empty() && !(digits.starts_with('-') && digits.size() != s.size());
  if (whole && ec == std::errc::result_out_of_range) {
    return Fail(Errorf("strconv.Atoi: parsing %s: value out of range", Quote(s)));
  }
  if (!whole || ec != std::errc()) return Fail(Errorf("strconv.Atoi: parsing %s: invalid syntax", Quote(s)));
  return v;
}

Value FromJson(const Json& j) {
  switch (j.type()) {
    case Json::value_t::boolean:
      return j.get<bool>();
    case Json::value_t::number_integer:
      return j.get<std::int64_t>();
    case Json::value_t::number_unsigned: {
      const auto u = j.get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return static_cast<std::int64_t>(u);
      }
      return u;
    }
    case Json::value_t::number_float:
      return j.get<double>();
    case Json::value_t::string:
      return j.get<std::string>();
    case Json::value_t::array: {
      List l;
      for (const auto& item : j) l.push_back(FromJson(item));
      return l;
    }
    case Json::value_t::object: {
      Map m;
      for (const auto& [k, v] : j.items()) m.Set(k, FromJson(v));
      return m;
    }
    default:
      return nullptr;
  }
}

// The JSON value under `key`, null when absent.
Value JsonValue(const Json& obj, const char* key) {
  const auto it = obj.find(key);
  return it == obj.end() ? Value() : FromJson(*it);
}

// The text under `key`; nullopt when absent or not a text.
std::optional<std::string> JsonText(const Json& obj, const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<Map> ConvertSS(Names& names, const std::string& line) {
  auto first = ParseLink(line);
  if (!first.has_value()) return std::nullopt;
  Link u = *first;
  if (u.Port().empty()) {
    // Legacy form: everything but the name is base64 text.
    auto decoded = DecodeBase64With(u.host, Base64Alphabet::kStd, false);
    if (!decoded) return std::nullopt;
    auto again = ParseLink("ss://" + *decoded);
    if (!again.has_value()) return std::nullopt;
    u = std::move(*again);
  }
  std::string cipher;
  std::string password;
  if (u.has_password) {
    cipher = u.username;
    password = u.password;
  } else {
    auto plain = DecodeBase64With(u.username, Base64Alphabet::kURL, false);
    if (!plain) plain = DecodeBase64With(u.username, Base64Alphabet::kStd, true);
    if (!plain) return std::nullopt;
    const auto colon = plain->find(':');
    if (colon == std::string::npos) return std::nullopt;
    cipher = plain->substr(0, colon);
    password = plain->substr(colon + 1);
    if (!VerifyMethod(cipher, password)) {
      auto raw = DecodeBase64With(u.username, Base64Alphabet::kStd, false);
      if (!raw) return std::nullopt;
      const auto cut = raw->find(':');
      cipher = raw->substr(0, cut);
      password = cut == std::string::npos ? std::string() : raw->substr(cut + 1);
    }
  }
  const QueryValues q = u.Query();
  Map m;
  m.Set("name", UniqueName(names, first->fragment));
  m.Set("type", "ss");
  m.Set("server", u.Hostname());
  m.Set("port", u.Port());
  m.Set("cipher", cipher);
  m.Set("password", password);
  m.Set("udp", true);
  if (q.Get("udp-over-tcp") == "true" || q.Get("uot") == "1") m.Set("udp-over-tcp", true);
  const std::string plugin = q.Get("plugin");
  if (plugin.find(';') != std::string::npos) {
    std::string opts = plugin;
    std::replace(opts.begin(), opts.end(), ';', '&');
    const ParsedQuery pq = ParseQuery("pluginName=" + opts);
    if (pq.err) return std::nullopt;
    const std::string plugin_name = pq.values.Get("pluginName");
    if (plugin_name.find("obfs") != std::string::npos) {
      m.Set("plugin", "obfs");
      m.Set("plugin-opts", Map{{"mode", pq.values.Get("obfs")}, {"host", pq.values.Get("obfs-host")}});
    } else if (plugin_name.find("v2ray-plugin") != std::string::npos) {
      m.Set("plugin", "v2ray-plugin");
      m.Set("plugin-opts", Map{{"mode", pq.values.Get("mode")},
                               {"host", pq.values.Get("host")},
                               {"path", pq.values.Get("path")},
                               {"tls", plugin.find("tls") != std::string::npos}});
    }
  }
  return m;
}

std::optional<Map> ConvertSSR(Names& names, std::string_view body) {
  auto decoded = TryDecodeBase64(body);
  if (!decoded.has_value()) return std::nullopt;
  const auto cut = decoded->find("/?");
  if (cut == std::string::npos) return std::nullopt;
  const auto fields = Split(std::string_view(*decoded).substr(0, cut), ':');
  if (fields.size() != 6) return std::nullopt;
  const ParsedQuery pq = ParseQuery(UrlSafe(std::string_view(*decoded).substr(cut + 2)));
  if (pq.err) return std::nullopt;
  const std::string obfs_param = DecodeUrlSafe(pq.values.Get("obfsparam"));
  const std::string proto_param = DecodeUrlSafe(pq.values.Get("protoparam"));
  Map m;
  m.Set("name", UniqueName(names, DecodeUrlSafe(pq.values.Get("remarks"))));
  m.Set("type", "ssr");
  m.Set("server", fields[0]);
  m.Set("port", fields[1]);
  m.Set("cipher", fields[3]);
  m.Set("password", DecodeUrlSafe(fields[5]));
  m.Set("obfs", fields[4]);
  m.Set("protocol", fields[2]);
  m.Set("udp", true);
  if (!obfs_param.empty()) m.Set("obfs-param", obfs_param);
  if (!proto_param.empty()) m.Set("protocol-param", proto_param);
  return m;
}

// The URL form shared by vless and vmess links.
Error HandleVShareLink(Names& names, const Link& u, const std::string& scheme, Map& m) {
  m.Set("name", UniqueName(names, u.fragment));
  if (u.Hostname().empty()) return Error::New("url.Hostname() is empty");
  if (u.Port().empty()) return Error::New("url.Port() is empty");
  m.Set("type", scheme);
  m.Set("server", u.Hostname());
  m.Set("port", u.Port());
  m.Set("uuid", u.username);
  m.Set("udp", true);
  const QueryValues q = u.Query();
  const std::string security = AsciiLower(q.Get("security"));
  if (security.ends_with("tls") || security == "reality") {
    m.Set("tls", true);
    const std::string fp = q.Get("fp");
    m.Set("client-fingerprint", fp.empty() ? "chrome" : fp);
    if (const std::string alpn = q.Get("alpn"); !alpn.empty()) m.Set("alpn", TextList(alpn));
  }
  if (const std::string sni = q.Get("sni"); !sni.empty()) m.Set("servername", sni);
  if (const std::string pbk = q.Get("pbk"); !pbk.empty()) {
    m.Set("reality-opts", Map{{"public-key", pbk}, {"short-id", q.Get("sid")}});
  }
  const std::string packet_encoding = q.Get("packetEncoding");
  if (packet_encoding == "packet") {
    m.Set("packet-addr", true);
  } else if (packet_encoding != "none") {
    m.Set("xudp", true);
  }
  std::string network = AsciiLower(q.Get("type"));
  if (network.empty()) network = "tcp";
  if (AsciiLower(q.Get("headerType")) == "http") {
    network = "http";
  } else if (network == "http") {
    network = "h2";
  }
  m.Set("network", network);
  if (network == "ws" || network == "httpupgrade") {
    Map ws{{"headers", Map{{"User-Agent", RandUserAgent()}, {"Host", q.Get("host")}}}, {"path", q.Get("path")}};
    if (const std::string ed = q.Get("ed"); !ed.empty()) {
      auto n = Atoi(ed);
      if (!n.has_value()) return Errorf("bad WebSocket max early data size: %v", n.error());
      if (network == "ws") {
        ws.Set("max-early-data", *n);
        ws.Set("early-data-header-name", "Sec-WebSocket-Protocol");
      } else {
        ws.Set("v2ray-http-upgrade-fast-open", true);
      }
    }
    if (const std::string eh = q.Get("eh"); !eh.empty()) ws.Set("early-data-header-name", eh);
    m.Set("ws-opts", std::move(ws));
  } else if (network == "grpc") {
    m.Set("grpc-opts", Map{{"grpc-service-name", q.Get("serviceName")}});
  } else if (network == "http") {
    const std::string path = q.Get("path");
    Map headers;
    if (const std::string host = q.Get("host"); !host.empty()) headers.Set("Host", List{host});
    Map http{{"path", List{path.empty() ? "/" : path}}, {"headers", std::move(headers)}};
    if (const std::string method = q.Get("method"); !method.empty()) http.Set("method", method);
    m.Set("http-opts", std::move(http));
  } else if (network == "h2") {
    const std::string path = q.Get("path");
    Map h2{{"path", path.empty() ? "/" : path}};
    if (const std::string host = q.Get("host"); !host.empty()) h2.Set("host", List{host});
    m.Set("h2-opts", std::move(h2));
  }
  return {};
}

// A vless or vmess link in the URL form; a failure is logged with the link
// (its credentials left out) and skips it.
std::optional<Map> ConvertVShareLink(Names& names, const std::string& scheme, const std::string& line) {
  auto parsed = ParseLink(line);
  Error err;
  Map m;
  if (!parsed.has_value()) {
    err = parsed.error();
  } else {
    Link u = std::move(*parsed);
    if (scheme == "vless") {
      if (auto host = TryDecodeBase64Bytes(u.host)) u.host = std::move(*host);
    }
    err = HandleVShareLink(names, u, scheme, m);
    if (!err) {
      const QueryValues q = u.Query();
      if (scheme == "vless") {
        if (const std::string flow = q.Get("flow"); !flow.empty()) m.Set("flow", AsciiLower(flow));
        if (const std::string enc = q.Get("encryption"); !enc.empty()) m.Set("encryption", enc);
      } else {
        m.Set("alterId", 0);
        const std::string enc = q.Get("encryption");
        m.Set("cipher", enc.empty() ? "auto" : enc);
      }
    }
  }
  if (err) {
    log::Warnln("error:%s line:%s", err.Text(), RedactLink(line));
    return std::nullopt;
  }
  return m;
}

// The transport settings of a vmess JSON object whose `net` is a text.
void VmessJsonTransport(const Json& obj, const std::string& network, Map& m) {
  const std::optional<std::string> host = JsonText(obj, "host");
  const bool has_host = host && !host->empty();
  const std::optional<std::string> path = JsonText(obj, "path");
  if (network == "h2") {
    Map h2;
    if (has_host) h2.Set("host", List{*host});
    h2.Set("path", JsonValue(obj, "path"));
    m.Set("h2-opts", std::move(h2));
  } else if (network == "ws" || network == "httpupgrade") {
    Map headers;
    if (has_host) headers.Set("Host", *host);
    Map ws{{"path", "/"}, {"headers", std::move(headers)}};
    if (path && !path->empty()) {
      ws.Set("path", *path);
      if (auto pu = ParseLink(*path); pu.has_value()) {
        QueryValues q = pu->Query();
        if (auto ed = Atoi(q.Get("ed")); ed.has_value()) {
          if (network == "ws") {
            ws.Set("max-early-data", *ed);
            ws.Set("early-data-header-name", "Sec-WebSocket-Protocol");
          } else {
            ws.Set("v2ray-http-upgrade-fast-open", true);
          }
          q.Del("ed");
          pu->raw_query = q.Encode();
          ws.Set("path", pu->String());
        }
        if (const std::string eh = q.Get("eh"); !eh.empty()) ws.Set("early-data-header-name", eh);
      }
    }
    m.Set("ws-opts", std::move(ws));
  } else if (network == "grpc") {
    m.Set("grpc-opts", Map{{"grpc-service-name", JsonValue(obj, "path")}});
  } else if (network == "http") {
    Map headers;
    if (has_host) headers.Set("Host", List{*host});
    m.Set("http-opts", Map{{"path", List{path && !path->empty() ? *path : "/"}}, {"headers", std::move(headers)}});
  }
}

std::optional<Map> ConvertVmessJson(Names& names, const std::string& text) {
  const Json obj = Json::parse(text, nullptr, false);
  if (obj.is_discarded() || !obj.is_object()) return std::nullopt;
  const std::optional<std::string> ps = JsonText(obj, "ps");
  if (!ps) return std::nullopt;
  Map m;
  m.Set("name", UniqueName(names, *ps));
  m.Set("type", "vmess");
  m.Set("server", JsonValue(obj, "add"));
  m.Set("port", JsonValue(obj, "port"));
  m.Set("uuid", JsonValue(obj, "id"));
  m.Set("alterId", obj.contains("aid") ? JsonValue(obj, "aid") : Value(0));
  m.Set("udp", true);
  m.Set("xudp", true);
  m.Set("tls", false);
  m.Set("skip-cert-verify", false);
  const std::optional<std::string> tls = JsonText(obj, "tls");
  if (tls && AsciiLower(*tls).ends_with("tls")) m.Set("tls", true);
  const std::optional<std::string> scy = JsonText(obj, "scy");
  m.Set("cipher", scy && !scy->empty() ? *scy : "auto");
  if (const auto sni = JsonText(obj, "sni"); sni && !sni->empty()) m.Set("servername", *sni);
  if (const auto alpn = JsonText(obj, "alpn"); tls && alpn) m.Set("alpn", TextList(*alpn));
  if (const auto net = JsonText(obj, "net")) {
    std::string network = AsciiLower(*net);
    if (JsonText(obj, "type") == "http") {
      network = "http";
    } else if (network == "http") {
      network = "h2";
    }
    m.Set("network", network);
    VmessJsonTransport(obj, network, m);
  }
  return m;
}

std::optional<Map> ConvertTrojan(Names& names, const std::string& line) {
  auto u = ParseLink(line);
  if (!u.has_value()) return std::nullopt;
  const QueryValues q = u->Query();
  Map m;
  m.Set("name", UniqueName(names, u->fragment));
  m.Set("type", "trojan");
  m.Set("server", u->Hostname());
  m.Set("port", u->Port());
  m.Set("password", u->username);
  m.Set("udp", true);
  m.Set("skip-cert-verify", QueryBool(q.Get("allowInsecure")));
  if (const std::string sni = q.Get("sni"); !sni.empty()) m.Set("sni", sni);
  if (const std::string alpn = q.Get("alpn"); !alpn.empty()) m.Set("alpn", TextList(alpn));
  const std::string network = AsciiLower(q.Get("type"));
  if (!network.empty()) {
    m.Set("network", network);
    if (network == "ws") {
      m.Set("ws-opts", Map{{"path", q.Get("path")}, {"headers", Map{{"User-Agent", RandUserAgent()}}}});
    } else if (network == "grpc") {
      m.Set("grpc-opts", Map{{"grpc-service-name", q.Get("serviceName")}});
    }
  }
  const std::string fp = q.Get("fp");
  m.Set("client-fingerprint", fp.empty() ? "chrome" : fp);
  return m;
}

std::optional<Map> ConvertHysteria(Names& names, const std::string& line) {
  auto u = ParseLink(line);
  if (!u.has_value()) return std::nullopt;
  const QueryValues q = u->Query();
  Map m;
  m.Set("name", UniqueName(names, u->fragment));
  m.Set("type", "hysteria");
  m.Set("server", u->Hostname());
  m.Set("port", u->Port());
  m.Set("sni", q.Get("peer"));
  m.Set("obfs", q.Get("obfs"));
  if (const std::string alpn = q.Get("alpn"); !alpn.empty()) m.Set("alpn", TextList(alpn));
  m.Set("auth_str", q.Get("auth"));
  m.Set("protocol", q.Get("protocol"));
  const std::string up = q.Get("up");
  const std::string down = q.Get("down");
  m.Set("up", up.empty() ? q.Get("upmbps") : up);
  m.Set("down", down.empty() ? q.Get("downmbps") : down);
  m.Set("skip-cert-verify", QueryBool(q.Get("insecure")));
  return m;
}

std::optional<Map> ConvertHysteria2(Names& names, const std::string& line) {
  auto u = ParseLink(line);
  if (!u.has_value()) return std::nullopt;
  const QueryValues q = u->Query();
  const std::string port = u->Port();
  Map m;
  m.Set("name", UniqueName(names, u->fragment));
  m.Set("type", "hysteria2");
  m.Set("server", u->Hostname());
  m.Set("port", port.empty() ? "443" : port);
  m.Set("obfs", q.Get("obfs"));
  m.Set("obfs-password", q.Get("obfs-password"));
  m.Set("sni", q.Get("sni"));
  m.Set("skip-cert-verify", QueryBool(q.Get("insecure")));
  if (const std::string alpn = q.Get("alpn"); !alpn.empty()) m.Set("alpn", TextList(alpn));
  if (const std::string auth = u->UserString(); !auth.empty()) m.Set("password", auth);
  m.Set("fingerprint", q.Get("pinSHA256"));
  m.Set("down", q.Get("down"));
  m.Set("up", q.Get("up"));
  return m;
}

std::optional<Map> ConvertTuic(Names& names, const std::string& line) {
  auto u = ParseLink(line);
  if (!u.has_value()) return std::nullopt;
  const QueryValues q = u->Query();
  Map m;
  m.Set("name", UniqueName(names, u->fragment));
  m.Set("type", "tuic");
  m.Set("server", u->Hostname());
  m.Set("port", u->Port());
  m.Set("udp", true);
  if (u->has_password) {
    m.Set("uuid", u->username);
    m.Set("password", u->password);
  } else {
    m.Set("token", u->username);
  }
  const std::pair<const char*, const char*> texts[] = {{"congestion_control", "congestion-controller"},
                                                       {"alpn", "alpn"},
                                                       {"sni", "sni"},
                                                       {"udp_relay_mode", "udp-relay-mode"}};
  for (const auto& [query_key, key] : texts) {
    const std::string v = q.Get(query_key);
    if (v.empty()) continue;
    if (std::string_view(key) == "alpn") {
      m.Set(key, TextList(v));
    } else {
      m.Set(key, v);
    }
  }
  if (q.Get("disable_sni") == "1") m.Set("disable-sni", true);
  return m;
}

// The name of a link that may have none: the fragment, else "host:port".
std::string NameOrAddress(Names& names, const Link& u) {
  return UniqueName(names, u.fragment.empty() ? Sprintf("%s:%s", u.Hostname(), u.Port()) : u.fragment);
}

std::optional<Map> ConvertAnyTLS(Names& names, const std::string& line) {
  auto u = ParseLink(line);
  if (!u.has_value() || u->Hostname().empty() || u->Port().empty()) return std::nullopt;
  const QueryValues q = u->Query();
  Map m;
  m.Set("name", NameOrAddress(names, *u));
  m.Set("type", "anytls");
  m.Set("server", u->Hostname());
  m.Set("port", u->Port());
  m.Set("password", u->has_password ? u->password : u->username);
  m.Set("sni", q.Get("sni"));
  m.Set("fingerprint", q.Get("hpkp"));
  m.Set("skip-cert-verify", q.Get("insecure") == "1");
  m.Set("udp", true);
  return m;
}

// http, https, socks, socks5 and socks5h links.
std::optional<Map> ConvertPlainProxy(Names& names, const std::string& scheme, const std::string& line) {
  auto u = ParseLink(line);
  if (!u.has_value() || u->Hostname().empty() || u->Port().empty()) return std::nullopt;
  Map m;
  m.Set("name", NameOrAddress(names, *u));
  m.Set("type", scheme == "http" || scheme == "https" ? "http" : "socks5");
  m.Set("server", u->Hostname());
  m.Set("port", u->Port());
  if (!u->UserString().empty()) {
    // The credentials as the link means them: escapes decoded, or the user
    // name as base64 of "user:password".
    std::string username = u->username;
    std::string password = u->password;
    if (!u->has_password) {
      if (auto plain = TryDecodeBase64Bytes(u->username)) {
        const auto pieces = Split(*plain, ':');
        username = pieces[0];
        password = pieces.size() == 2 ? pieces[1] : std::string();
      }
    }
    m.Set("username", username);
    m.Set("password", password);
  }
  m.Set("skip-cert-verify", true);
  if (scheme == "https") m.Set("tls", true);
  return m;
}

std::optional<Map> ConvertLine(Names& names, const std::string& scheme, const std::string& line,
                               std::string_view body) {
  if (scheme == "ss") return ConvertSS(names, line);
  if (scheme == "ssr") return ConvertSSR(names, body);
  if (scheme == "vmess") {
    if (auto json = TryDecodeBase64Bytes(body)) return ConvertVmessJson(names, *json);
    return ConvertVShareLink(names, scheme, line);
  }
  if (scheme == "vless") return ConvertVShareLink(names, scheme, line);
  if (scheme == "trojan") return ConvertTrojan(names, line);
  if (scheme == "hysteria") return ConvertHysteria(names, line);
  if (scheme == "hysteria2" || scheme == "hy2") return ConvertHysteria2(names, line);
  if (scheme == "tuic") return ConvertTuic(names, line);
  if (scheme == "anytls") return ConvertAnyTLS(names, line);
  if (scheme == "http" || scheme == "https" || scheme == "socks" || scheme == "socks5" || scheme == "socks5h") {
    return ConvertPlainProxy(names, scheme, line);
  }
  return std::nullopt;
}

}  // namespace

bool VerifyMethod(std::string_view cipher, std::string_view password) {
  return transport::shadowsocks::method::CreateMethod(cipher, password).has_value();
}

Result<std::vector<structure::Map>> ConvertsV2Ray(std::string_view text) {
  const std::string data = DecodeBase64(text);
  Names names;
  std::vector<Map> out;
  std::string_view rest = data;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
    const auto sep = line.find("://");
    if (line.empty() || sep == std::string_view::npos) continue;
    const std::string scheme = AsciiLower(line.substr(0, sep));
    auto proxy = ConvertLine(names, scheme, std::string(line), line.substr(sep + 3));
    if (!proxy) continue;
    // A server with control bytes, spaces or delimiters would be written as
    // it is into requests and dials: such a link is left out.
    const Value* server = proxy->Find("server");
    if (!server || !server->IsString() || !netip::IsValidHost(server->AsString())) {
      log::Warnln("error:server %q is not a host name line:%s", server && server->IsString() ? server->AsString() : "",
                  RedactLink(line));
      continue;
    }
    out.push_back(std::move(*proxy));
  }
  if (out.empty()) return Fail(Error::New("convert v2ray subscribe error: format invalid"));
  return out;
}

Result<std::vector<structure::Map>> ConvertsV2Ray(std::span<const std::uint8_t> buf) {
  return ConvertsV2Ray(std::string_view(reinterpret_cast<const char*>(buf.data()), buf.size()));
}

}  // namespace harlix::common::convert
