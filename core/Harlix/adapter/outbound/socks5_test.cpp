/*
 * Checks the SOCKS5 client at three depths. ClientHandshake runs against scripted server bytes,
 * UDP associations run against a small coroutine server on loopback, and whole connections run
 * over TLS to a real microsocks when the programs are installed. In the UDP tests an event decides
 * when the server drops the control connection, so a test can keep the association alive and then
 * watch it end.
 */
#include "Harlix/adapter/outbound/socks5.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Harlix/adapter/outbound/tls_peer_testing.h"
#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/socket/tcp.h"
#include "Harlix/common/socket/udp.h"
#include "Harlix/testing/testing.h"
#include "Harlix/transport/socks5/script_conn.h"

namespace harlix::adapter::outbound {
namespace {

using common::socket::TcpListener;
namespace s5 = transport::socks5;

// Built byte by byte because the messages contain zeros, at which a string made from a plain
// literal would end.
std::string S(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

const std::string kTarget = S({1, 10, 0, 0, 1, 0, 80});  // 10.0.0.1:80
const std::string kBoundReply = S({5, 0, 0, 1, 127, 0, 0, 1, 0x04, 0x38});

// ScriptConn has the server's whole side ready from the start, so a step that read one byte too
// many or too few would shift all later steps and fail the case.
TEST(Socks5ClientHandshakeTest, Exchanges) {
  struct Case {
    std::string name;
    std::optional<Socks5User> user;
    std::string server;        // everything the server sends
    std::string want_written;  // everything the client sends
    // "*" accepts any error text; it is used where the stream ends in the middle of the method
    // reply.
    std::string want_error;    // empty: success with bound 127.0.0.1:1080
  };
  const std::vector<Case> cases = {
      {"no authentication", std::nullopt, S({5, 0}) + kBoundReply, S({5, 1, 0}) + S({5, 1, 0}) + kTarget, ""},
      {"user and password", Socks5User{"u", "pw"}, S({5, 2, 1, 0}) + kBoundReply,
       S({5, 1, 2}) + S({1, 1, 'u', 2, 'p', 'w'}) + S({5, 1, 0}) + kTarget, ""},
      {"empty password still authenticates", Socks5User{"u", ""}, S({5, 2, 1, 0}) + kBoundReply,
       S({5, 1, 2}) + S({1, 1, 'u', 0}) + S({5, 1, 0}) + kTarget, ""},
      {"server wants a password we lack", std::nullopt, S({5, 2}), S({5, 1, 0}), "auth failed"},
      {"server refuses every method", std::nullopt, S({5, 0xFF}), S({5, 1, 0}), "SOCKS need auth"},
      {"wrong version", std::nullopt, S({4, 0}), S({5, 1, 0}), "SOCKS version error"},
      {"credentials refused", Socks5User{"u", "x"}, S({5, 2, 1, 1}), S({5, 1, 2}) + S({1, 1, 'u', 1, 'x'}),
       "rejected username/password"},
      {"request refused by the server", std::nullopt, S({5, 0, 5, 5, 0, 1, 0, 0, 0, 0, 0, 0}),
       S({5, 1, 0}) + S({5, 1, 0}) + kTarget, s5::SocksError(5).Text()},
      {"server hangs up", std::nullopt, S({5}), S({5, 1, 0}), "*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    s5::ScriptConn conn(c.server);
    const std::vector<std::uint8_t> target(kTarget.begin(), kTarget.end());
    auto bound = testing::RunTask(ClientHandshake(conn, target, s5::kCmdConnect, c.user));
    // Compared in failing cases too: it shows at which step the client stopped, for example that
    // no credentials or request follow a refused method.
    EXPECT_EQ(conn.Written(), c.want_written);
    if (c.want_error.empty()) {
      ASSERT_TRUE(bound.has_value()) << bound.error().Text();
      EXPECT_EQ(s5::AddrString(*bound), "127.0.0.1:1080");
    } else {
      ASSERT_FALSE(bound.has_value());
      if (c.want_error != "*") {
        EXPECT_EQ(bound.error().Text(), c.want_error);
      }
    }
  }
}

// Port 0 lets the system pick a free port; the tests read the real one back from Addr().
std::shared_ptr<TcpListener> ListenLoopback() {
  return std::move(*TcpListener::Listen(*netip::AddrPort::Parse("127.0.0.1:0")));
}

// A SOCKS5 server that answers one UDP ASSOCIATE with `bound`, then holds the
// control connection until `hang_up` fires.
Task<void> AssociateServer(std::shared_ptr<TcpListener> ln, std::string bound, std::shared_ptr<Event> hang_up) {
  auto c = co_await ln->Accept();
  if (!c.has_value()) co_return;
  std::vector<std::byte> head(3 + 3 + 7);  // methods, request with 0.0.0.0:0
  if ((co_await net::ReadFull(**c, std::span(head).subspan(0, 3))).IsNil()) {
    const std::string ok = S({5, 0});
    co_await net::WriteAll(**c, std::as_bytes(std::span(ok)));
    if ((co_await net::ReadFull(**c, std::span(head).subspan(3))).IsNil()) {
      // `bound` begins with the address type, so a test can name the relay by IP or by domain.
      const std::string reply = S({5, 0, 0}) + bound;
      co_await net::WriteAll(**c, std::as_bytes(std::span(reply)));
      // Closing the connection would end the association on the client's side, so the server waits
      // here until the test is done with it.
      co_await hang_up->Wait();
    }
  }
  (*c)->Close();
}

// Without a user name the client offers a single method, which gives the 3-byte greeting that
// AssociateServer reads.
std::shared_ptr<Socks5> NewLocalSocks5(std::uint16_t port) {
  Socks5Option o;
  o.name = "s";
  o.server = "127.0.0.1";
  o.port = port;
  o.udp = true;
  return std::move(*NewSocks5(o));
}

constant::MetadataPtr UdpTarget(const net::SocketAddr& to) {
  auto md = std::make_shared<constant::Metadata>();
  md->network = constant::NetWork::kUDP;
  md->dst_ip = to.AddrPort().addr();
  md->dst_port = to.Port();
  return md;
}

TEST(Socks5UdpTest, UnspecifiedBindAddressMeansTheServersOwnAddress) {
  // The relay the server names by 0.0.0.0 and a port: datagrams must reach
  // 127.0.0.1 at that port, in the SOCKS5 UDP form, and replies come back.
  auto relay = std::move(*common::socket::ListenUdp(*netip::AddrPort::Parse("127.0.0.1:0")));
  const std::uint16_t rport = relay->LocalAddr().Port();
  auto ln = ListenLoopback();
  auto hang_up = std::make_shared<Event>();
  // The port is split into high and low byte: 5000, or 0x1388, is sent as 0x13, 0x88. The listener
  // is already bound, so the client may dial before this coroutine reaches Accept.
  harlix::testing::Spawn(AssociateServer(ln, S({1, 0, 0, 0, 0, rport >> 8, rport & 0xFF}), hang_up));
  auto s = NewLocalSocks5(ln->Addr().Port());
  const net::SocketAddr dest("udp", *netip::AddrPort::Parse("10.9.8.7:53"));
  auto pc = testing::RunTask(s->ListenPacketContext(Context::Background(), UdpTarget(dest)));
  ASSERT_TRUE(pc.has_value()) << pc.error().Text();
  EXPECT_EQ((*pc)->Chains(), (constant::Chain{"s"}));

  const std::string payload = "question";
  auto sent = testing::RunTask((*pc)->WriteTo(std::as_bytes(std::span(payload)), dest));
  ASSERT_TRUE(sent.has_value()) << sent.error().Text();
  std::vector<std::byte> buf(2048);
  auto got = testing::RunTask(relay->ReadFrom(buf));
  ASSERT_TRUE(got.has_value());
  // As the relay sees it: two reserved bytes, fragment 0, type 1 for IPv4, the address, port 53 in
  // two bytes, then the payload unchanged.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), got->first),
            S({0, 0, 0, 1, 10, 9, 8, 7, 0, 53}) + payload);

  // The relay answers from 10.9.8.7:53 and once with a name it cannot give.
  const std::string by_name = S({0, 0, 0, 3, 1, 'x', 0, 53}) + "nope";
  // got->second is the address of the client's datagram socket, known to the relay only from the
  // datagram it has just received.
  testing::RunTask(relay->WriteTo(std::as_bytes(std::span(by_name)), got->second));
  const std::string answer = S({0, 0, 0, 1, 10, 9, 8, 7, 0, 53}) + "answer";
  testing::RunTask(relay->WriteTo(std::as_bytes(std::span(answer)), got->second));
  std::vector<std::byte> in(2048);
  // The datagram with the domain name was sent first and fails alone. The read after it returns
  // "answer", so one bad datagram does not end the association.
  auto bad = testing::RunTask((*pc)->ReadFrom(in));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "parse udp addr error");
  auto reply = testing::RunTask((*pc)->ReadFrom(in));
  ASSERT_TRUE(reply.has_value()) << reply.error().Text();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(in.data()), reply->first), "answer");
  EXPECT_EQ(reply->second.String(), "10.9.8.7:53");

