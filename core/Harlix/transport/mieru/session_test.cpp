// A client and a server over loopback TCP: a session carries a request,
// the answer and data both ways (a write larger than 64 KiB arrives whole
// and in segments no longer than kMaxPayload); first flights that are
// replayed, stale, of an unknown user or that carry a payload where none
// belongs are closed without an answer.
#include <gtest/gtest.h>

#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/runtime/time_source.h"
#include "Harlix/common/socket/tcp.h"
#include "Harlix/testing/testing.h"
#include "Harlix/transport/mieru/client.h"
#include "Harlix/transport/mieru/server.h"

namespace harlix::transport::mieru {
namespace {

using harlix::testing::RunTask;
using namespace std::chrono_literals;

// Gives each test its own server on a free loopback port, with the users alice and bob. Client
// tests go through Profile; raw wire tests build bytes with Flight and send them with Exchange.
// Both ways depend on addr_, which SetUp fills after the server has started.
class MieruSession : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerConfig config;
    config.listen_host = "127.0.0.1";
    config.port_bindings.push_back({.port = 1});  // replaced by the factory's port 0
    config.users = {{"alice", "a-pw"}, {"bob", "b-pw"}};
    config.stream_listener_factory = [](std::string_view, std::string_view address,
                                        common::socket::SpreadListener::Serve serve) {
      auto at = netip::AddrPort::Parse(std::string(address.substr(0, address.rfind(':'))) + ":0");
      return common::socket::SpreadListener::Listen(*at, std::move(serve));
    };
    ASSERT_FALSE(server_.StoreConfig(std::move(config)));
    ASSERT_FALSE(server_.Start());
    addr_ = server_.Addresses().at(0);
  }

  ClientProfile Profile(std::string user, std::string password) {
    ClientProfile p;
    p.user_name = std::move(user);
    p.password = std::move(password);
    p.ip_address = "127.0.0.1";
    p.port_bindings.push_back({.port = netip::AddrPort::Parse(addr_)->port()});
    p.dialer = [](ContextPtr ctx, std::string address) -> Task<Result<net::NetConnPtr>> {
      auto c = co_await common::socket::DialTcp(ctx, *netip::AddrPort::Parse(address));
      if (!c) co_return Fail(c.error());
      co_return net::NetConnPtr(*c);
    };
    return p;
  }

  // Sends `flight` on a fresh connection and returns what comes back before
  // the server closes it (at most 3 s, or until `enough` bytes came).
  std::string Exchange(std::vector<std::byte> flight, size_t enough = SIZE_MAX) {
    // The inputs go in as parameters, which the coroutine frame owns; captures would live only as
    // long as the closure object.
    return RunTask([](std::string addr, std::vector<std::byte> flight, size_t enough) -> Task<std::string> {
      auto c = co_await common::socket::DialTcp(Context::Background(), *netip::AddrPort::Parse(addr));
      if (!c) co_return "dial failed";
      (void)co_await net::WriteAll(**c, flight);
      (*c)->SetReadDeadline(RuntimeNow() + 3s);
      std::string got;
      std::byte buf[4096];
      // Ends on enough bytes, on the server's close or on the deadline, and returns what came so
      // far. A read can bring more than was still wanted, so the result may be longer than
      // `enough`.
      while (got.size() < enough) {
        auto n = co_await (*c)->Read(buf);
        if (!n) break;
        got.append(reinterpret_cast<const char*>(buf), *n);
      }
      (*c)->Close();
      co_return got;
    }(addr_, std::move(flight), enough));
  }

  // A first flight: the open request and a CONNECT request to 1.2.3.4:80.
  static std::vector<std::byte> Flight(const Key& key, std::uint32_t minutes, size_t open_payload = 0) {
    SegmentWriter w(key);
    std::vector<std::byte> out;
    const std::vector<std::byte> junk(open_payload, std::byte{1});
    w.Append({SegmentType::kOpenSessionRequest, 5, minutes, 0, {}}, junk, out);
    // Version 5, command 1 (CONNECT), a reserved zero, address type 1 (IPv4), the four address
    // bytes, then the port with the high byte first: 0 * 256 + 80 = 80.
    const std::uint8_t request[] = {5, 1, 0, 1, 1, 2, 3, 4, 0, 80};
    w.Append({SegmentType::kData, 5, minutes, 0, {}}, std::as_bytes(std::span(request)), out);
    return out;
  }

  Server server_;
  std::string addr_;
};

