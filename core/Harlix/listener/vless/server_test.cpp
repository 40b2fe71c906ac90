// The VLESS server's request reading and user table: the errors a client
// meets, the add-ons, the version-5 mapping of ids, and users that share a
// name keeping their own flow.
#include "Harlix/listener/vless/server.h"

#include <gtest/gtest.h>

#include "Harlix/testing/testing.h"
#include "Harlix/transport/shadowsocks/shadowaead/test_conn.h"
#include "Harlix/transport/vless/server.h"

namespace harlix::listener::vless {
namespace {

namespace tv = transport::vless;
using transport::shadowsocks::testing::RecordConn;

constexpr const char* kId = "b831381d-6324-4d53-ad4f-8cda48b30811";

// Encodes with the client's own writer, so the tests check that the reader agrees with it rather
// than with hand-made bytes.
std::string Header(const std::string& id, const std::optional<tv::Addons>& addons, const tv::DstAddr& dst) {
  auto h = tv::EncodeRequestHeader(common::utils::UUIDMap(id), addons, dst);
  return std::string(h.begin(), h.end());
}

// A domain address is a length byte followed by the name: "example.org" becomes 11 and then its 11
// characters. The cast keeps eight bits, so a host here must not exceed 255 bytes.
tv::DstAddr Domain(const std::string& host, std::uint16_t port, bool udp = false) {
  tv::DstAddr d;
  d.udp = udp;
  d.addr_type = tv::kAtypDomainName;
  d.addr.push_back(static_cast<std::uint8_t>(host.size()));
  d.addr.insert(d.addr.end(), host.begin(), host.end());
  d.port = port;
  return d;
}

// With the limit of 3 the 16-byte id arrives over several reads, so a reader that takes one read
// for a full field would fail.
Result<tv::Request> Read(std::string bytes) {
  auto conn = std::make_shared<RecordConn>(std::move(bytes), 3);  // short reads on purpose
  return testing::RunTask(tv::ReadRequest(*conn));
}

TEST(VlessRequest, ReadsWhatTheClientCodecWrites) {
  tv::DstAddr ip;
  ip.addr_type = tv::kAtypIPv4;
  ip.addr = {127, 0, 0, 1};
  ip.port = 8080;
  tv::DstAddr mux;
  mux.mux = true;
  const struct {
    const char* name;
    std::string bytes;
    std::uint8_t command;
    std::string destination;
    std::string flow;
  } cases[] = {
      {"domain", Header(kId, std::nullopt, Domain("example.org", 443)), tv::kCommandTCP, "example.org:443", ""},
      {"udp to an IP",
       Header(kId, std::nullopt,
              [&] {
                auto d = ip;
                d.udp = true;
                return d;
              }()),
       tv::kCommandUDP, "127.0.0.1:8080", ""},
      {"flow add-on", Header(kId, tv::Addons{.flow = std::string(tv::kXRV)}, ip), tv::kCommandTCP, "127.0.0.1:8080",
       std::string(tv::kXRV)},
      // The multiplexed command carries no destination: nothing more is read.
      {"mux", Header(kId, std::nullopt, mux) + "\x01\x01\xbb", tv::kCommandMux, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = Read(c.bytes);
    // ASSERT leaves the test here, since the checks below dereference the result, which holds no
    // request on failure.
    ASSERT_TRUE(req.has_value()) << req.error().Text();
    EXPECT_EQ(req->id, common::utils::UUIDMap(kId));
    EXPECT_EQ(req->command, c.command);
    // The mux case yields no valid destination, which is compared as empty text.
    EXPECT_EQ(req->destination.IsValid() ? req->destination.String() : "", c.destination);
    EXPECT_EQ(req->addons.flow, c.flow);
  }
}

// A client may send an IP as a domain-type address; the reader must then yield an address with an
// empty host. "localhost" is the counter-case and stays a name.
TEST(VlessRequest, NamesThatAreIPLiteralsBecomeAddresses) {
  for (const char* host : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(host);
    auto req = Read(Header(kId, std::nullopt, Domain(host, 80)));
    ASSERT_TRUE(req.has_value());
    EXPECT_TRUE(req->destination.AddrPort().IsValid());
    EXPECT_TRUE(req->destination.Host().empty());
  }
  auto named = Read(Header(kId, std::nullopt, Domain("localhost", 80)));
  ASSERT_TRUE(named.has_value());
  EXPECT_EQ(named->destination.Host(), "localhost");
}

TEST(VlessRequest, MalformedHeadersFail) {
  const std::string good = Header(kId, std::nullopt, Domain("example.org", 443));
  std::string bad_version = good;
  bad_version[0] = 7;
  std::string bad_type = good;
  // Offset 21 is the address type: 1 byte of version, 16 of id, 1 of add-ons length (zero here), 1
  // of command and 2 of port come before it.
  bad_type[1 + 16 + 1 + 1 + 2] = 9;
  // Bytes 0 to 16, version and id, are kept, and the zero add-ons length at 17 becomes 2. The two
  // add-on bytes then announce a 5-byte value with nothing left in the field to hold it.
  std::string bad_addons = good.substr(0, 17) + "\x02\x0a\x05" + good.substr(18);
  const struct {
    const char* name;
    std::string bytes;
    std::string error;
  } cases[] = {
      {"version", bad_version, "unknown version: 7"},
      {"address type", bad_type, "unknown address type: 9"},
      {"add-ons longer than their field", bad_addons, "invalid addons"},
      {"cut short", good.substr(0, good.size() - 1), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = Read(c.bytes);
    ASSERT_FALSE(req.has_value());
    // The cut-short case sets no text: it has to fail, but the wording is left open.
    if (!c.error.empty()) {
      EXPECT_EQ(req.error().Text(), c.error);
    }
  }
}

TEST(VlessUsers, IdsSelectUsersAndFlowsAreChecked) {
  const UserTable users = NewUserTable({
      {"alice", kId, "xtls-rprx-vision"},
      {"alice", "a plain word", ""},  // same name, other id and flow
      {"", "0f0e0d0c-0b0a-4908-8706-050403020100", ""},
  });
  const struct {
    const char* name;
    std::string id;
    std::string flow;
    std::string user_or_error;
  } cases[] = {
      {"first alice keeps the vision flow", kId, "xtls-rprx-vision", "alice"},
      {"a client without a flow is accepted", kId, "", "alice"},
      {"second alice keeps no flow", "a plain word", "xtls-rprx-vision",
       "flow mismatch: expected none, but got xtls-rprx-vision"},
      {"a word is its version-5 id", "a plain word", "", "alice"},
      {"empty name", "0f0e0d0c-0b0a-4908-8706-050403020100", "", ""},
      {"unknown id", "00000000-0000-0000-0000-000000000001", "", "unknown UUID: 00000000-0000-0000-0000-000000000001"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto user = Authenticate(users, common::utils::UUIDMap(c.id), c.flow);
    // Name and error text share one column. The user with the empty name expects "", which an
    // error with text would not match.
    EXPECT_EQ(user ? user->name : user.error().Text(), c.user_or_error);
  }
}

TEST(VlessAnswer, ResponseHeaderLeavesWithTheFirstBytesOnly) {
  auto rec = std::make_shared<RecordConn>();
  tv::ServerConn c(rec);
  // The wrapper may not be bypassed while the header is still owed; after the first write it has
  // nothing left to add, as the last check confirms.
  EXPECT_FALSE(c.WriterReplaceable());
  // The explicit 2 leaves out the literal's terminating zero, which would otherwise be sent as
  // payload.
  ASSERT_TRUE(testing::RunTask(c.Write(std::as_bytes(std::span("ab", 2)))).has_value());
  ASSERT_TRUE(testing::RunTask(c.Write(std::as_bytes(std::span("cd", 2)))).has_value());
  ASSERT_EQ(rec->Writes().size(), 2u);
  // Header and payload share one write. The length 4 is needed because the text starts with zero
  // bytes, and a plain literal would end at the first.
  EXPECT_EQ(rec->Writes()[0], std::string("\0\0ab", 4));
  EXPECT_EQ(rec->Writes()[1], "cd");
  EXPECT_TRUE(c.WriterReplaceable());
}

}  // namespace
}  // namespace harlix::listener::vless
