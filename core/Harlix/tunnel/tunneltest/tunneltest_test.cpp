/*
 * Tests the acceptor end to end over real loopback sockets, with an echoing tunnel in place of a
 * real one. EchoTunnel records the metadata it is given and sends the payload back, so a test can
 * check both the trip and the record. The client helpers are tasks that the test thread runs to
 * completion with testing::RunTask. The tunnel is called from the acceptor's tasks while the test
 * thread reads its results, hence the mutex and the getters that return copies. Network waits have
 * limits of 5 seconds, so a lost reply fails a test instead of hanging it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Harlix/common/runtime/context.h"
#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/socket/tcp.h"
#include "Harlix/common/socket/udp.h"
#include "Harlix/component/nat/table.h"
#include "Harlix/testing/testing.h"
#include "Harlix/tunnel/tunneltest/acceptor.h"

namespace harlix::tunnel::tunneltest {
namespace {

using namespace std::chrono_literals;

// Differs from the loopback address the replies really come from, so the tests can tell the
// recorded source from the actual sender.
const net::SocketAddr kReplySource("udp", *netip::AddrPort::Parse("198.51.100.7:53"));

std::span<const std::byte> Bytes(const std::string& s) { return std::as_bytes(std::span(s.data(), s.size())); }
std::string Text(std::span<const std::byte> b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// Echoes streams; answers each datagram with its own payload from
// kReplySource, after dropping it (a flow answers through its first datagram
// long after that one was dropped).
class EchoTunnel final : public constant::Tunnel {
 public:
  struct Seen {
    constant::MetadataPtr metadata;
    std::string key;  // the datagram's LocalAddr text
  };

  Task<void> HandleTCPConn(net::NetConnPtr conn, constant::MetadataPtr metadata) override {
    // Recorded before the first read, so a test can see that a connection arrived without sending
    // anything on it.
    Record({metadata, ""});
    std::vector<std::byte> buf(4096);
    for (;;) {
      auto n = co_await conn->Read(buf);
      // A failed read or write ends the echo; returning then lets the acceptor close the
      // connection.
      if (!n) break;
      auto w = co_await conn->Write(std::span(buf.data(), *n));
      if (!w) break;
    }
  }

  void HandleUDPPacket(constant::UDPPacketPtr packet, constant::MetadataPtr metadata) override {
    // Copied first, because Data() is empty after the drop.
    std::string payload = Text(packet->Data());
    packet->Drop();
    packet->Drop();  // a second drop does nothing
    {
      std::lock_guard lk(mu_);
      // Notes whether the dropped packet really shows no data; the test checks this later, from
      // its own thread.
      emptied_.push_back(packet->Data().empty());
    }
    // Comes before the answer is spawned, so a test that has its reply in hand is sure to find the
    // entry.
    Record({metadata, packet->LocalAddr().String()});
    // This method is not a coroutine and cannot await the write, so a separate task does it. The
    // task owns the packet and the payload, which keeps both alive until the reply is sent.
    harlix::testing::Spawn(Answer(std::move(packet), std::move(payload)), "echo datagram");
  }

  constant::NatTable& NatTable() override { return nat_; }

  std::vector<Seen> seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }
  std::vector<bool> emptied_on_drop() {
    std::lock_guard lk(mu_);
    return emptied_;
  }

 private:
  // Static, with everything it needs passed by value, so the task does not depend on the tunnel
  // object.
  static Task<void> Answer(constant::UDPPacketPtr packet, std::string payload) {
    co_await packet->WriteBack(Bytes(payload), kReplySource);
  }

  void Record(Seen s) {
    std::lock_guard lk(mu_);
    seen_.push_back(std::move(s));
  }

  std::mutex mu_;
  std::vector<Seen> seen_;
  std::vector<bool> emptied_;
  component::nat::Table nat_;
};

// Sends the payload and reads back exactly as many bytes. `local` receives the client's own
// address, but only once the dial has worked; the caller compares it with the source in the
// record.
Task<Result<std::string>> EchoOverTcp(netip::AddrPort to, std::string payload, net::SocketAddr* local) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 5s);
  auto conn = co_await common::socket::DialTcp(ctx, to);
  // The context limits only the dial, so it is released on success and failure alike; the stream
  // gets a deadline of its own below.
  cancel();
  if (!conn) co_return Fail(conn.error());
  *local = (*conn)->LocalAddr();
  (*conn)->SetDeadline(Clock::now() + 5s);
  if (auto w = co_await (*conn)->Write(Bytes(payload)); !w) co_return Fail(w.error());
  std::string back(payload.size(), '\0');
  auto span = std::as_writable_bytes(std::span(back.data(), back.size()));
  // ReadFull returns an Error that tests true on failure, so a short echo ends here rather than
  // giving back a half-filled string.
  if (Error err = co_await net::ReadFull(**conn, span)) co_return Fail(err);
  (*conn)->Close();
  co_return back;
}

struct Reply {
  std::string payload;
  net::SocketAddr from;
};

// One datagram out and one back on a socket the caller owns, which must outlive the task. The
// sender's address is returned as well, so that the test can check where the reply came from.
Task<Result<Reply>> EchoOverUdp(common::socket::UdpConn& client, netip::AddrPort to, std::string payload) {
  const net::SocketAddr dest("udp", to);
  if (auto w = co_await client.WriteTo(Bytes(payload), dest); !w) co_return Fail(w.error());
  // UDP may lose a datagram without an error, so the read needs a limit.
  client.SetReadDeadline(Clock::now() + 5s);
  std::vector<std::byte> buf(2048);
  auto got = co_await client.ReadFrom(buf);
  if (!got) co_return Fail(got.error());
  co_return Reply{Text(std::span(buf.data(), got->first)), got->second};
}

// Goes through the three ways to name a destination and checks each field of the resulting record.
// Every case has its own tunnel and acceptor, so exactly one connection is expected per tunnel.
TEST(Acceptor, TcpConnectionsReachTheTunnelWithTheirRecord) {
  struct Case {
    std::string name;
    Options options;
    std::string want_host;
    std::string want_dst_ip;  // "" for none
  };
  Options by_name;
  by_name.host = "example.test";
  by_name.dst_port = 443;
  Options by_ip;
  // An IP written as host text: the record should have an empty host and this address as dst_ip.
  // This case also sets the type, inbound name and special fields, to show that they are not left
  // at their defaults.
  by_ip.host = "198.51.100.7";
  by_ip.dst_port = 8080;
  by_ip.type = constant::Type::kHTTP;
  by_ip.in_name = "probe";
  by_ip.special_proxy = "DIRECT";
  by_ip.special_rules = "inner";
  // Here the host is not an IP text, so the name and the separate address should both arrive.
  Options name_and_ip;
  name_and_ip.host = "example.test";
  name_and_ip.dst_ip = *netip::Addr::Parse("2001:db8::1");
  name_and_ip.dst_port = 53;
  const Case cases[] = {
      {"host name", by_name, "example.test", ""},
      {"IP text", by_ip, "", "198.51.100.7"},
      {"host name and IP", name_and_ip, "example.test", "2001:db8::1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto tunnel = std::make_shared<EchoTunnel>();
    auto acceptor = Acceptor::Start(tunnel, c.options);
    ASSERT_TRUE(acceptor.has_value()) << acceptor.error().Text();
    EXPECT_EQ((*acceptor)->TcpAddr().addr(), netip::Addr::From4({127, 0, 0, 1}));

    net::SocketAddr client;
    auto echoed = testing::RunTask(EchoOverTcp((*acceptor)->TcpAddr(), "hello through", &client));
    ASSERT_TRUE(echoed.has_value()) << echoed.error().Text();
    EXPECT_EQ(*echoed, "hello through");

    auto seen = tunnel->seen();
    ASSERT_EQ(seen.size(), 1u);
    const constant::Metadata& m = *seen[0].metadata;
    EXPECT_EQ(m.network, constant::NetWork::kTCP);
    EXPECT_EQ(m.type, c.options.type);
    // The source in the record must be the client's own end of the connection, as the client
    // itself saw it.
    EXPECT_EQ(m.src_ip, client.AddrPort().addr());
    EXPECT_EQ(m.src_port, client.Port());
    EXPECT_EQ(m.in_ip, (*acceptor)->TcpAddr().addr());
    EXPECT_EQ(m.in_port, (*acceptor)->TcpAddr().port());
    EXPECT_EQ(m.in_name, c.options.in_name);
    EXPECT_EQ(m.host, c.want_host);
    // An address that is not set is compared as "", the table's mark for none.
    EXPECT_EQ(m.dst_ip.IsValid() ? m.dst_ip.String() : "", c.want_dst_ip);
    EXPECT_EQ(m.dst_port, c.options.dst_port);
    EXPECT_EQ(m.special_proxy, c.options.special_proxy);
    EXPECT_EQ(m.special_rules, c.options.special_rules);
    (*acceptor)->Close();
  }
}

// Two clients send three datagrams; the test checks the replies, the recorded write-back source
// and that a client's key stays the same from one datagram to the next.
TEST(Acceptor, DatagramsAreAnsweredAndKeyedByClient) {
  auto tunnel = std::make_shared<EchoTunnel>();
  Options options;
  options.host = "dns.test";
  options.dst_port = 53;
  // The system chose the TCP port, and UDP takes the same number when no
  // other socket holds it for UDP; another test running beside this one may,
  // so a start whose UDP side had to take another port is tried again.
  auto acceptor = Acceptor::Start(tunnel, options);
  // At most eight starts in all: the one above and up to seven here. A failed start also ends the
  // loop, and the assertion after it then reports the error.
  for (int attempt = 1; acceptor && (*acceptor)->UdpAddr() != (*acceptor)->TcpAddr() && attempt < 8; ++attempt) {
    // Even when the port numbers differ, both sockets must be on the same IP.
    EXPECT_EQ((*acceptor)->UdpAddr().addr(), (*acceptor)->TcpAddr().addr());
    (*acceptor)->Close();
    acceptor = Acceptor::Start(tunnel, options);
  }
  ASSERT_TRUE(acceptor.has_value()) << acceptor.error().Text();
  const netip::AddrPort udp_addr = (*acceptor)->UdpAddr();
  EXPECT_EQ(udp_addr, (*acceptor)->TcpAddr());
  // No reply has been sent yet, so there is no source to show. This gives the later check against
  // kReplySource its meaning.
  EXPECT_FALSE((*acceptor)->LastWriteBackSource().IsValid());

  auto a = common::socket::ListenUdp(*netip::AddrPort::Parse("127.0.0.1:0"));
  auto b = common::socket::ListenUdp(*netip::AddrPort::Parse("127.0.0.1:0"));
  ASSERT_TRUE(a && b);
  struct Send {
    common::socket::UdpConn* client;
    std::string payload;
  };
  // The order a, b, a lets the third datagram show that the key belongs to the client and not to
  // the single datagram.
  const Send sends[] = {{a->get(), "first from a"}, {b->get(), "first from b"}, {a->get(), "second from a"}};
  // Each reply is awaited before the next send, so the entries in seen() have the same order as
  // this list.
  for (const Send& s : sends) {
    SCOPED_TRACE(s.payload);
    auto reply = testing::RunTask(EchoOverUdp(*s.client, udp_addr, s.payload));
    ASSERT_TRUE(reply.has_value()) << reply.error().Text();
    EXPECT_EQ(reply->payload, s.payload);
    // Replies leave from the listening socket itself.
    EXPECT_EQ(reply->from.AddrPort(), udp_addr);
  }
  EXPECT_EQ((*acceptor)->LastWriteBackSource(), kReplySource);
  // One entry for each datagram, all true: the payload was empty after every drop.
  EXPECT_EQ(tunnel->emptied_on_drop(), std::vector<bool>(3, true));

  auto seen = tunnel->seen();
  ASSERT_EQ(seen.size(), 3u);
  const std::string key_a = (*a)->LocalAddr().String();
  const std::string key_b = (*b)->LocalAddr().String();
  EXPECT_EQ(seen[0].key, key_a);
  EXPECT_EQ(seen[1].key, key_b);
  EXPECT_EQ(seen[2].key, key_a);
  EXPECT_NE(key_a, key_b);
  // The first entry of each client is enough here; the third comes from a again.
  for (int i : {0, 1}) {
    const constant::Metadata& m = *seen[i].metadata;
    auto client = (i == 0 ? *a : *b)->LocalAddr().AddrPort();
    EXPECT_EQ(m.network, constant::NetWork::kUDP);
    EXPECT_EQ(m.type, constant::Type::kSOCKS5);
    EXPECT_EQ(m.src_ip, client.addr());
    EXPECT_EQ(m.src_port, client.port());
    EXPECT_EQ(m.in_port, udp_addr.port());
    EXPECT_EQ(m.in_name, "tunneltest");
    EXPECT_EQ(m.host, "dns.test");
    EXPECT_EQ(m.dst_port, 53);
  }
  (*acceptor)->Close();
}

// Close must stop new connections but leave the one already handed to the tunnel working.
TEST(Acceptor, CloseEndsTheLoopsAndRefusesNewClients) {
  auto tunnel = std::make_shared<EchoTunnel>();
  auto acceptor = Acceptor::Start(tunnel, Options{});
  ASSERT_TRUE(acceptor.has_value()) << acceptor.error().Text();
  const netip::AddrPort tcp_addr = (*acceptor)->TcpAddr();

  // A connection handed over before the close keeps working after it.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 5s);
  auto held = testing::RunTask(common::socket::DialTcp(ctx, tcp_addr));
  ASSERT_TRUE(held.has_value()) << held.error().Text();
  // A finished dial does not show that the tunnel has the connection yet, so this polls for up to
  // 1 second (200 waits of 5 ms). Closing earlier could test a connection that was not handed
  // over.
  for (int i = 0; i < 200 && tunnel->seen().empty(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(tunnel->seen().size(), 1u);

  (*acceptor)->Close();  // returns once both loops have ended
  (*acceptor)->Close();  // and a second close is harmless

  // Uses the same context as the first dial, so its 5 seconds cover both dials and the close
  // between them.
  auto refused = testing::RunTask(common::socket::DialTcp(ctx, tcp_addr));
  ASSERT_FALSE(refused.has_value());
  // Asks for a refusal in particular, because a dial that timed out would fail as well without
  // showing that the listener is gone.
  EXPECT_TRUE(refused.error().Is(ErrorKind::kRefused)) << refused.error().Text();

  net::NetConn& conn = **held;
  conn.SetDeadline(Clock::now() + 5s);
  const std::string still = "still served";
  ASSERT_TRUE(testing::RunTask(conn.Write(Bytes(still))).has_value());
  std::string back(still.size(), '\0');
  // False means no error: all 12 bytes of the text came back after the acceptor was closed.
  EXPECT_FALSE(testing::RunTask(net::ReadFull(conn, std::as_writable_bytes(std::span(back.data(), back.size())))));
  EXPECT_EQ(back, still);
  conn.Close();
}

// Checks that a chosen port is used for TCP and UDP alike, and that a second acceptor cannot start
// on it.
TEST(Acceptor, GivenPortIsUsedForBoth) {
  // Learn a free port, then ask for it.
  std::uint16_t port = 0;
  {
    // Port 0 lets the system choose. The probe is closed before its number is used again, and
    // Close returns only after its loops have ended.
    auto probe = Acceptor::Start(std::make_shared<EchoTunnel>(), Options{});
    ASSERT_TRUE(probe.has_value());
    port = (*probe)->TcpAddr().port();
    (*probe)->Close();
  }
  Options options;
  // A port other than 0 also rules out the fallback to another UDP port, so Start succeeds only if
  // both sockets get this number.
  options.port = port;
  auto acceptor = Acceptor::Start(std::make_shared<EchoTunnel>(), options);
  ASSERT_TRUE(acceptor.has_value()) << acceptor.error().Text();
  EXPECT_EQ((*acceptor)->TcpAddr().port(), port);
  EXPECT_EQ((*acceptor)->UdpAddr().port(), port);

  // The port is taken now: a second acceptor on it fails.
  auto again = Acceptor::Start(std::make_shared<EchoTunnel>(), options);
  EXPECT_FALSE(again.has_value());
  (*acceptor)->Close();
}

}  // namespace
}  // namespace harlix::tunnel::tunneltest