TEST_F(MieruSession, CarriesRequestAnswerAndDataBothWays) {
  Client client;
  ASSERT_FALSE(client.StoreConfig(Profile("bob", "b-pw")));
  ASSERT_FALSE(client.Start());
  std::vector<std::byte> big(200 * 1024);
  // i * 7 alone repeats every 256 bytes; i / 251 shifts the pattern, so a lost or swapped block
  // shows. Byte 0 is 0, while byte 256 is 1792 + 1, which is 1 modulo 256.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::byte>(i * 7 + i / 251);

  auto server_side = harlix::testing::Start([](Server* s, std::vector<std::byte> big) -> Task<std::string> {
    auto a = co_await s->Accept();
    if (!a) co_return "accept failed";
    const auto& r = a->request;
    if (r.user != "bob" || r.command != socks5::kCmdConnect || socks5::AddrString(r.target) != "example.org:443") {
      co_return "wrong request " + socks5::AddrString(r.target);
    }
    const std::array<std::byte, 10> ok{std::byte{5}, std::byte{0}, std::byte{0}, std::byte{1}};
    if (Error e = co_await net::WriteAll(*a->stream, ok)) co_return e.Text();
    std::vector<std::byte> got(big.size());
    if (Error e = co_await net::ReadFull(*a->stream, got)) co_return e.Text();
    if (got != big) co_return "data changed";
    // Every segment held at most kMaxPayload bytes, or the reader refused it.
    if (Error e = co_await net::WriteAll(*a->stream, std::as_bytes(std::span("back", 4)))) co_return e.Text();
    a->stream->CloseWrite();
    std::byte rest[1];
    // Returns once the client's sending side ends, which happens after the client has seen the end
    // of this side.
    auto end = co_await a->stream->Read(rest);
    co_return end.has_value() ? "no end" : "ok";
  }(&server_, big));

  auto result = RunTask([](Client* c, std::vector<std::byte> big) -> Task<std::string> {
    AddrSpec dest{"example.org", {}, 443};
    auto s = co_await c->Dial(Context::Background(), "tcp", std::move(dest));
    if (!s) co_return s.error().Text();
    if (Error e = co_await net::WriteAll(**s, big)) co_return e.Text();
    std::array<std::byte, 4> back{};
    if (Error e = co_await net::ReadFull(**s, back)) co_return e.Text();
    std::byte more[1];
    auto end = co_await (*s)->Read(more);
    if (end.has_value() || end.error().Kind() != errors::EndOfStream().Kind()) co_return "no end of stream";
    (*s)->CloseWrite();
    co_return std::string(reinterpret_cast<const char*>(back.data()), back.size());
  }(&client, big));
  EXPECT_EQ(result, "back");
  auto server_result = RunTask(server_side->Recv(RuntimeNow() + 10s));
  ASSERT_TRUE(server_result.has_value());
  EXPECT_EQ(*server_result, "ok");
}

TEST_F(MieruSession, ClientDialFailsWithTheServersFailureCode) {
  Client client;
  ASSERT_FALSE(client.StoreConfig(Profile("alice", "a-pw")));
  ASSERT_FALSE(client.Start());
  harlix::testing::Start([](Server* s) -> Task<bool> {
    auto a = co_await s->Accept();
    if (!a) co_return false;
    // Code 4 in the second byte is the failure; the address after it must still be complete,
    // because the client reads it before it reports the code.
    const std::array<std::byte, 10> refused{std::byte{5}, std::byte{4}, std::byte{0}, std::byte{1}};
    co_return !co_await net::WriteAll(*a->stream, refused);
  }(&server_));
  // Dial itself is expected to fail, so the answer must be read before it returns.
  auto s = RunTask(client.Dial(Context::Background(), "tcp", AddrSpec{"", {10, 0, 0, 1}, 80}));
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(socks5::SocksErrorCode(s.error()), std::optional<std::uint8_t>(4));
}

TEST_F(MieruSession, RefusedFirstFlightsGetNoAnswer) {
  const Key alice = DeriveKey("alice", "a-pw");
  // A sound flight is answered: the server's nonce and its open response.
  const auto sound = Flight(alice, NowMinutes());
  // The answer has no payload, so it is one nonce and one sealed metadata block.
  constexpr size_t kAnswer = kNonceSize + kSealedMetadataSize;
  // This exchange must come first: the replay case below relies on the server having seen this
  // very flight.
  EXPECT_EQ(Exchange(sound, kAnswer).size(), kAnswer);
  struct Case {
    const char* name;
    std::vector<std::byte> flight;
  } cases[] = {
      {"the same flight again", sound},
      {"ten minutes old", Flight(alice, NowMinutes() - 10)},
      {"ten minutes ahead", Flight(alice, NowMinutes() + 10)},
      {"unknown password", Flight(DeriveKey("alice", "guess"), NowMinutes())},
      {"payload on the open request", Flight(alice, NowMinutes(), 3)},
  };
  // Exchange gets no byte limit here, so it reads until the close or the 3 s deadline, and a
  // single stray byte would fail the case.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Exchange(c.flight), "");
  }
  // The server still serves afterwards.
  EXPECT_EQ(Exchange(Flight(alice, NowMinutes()), kAnswer).size(), kAnswer);
}

TEST(MieruClient, PortRangeText) {
  EXPECT_EQ(BeginAndEndPort("2090-2099"), (std::optional<std::pair<int, int>>{{2090, 2099}}));
  // In order: no dash, one number, an empty begin, an empty end, a letter among digits, a second
  // dash, and a number too large for a 32-bit int.
  for (const char* bad : {"abc", "2090", "-2099", "2090-", "20a0-2099", "1-2-3", "99999999999-1"}) {
    EXPECT_EQ(BeginAndEndPort(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace harlix::transport::mieru
