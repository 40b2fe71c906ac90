// The mieru entry (its checks and the server configuration it builds), the
// record made from a session's request, and a session served into a
// recording tunnel: TCP answered only as the tunnel's dial went, datagrams
// to the tunnel and replies back, and a malformed datagram ending the
// association.
#include <gtest/gtest.h>

#include "Harlix/common/net/deadline/pipe.h"
#include "Harlix/common/net/late_answer.h"
#include "Harlix/common/runtime/time_source.h"
#include "Harlix/listener/mieru/handle.h"
#include "Harlix/listener/mieru/inbound.h"
#include "Harlix/testing/testing.h"
#include "Harlix/transport/mieru/packet.h"

namespace harlix::listener::mieru {
namespace {

using harlix::testing::RunTask;
namespace tm = transport::mieru;
namespace socks5 = transport::socks5;
using namespace std::chrono_literals;

// Runs the creation path without listening, so no port has to be free. Each refused case breaks
// one rule and expects the full text, with the prefix that each layer of the call chain adds.
TEST(MieruEntry, ChecksAndServerConfig) {
  struct Case {
    std::string port, transport;
    std::map<std::string, std::string> users;
    std::string error;
  } cases[] = {
      {"3000-3010,4000", "TCP", {{"a", "b"}}, ""},
      {"3000", "UDP", {{"a", "b"}}, ""},
      {"3000",
       "tcp",
       {{"a", "b"}},
       "failed to build mieru server config: failed to validate mieru option: transport must be TCP or UDP"},
      {"3000", "TCP", {}, "failed to build mieru server config: failed to validate mieru option: users is empty"},
      {"3000",
       "TCP",
       {{"", "b"}},
       "failed to build mieru server config: failed to validate mieru option: username is empty"},
      {"3000",
       "TCP",
       {{"a", ""}},
       "failed to build mieru server config: failed to validate mieru option: password is empty"},
      {"", "TCP", {{"a", "b"}}, "failed to build mieru server config: port is not set"},
  };
  // An empty error marks a case that must succeed. The empty port case gets past the option checks
  // and fails on the port list, so its text lacks the "failed to validate" part.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port + " " + c.transport);
    inbound::MieruOption o;
    o.base.name = "m";
    o.base.listen = "127.0.0.1";
    o.base.port = c.port;
    o.transport = c.transport;
    o.users = c.users;
    auto entry = inbound::Mieru::New(o);
    if (!c.error.empty()) {
      ASSERT_FALSE(entry.has_value());
      EXPECT_EQ(entry.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(entry.has_value()) << entry.error().Text();
    EXPECT_EQ((*entry)->Address(), (*entry)->RawAddress());
  }

  // The builder is called directly here, because the finished entry does not expose the
  // configuration it stored.
  inbound::MieruOption o;
  o.base.listen = "127.0.0.1";
  o.transport = "TCP";
  o.users = {{"a", "b"}, {"c", "d"}};
  common::utils::IntRanges<std::uint16_t> ports{{3000, 3010}, {4000, 4000}};
  auto config = inbound::BuildMieruServerConfig(o, ports);
  ASSERT_TRUE(config.has_value());
  ASSERT_EQ(config->port_bindings.size(), 2u);
  // A binding holds either a port or a range text: the range leaves port at 0, while the single
  // port 4000 sets it.
  EXPECT_EQ(config->port_bindings[0].port, 0);
  EXPECT_EQ(config->port_bindings[0].port_range, "3000-3010");
  EXPECT_EQ(config->port_bindings[1].port, 4000);
  EXPECT_EQ(config->port_bindings[1].protocol, "TCP");
  EXPECT_EQ(config->users.size(), 2u);
  EXPECT_EQ(config->listen_host, "127.0.0.1");
}

// Checks the translation alone, with no stream or tunnel: command to network, target bytes to host
// or IP and port, and the additions applied to the record.
TEST(MieruRequest, Record) {
  struct Case {
    // The SOCKS5 commands: 1 is CONNECT, 2 is BIND and 3 is UDP ASSOCIATE. Only 3 gives a UDP
    // record.
    std::uint8_t command;
    // A SOCKS5 address: a type byte (1 IPv4, 3 a name preceded by its length, 4 IPv6), the
    // address, then the port with its high byte first. The ending 1, 0 is therefore port 256, and
    // 0x01, 0xbb is 443.
    std::vector<std::uint8_t> target;
    constant::NetWork network;
    std::string host, ip;
    std::uint16_t port;
  } cases[] = {
      {1, {1, 10, 0, 0, 1, 0, 80}, constant::NetWork::kTCP, "", "10.0.0.1", 80},
      {2, {3, 3, 'a', '.', 'b', 1, 0}, constant::NetWork::kTCP, "a.b", "", 256},
      {3, {1, 127, 0, 0, 1, 0, 53}, constant::NetWork::kUDP, "", "127.0.0.1", 53},
      // An IPv4-mapped IPv6 destination stays IPv6.
      {1,
       {4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4, 0x01, 0xbb},
       constant::NetWork::kTCP,
       "",
       "::ffff:1.2.3.4",
       443},
  };
  const adapter::inbound::Additions additions{adapter::inbound::WithInName("in")};
  for (const auto& c : cases) {
    SCOPED_TRACE(socks5::AddrString(c.target));
    auto m = RequestToMetadata(tm::Request{c.command, c.target, "u"}, additions);
    EXPECT_EQ(m->network, c.network);
    EXPECT_EQ(m->host, c.host);
    // An invalid address is compared as empty text, so the named destination also proves that no
    // IP was filled in.
    EXPECT_EQ(m->dst_ip.IsValid() ? m->dst_ip.String() : "", c.ip);
    EXPECT_EQ(m->dst_port, c.port);
    EXPECT_EQ(m->in_name, "in");
  }
}

// Records what reaches it; a TCP connection is answered as `answer` says
// (the dial's outcome) and closed.
class RecordingTunnel final : public constant::Tunnel {
 public:
  // With `answer` false the connection is closed without an answer or data, which stands for a
  // dial that failed.
  explicit RecordingTunnel(bool answer) : answer_(answer) {}
  Task<void> HandleTCPConn(net::NetConnPtr conn, constant::MetadataPtr m) override {
    {
      // The lock is confined to this block so that it is not held across the co_await calls below.
      std::lock_guard lk(mu_);
      tcp.push_back(m);
    }
    if (answer_) {
      // The late answer goes out before the payload, because the client takes the answer first and
      // then reads the two bytes.
      if (auto* late = net::FindLateAnswer(*conn)) (void)co_await late->Answer();
      (void)co_await net::WriteAll(*conn, std::as_bytes(std::span("hi", 2)));
    }
    conn->Close();
  }
  void HandleUDPPacket(constant::UDPPacketPtr packet, constant::MetadataPtr m) override {
    std::lock_guard lk(mu_);
    udp.emplace_back(std::move(packet), std::move(m));
  }
  // The datagrams so far, once the tunnel's callers are done with the lists.
  std::vector<std::pair<constant::UDPPacketPtr, constant::MetadataPtr>> Udp() {
    // Returns a copy made under the lock, so a test can look at the list while the session's task
    // is still adding to it.
    std::lock_guard lk(mu_);
    return udp;
  }
  // Ends the test run if it is reached; the sessions served here must not need the table.
  constant::NatTable& NatTable() override { std::abort(); }

  // Read by the tests without the lock, which is why they first wait until the serving task has
  // returned.
  std::vector<constant::MetadataPtr> tcp;
  std::vector<std::pair<constant::UDPPacketPtr, constant::MetadataPtr>> udp;

 private:
  bool answer_;
  std::mutex mu_;
};

// A client stream and the server's stream of one session over a pipe (whose
// writes wait for the reader).
std::pair<std::shared_ptr<tm::Stream>, std::shared_ptr<tm::Stream>> Session() {
  // Both ends derive the key from the same name and password, so each can read what the other
  // writes.
  const tm::Key key = tm::DeriveKey("u", "p");
  auto [a, b] = net::deadline::Pipe();
  auto client = std::make_shared<tm::Stream>(a, 1, tm::SegmentWriter(key),
                                             std::make_shared<tm::SegmentReader>(std::vector<tm::Key>{key}));
  auto server = std::make_shared<tm::Stream>(b, 1, tm::SegmentWriter(key),
                                             std::make_shared<tm::SegmentReader>(std::vector<tm::Key>{key}));
  // Only the client expects an answer; the tests take it with AwaitAnswer before reading anything
  // else.
  client->ExpectAnswer();
  return {client, server};
}

// The server's open response, then Handle with the in-name "mieru-in"; true
// once it returned.
Task<bool> Serve(std::shared_ptr<tm::Stream> s, std::shared_ptr<RecordingTunnel> t, tm::Request r) {
  // The open response has to precede whatever Handle writes. It carries the same number 1 as the
  // two streams that Session made.
  const tm::Segment open{tm::SegmentType::kOpenSessionResponse, 1, tm::NowMinutes(), 0, {}};
  if (Error e = co_await s->WriteSegments(std::span(&open, 1), {})) co_return false;
  auto additions = std::make_shared<const adapter::inbound::Additions>(
      adapter::inbound::Additions{adapter::inbound::WithInName("mieru-in")});
  co_await Handle(std::move(s), std::move(t), std::move(r), std::move(additions));
  co_return true;
}

// Plays the client against a tunnel that either answers or just closes, and checks what the client
// sees as well as the record the tunnel got.
TEST(MieruHandle, TcpIsAnsweredAsTheDialWent) {
  struct Case {
    bool dialled;
    std::string result;
  } cases[] = {{true, "hi"}, {false, "SOCKS error: 1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    auto [client, server] = Session();
    auto tunnel = std::make_shared<RecordingTunnel>(c.dialled);
    tm::Request request{2, {1, 10, 0, 0, 9, 0, 80}, "u"};
    // Started beside the client and not awaited here: a pipe write waits for its reader, so
    // running both in turn would block.
    auto served = harlix::testing::Start(Serve(server, tunnel, std::move(request)));
    auto got = RunTask([](std::shared_ptr<tm::Stream> c) -> Task<std::string> {
      // A refused session surfaces here, and the error's text becomes the result that is compared
      // with "SOCKS error: 1".
      if (Error e = co_await c->AwaitAnswer()) co_return e.Text();
      std::array<std::byte, 2> b{};
      if (Error e = co_await net::ReadFull(*c, b)) co_return e.Text();
      co_return std::string(reinterpret_cast<const char*>(b.data()), 2);
    }(client));
    EXPECT_EQ(got, c.result);
    // Waits at most five seconds for Handle to return; after that nothing adds to tunnel->tcp and
    // it can be read directly.
    ASSERT_TRUE(RunTask(served->Recv(RuntimeNow() + 5s)).has_value());
    ASSERT_EQ(tunnel->tcp.size(), 1u);
    const auto& m = *tunnel->tcp[0];
    EXPECT_EQ(m.network, constant::NetWork::kTCP);
    EXPECT_EQ(m.type, constant::Type::kMIERU);
    EXPECT_EQ(m.in_name, "mieru-in");
    EXPECT_EQ(m.RemoteAddress(), "10.0.0.9:80");
  }
}

// Follows one association through its life: a query reaches the tunnel, a reply returns to the
// client, and a fragment ends the session.
TEST(MieruHandle, DatagramsGoToTheTunnelUntilOneIsMalformed) {
  auto [client, server] = Session();
  auto tunnel = std::make_shared<RecordingTunnel>(true);
  tm::Request request{3, {1, 0, 0, 0, 0, 0, 0}, "u"};
  auto served = harlix::testing::Start(Serve(server, tunnel, std::move(request)));

  auto pc = std::make_shared<tm::PacketConn>(client);
  // Serves both as the query's destination and as the source address of the reply.
  const net::SocketAddr dns("udp", *netip::AddrPort::Parse("192.0.2.53:53"));
  ASSERT_TRUE(RunTask(client->AwaitAnswer()).IsNil());
  ASSERT_TRUE(RunTask(pc->WriteTo(std::as_bytes(std::span("query", 5)), dns)).has_value());
  ASSERT_TRUE(harlix::testing::RunTask([](RecordingTunnel* t) -> Task<bool> {
    // Polls up to 200 times at 10 ms, about two seconds, because the tunnel gives no signal when a
    // datagram arrives.
    for (int i = 0; i < 200 && t->Udp().empty(); ++i) co_await Sleep(10ms);
    co_return !t->Udp().empty();
  }(tunnel.get())));
  auto [packet, m] = tunnel->Udp()[0];
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(packet->Data().data()), packet->Data().size()), "query");
  EXPECT_EQ(m->network, constant::NetWork::kUDP);
  EXPECT_EQ(m->type, constant::Type::kMIERU);
  EXPECT_EQ(m->in_name, "mieru-in");
  EXPECT_EQ(m->RemoteAddress(), "192.0.2.53:53");

  // The reply comes back with its source in the datagram.
  auto written = harlix::testing::Start(packet->WriteBack(std::as_bytes(std::span("answer", 6)), dns));
  // The reply is read while WriteBack is still pending, as the write cannot finish until the
  // client takes the bytes.
  std::array<std::byte, 64> buf{};
  auto back = RunTask(pc->ReadFrom(buf));
  auto wrote = RunTask(written->Recv(RuntimeNow() + 5s));
  // Two results are nested: the outer one says the task finished in time, the inner one that the
  // write succeeded.
  ASSERT_TRUE(wrote.has_value() && wrote->has_value());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), back->first), "answer");
  EXPECT_EQ(back->second.String(), "192.0.2.53:53");

  // A fragment is no datagram the server takes: the association ends.
  const std::uint8_t fragment[] = {0, 0, 1, 1, 192, 0, 2, 53, 0, 53, 'x'};
  auto framed = tm::FrameDatagram(fragment);
  ASSERT_TRUE(framed.has_value());
  ASSERT_FALSE(RunTask(net::WriteAll(*client, *framed)));
  ASSERT_TRUE(RunTask(served->Recv(RuntimeNow() + 5s)).has_value());
  // Still the one query: the fragment was not passed on, and the client's next read fails because
  // the association is over.
  EXPECT_EQ(tunnel->Udp().size(), 1u);
  EXPECT_FALSE(RunTask(pc->ReadFrom(buf)).has_value());
}

}  // namespace
}  // namespace harlix::listener::mieru