  // The server ends the control connection: the association is over.
  hang_up->Set();
  (*pc)->SetReadDeadline(Clock::now() + std::chrono::seconds(5));
  // The read would give up by itself after five seconds. Failing in under four shows that the
  // watcher closed the socket and that it was not the deadline.
  const auto start = std::chrono::steady_clock::now();
  auto after = testing::RunTask((*pc)->ReadFrom(in));
  EXPECT_FALSE(after.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  (*pc)->Close();
  ln->Close();
}

// The reply is type 3 with length 5, "relay" and port 0x1000 = 4096: well formed, but not an IP,
// so the association fails without a lookup of the name.
TEST(Socks5UdpTest, RelayNamedByDomainIsRefused) {
  auto ln = ListenLoopback();
  auto hang_up = std::make_shared<Event>();
  harlix::testing::Spawn(AssociateServer(ln, S({3, 5, 'r', 'e', 'l', 'a', 'y', 0x10, 0x00}), hang_up));
  auto s = NewLocalSocks5(ln->Addr().Port());
  const net::SocketAddr dest("udp", *netip::AddrPort::Parse("10.9.8.7:53"));
  auto pc = testing::RunTask(s->ListenPacketContext(Context::Background(), UdpTarget(dest)));
  ASSERT_FALSE(pc.has_value());
  EXPECT_EQ(pc.error().Text(), "invalid UDP bind address");
  // The server coroutine is still waiting on the event after the refusal; setting it lets the
  // coroutine close its connection and finish.
  hang_up->Set();
  ln->Close();
}

TEST(Socks5UdpTest, HandshakeFailureIsReportedAsSuch) {
  auto ln = ListenLoopback();
  // The listener is passed as an argument, not captured: arguments are copied into the coroutine's
  // frame, while the lambda object itself is gone at the end of this statement.
  harlix::testing::Spawn([](std::shared_ptr<TcpListener> ln) -> Task<void> {
    auto c = co_await ln->Accept();
    if (!c.has_value()) co_return;
    std::vector<std::byte> head(3);
    co_await net::ReadFull(**c, head);
    const std::string refuse = S({5, 0xFF});
    co_await net::WriteAll(**c, std::as_bytes(std::span(refuse)));
    (*c)->Close();
  }(ln));
  auto s = NewLocalSocks5(ln->Addr().Port());
  const net::SocketAddr dest("udp", *netip::AddrPort::Parse("10.9.8.7:53"));
  auto pc = testing::RunTask(s->ListenPacketContext(Context::Background(), UdpTarget(dest)));
  ASSERT_FALSE(pc.has_value());
  // The part before the colon is added by Associate; the rest is ClientHandshake's own error for
  // method 0xFF.
  EXPECT_EQ(pc.error().Text(), "client hanshake error: SOCKS need auth");
  ln->Close();
}

using Socks5TlsPeerTest = tlspeer::TlsPeerTest;

// SOCKS5 over TLS to microsocks behind stunnel, with the certificate
// skipped, pinned, or wrongly pinned; and a wrong password.
TEST_F(Socks5TlsPeerTest, Socks5OverTlsToMicrosocks) {
  const std::string microsocks = e2e::FindProgram({"/usr/bin/microsocks"});
  if (microsocks.empty()) GTEST_SKIP() << "microsocks is not installed (Debian package microsocks)";
  if (!Ready()) GTEST_SKIP() << skip_;
  const std::uint16_t backend = e2e::FreeLoopbackPort();
  // microsocks listens on `backend`, while `port` is the TLS side in front of it and the one the
  // client dials. Zero means that one of the two programs did not start.
  const std::uint16_t port = StartBehindTls(
      {microsocks, "-i", "127.0.0.1", "-p", std::to_string(backend), "-u", "alice", "-P", "s3cret"}, backend);
  ASSERT_NE(port, 0) << "microsocks or stunnel did not start: " << e2e::ReadFile(dir_.path() / "stunnel.err");
  auto cases = PinCases();
  // The fingerprint is the right one, so TLS succeeds and the failure has to come from the
  // password exchange inside it.
  cases.push_back({"pinned, wrong password", false, fingerprint_, "rejected username/password"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Socks5Option o;
    o.name = "tls-socks";
    o.server = "127.0.0.1";
    o.port = port;
    o.tls = true;
    o.skip_cert_verify = c.skip_cert_verify;
    o.fingerprint = c.fingerprint;
    o.username = "alice";
    // The case's name selects the password, so a case meant to fail on it must keep "wrong
    // password" at the end of its name.
    o.password = std::string(c.name).ends_with("wrong password") ? "nope" : "s3cret";
    auto s = NewSocks5(o);
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    // Takes the full path: dialing the server, TLS, authentication and a CONNECT to the echo
    // server.
    auto conn = testing::RunTask((*s)->DialContext(Context::Background(), To(echo_.Port())));
    ExpectOutcome(c, std::move(conn));
  }
}

}  // namespace
}  // namespace harlix::adapter::outbound
