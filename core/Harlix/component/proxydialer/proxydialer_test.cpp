/*
 * Checks which proxy operation a dial ends in, how a UDP host name is resolved, and what lookup by
 * name, tracking and slow-down do to a call. Recorder plays the proxy: its stream dials fail with
 * a text naming the operation used, so the error shows the route without any network. Tests that
 * find proxies by name first call WireLikeTheEngine, then fill the proxy table of the state it
 * returns. The round-trip tests run over real loopback sockets on ports the system picks.
 */
#include "Harlix/component/proxydialer/proxydialer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "Harlix/adapter/adapter/adapter.h"
#include "Harlix/adapter/outbound/builtin.h"
#include "Harlix/adapter/outbound/conn.h"
#include "Harlix/common/errors/format.h"
#include "Harlix/common/socket/tcp.h"
#include "Harlix/common/socket/udp.h"
#include "Harlix/component/dialer/dialer.h"
#include "Harlix/constant/engine_services.h"
#include "Harlix/testing/testing.h"
#include "Harlix/tunnel/state.h"
#include "Harlix/tunnel/statistic/manager.h"
#include "Harlix/tunnel/statistic/tracker.h"

namespace harlix::component::proxydialer {
namespace {

using adapter::outbound::Base;
using adapter::outbound::BaseOption;

// An outbound that says which dial operation it was asked for, and whose UDP
// resolution sends every host name to 127.0.0.1.
class Recorder final : public Base {
 public:
  explicit Recorder(std::string name) : Base(BaseOption{.name = std::move(name), .udp = true}) {}

  // The error text is the test's evidence: "own dial" means PlainInner was true, "dial with
  // dialer" means the inner dialer was handed over.
  Task<Result<constant::ConnPtr>> DialContext(ContextPtr, const constant::MetadataPtr& m) override {
    co_return Fail(Errorf("own dial to %s", m->RemoteAddress()));
  }
  Task<Result<constant::ConnPtr>> DialContextWithDialer(ContextPtr, constant::Dialer&,
                                                        const constant::MetadataPtr& m) override {
    co_return Fail(Errorf("dial with dialer to %s", m->RemoteAddress()));
  }
  // Opens a real socket, since the UDP test sends datagrams through it; port 0 lets the system
  // choose a free one.
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr, const constant::MetadataPtr&) override {
    auto pc = common::socket::ListenUdp(*netip::AddrPort::Parse("127.0.0.1:0"));
    if (!pc.has_value()) co_return Fail(pc.error());
    // shared_from_this needs the recorder to be owned by a shared_ptr, so the tests make it with
    // make_shared.
    co_return adapter::outbound::NewPacketConn(
        *pc, std::static_pointer_cast<adapter::outbound::ProxyAdapter>(shared_from_this()));
  }
  Task<Error> ResolveUDP(ContextPtr, const constant::MetadataPtr& m) override {
    ++resolved;
    // ProxyDialer reads the address from this same metadata after the call, so setting it here
    // decides where the datagrams go.
    if (!m->Resolved()) m->dst_ip = *netip::Addr::Parse("127.0.0.1");
    co_return Error();
  }
  std::atomic<int> resolved{0};
};

// The dialers find live proxies and count inner connections through the
// services the engine puts in force when it is made.
// Puts in force what the engine gives the dialers: the live proxies of the
// state it returns and the tracking of inner connections with `statistics`.
tunnel::StatePtr WireLikeTheEngine(const tunnel::statistic::ManagerPtr& statistics) {
  auto state = std::make_shared<tunnel::State>();
  // Starts from a copy of the services in force, so the ones not replaced here carry over. The
  // changes take effect with PublishServices.
  constant::EngineServices services = *constant::Services();
  tunnel::RouteWith(services, state);
  tunnel::statistic::TrackInnerWith(services, statistics);
  constant::PublishServices(std::move(services));
  return state;
}

TEST(ProxyDialerTest, PlainDialerUsesTheProxysOwnDialAChainDialsWithDialer) {
  auto recorder = std::make_shared<Recorder>("r");
  auto plain = std::make_shared<dialer::Dialer>();
  auto direct = New(recorder, plain, false);
  // The inner dialer here is a ProxyDialer, not a dialer::Dialer, so the cast in PlainInner fails
  // and the recorder is asked to dial with it.
  auto chained = New(recorder, New(adapter::outbound::NewDirect(), plain, false), false);
  struct Case {
    std::shared_ptr<constant::Dialer> d;
    std::string want;
  };
  for (const auto& c :
       std::vector<Case>{{direct, "own dial to example.org:443"}, {chained, "dial with dialer to example.org:443"}}) {
    auto r = testing::RunTask(c.d->DialContext(Context::Background(), "tcp", "example.org:443"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), c.want);
  }
  auto bad = testing::RunTask(direct->DialContext(Context::Background(), "tcp", "no-port"));
  EXPECT_FALSE(bad.has_value());
}

// Serves one connection and sends back three bytes, the length of the "hey" that SayAndHear
// writes. The listener is passed as a shared_ptr so the coroutine keeps it alive while it waits.
Task<void> Echo(std::shared_ptr<common::socket::TcpListener> ln) {
  auto c = co_await ln->Accept();
  if (!c.has_value()) co_return;
  std::vector<std::byte> buf(3);
  if ((co_await net::ReadFull(**c, buf)).IsNil()) co_await net::WriteAll(**c, buf);
  (*c)->Close();
}

// A failure is returned as text that starts with the failing step, so the comparison with "hey"
// shows in the test output where it broke.
Task<std::string> SayAndHear(net::NetConnPtr c) {
  const std::string hi = "hey";
  Error err = co_await net::WriteAll(*c, std::as_bytes(std::span(hi)));
  if (err) co_return "write: " + err.Text();
  std::vector<std::byte> in(3);
  err = co_await net::ReadFull(*c, in);
  if (err) co_return "read: " + err.Text();
  co_return std::string(reinterpret_cast<const char*>(in.data()), in.size());
}

// Sends three bytes each way through a proxy found by name, then expects the connection in the
// snapshot with 3 up and 3 down while the manager's totals stay as they were.
TEST(ProxyDialerTest, ByNameThroughDirectIsListedButNotCounted) {
  const auto m = tunnel::statistic::NewProcessManager();
  const tunnel::StatePtr state = WireLikeTheEngine(m);
  tunnel::ProxyTable table;
  table["DIRECT"] = adapter::adapter::NewProxy(adapter::outbound::NewDirect());
  state->UpdateProxies(table);

  auto missing = NewByName("nope", std::make_shared<dialer::Dialer>());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(), "proxyName[nope] not found");

  std::shared_ptr<common::socket::TcpListener> ln =
      std::move(*common::socket::TcpListener::Listen(*netip::AddrPort::Parse("127.0.0.1:0")));
  // The echo has to run alongside the test, because SayAndHear waits for its answer.
  harlix::testing::Spawn(Echo(ln));
  auto d = NewByName("DIRECT", std::make_shared<dialer::Dialer>());
  ASSERT_TRUE(d.has_value());
  const auto totals_before = m->Total(false);
  auto c = testing::RunTask((*d)->DialContext(Context::Background(), "tcp", ln->Addr().String()));
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  EXPECT_EQ(testing::RunTask(SayAndHear(*c)), "hey");
  // Taken before the connection is closed, since the check is that a live connection is listed.
  auto snapshot = m->GetSnapshot();
  bool listed = false;
  for (const auto& info : snapshot.connections) {
    if (info.metadata->type == constant::Type::kINNER && info.upload_total == 3 && info.download_total == 3) {
      listed = true;
    }
  }
  EXPECT_TRUE(listed);
  EXPECT_EQ(m->Total(false), totals_before);
  (*c)->Close();
  ln->Close();
  // The published services are not put back after the test, so the table is at least emptied of
  // its proxy.
  state->UpdateProxies({});
}

Task<std::string> DatagramRoundTrip(net::NetConnPtr c, std::shared_ptr<common::socket::UdpConn> peer) {
  const std::string ping = "ping";
  Error err = co_await net::WriteAll(*c, std::as_bytes(std::span(ping)));
  if (err) co_return "write: " + err.Text();
  std::vector<std::byte> buf(64);
  auto got = co_await peer->ReadFrom(buf);
  if (!got.has_value()) co_return "peer read failed";
  // `got` holds the byte count and the sender: the 4 bytes of "ping" go back to the address they
  // came from, not the whole 64-byte buffer.
  auto answer = std::span(buf).first(got->first);
  co_await peer->WriteTo(answer, got->second);
  std::vector<std::byte> in(64);
  auto n = co_await c->Read(in);
  if (!n.has_value()) co_return "read: " + n.error().Text();
  co_return std::string(reinterpret_cast<const char*>(in.data()), *n);
}

TEST(ProxyDialerTest, UdpToAHostNameResolvesThroughThePacketConnection) {
  auto peer = common::socket::ListenUdp(*netip::AddrPort::Parse("127.0.0.1:0"));
  ASSERT_TRUE(peer.has_value());
  auto recorder = std::make_shared<Recorder>("r");
  auto d = New(recorder, std::make_shared<dialer::Dialer>(), false);
  const std::string to = "peer.test:" + std::to_string((*peer)->LocalAddr().Port());
  auto c = testing::RunTask(d->DialContext(Context::Background(), "udp", to));
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  // Exactly one resolution is expected, made while dialing; the datagrams sent later must not add
  // another.
  EXPECT_EQ(recorder->resolved.load(), 1);
  EXPECT_EQ(testing::RunTask(DatagramRoundTrip(*c, *peer)), "ping");
  (*c)->Close();
  (*peer)->Close();
}

TEST(ProxyDialerTest, ByNameToolkitDialerLooksTheNameUpOnEveryCall) {
  const tunnel::StatePtr state = WireLikeTheEngine(tunnel::statistic::NewProcessManager());
  auto recorder = std::make_shared<Recorder>("r");
  tunnel::ProxyTable table;
  table["p"] = adapter::adapter::NewProxy(recorder);
  state->UpdateProxies(table);
  auto tk = NewByNameToolkitDialer("p", std::make_shared<dialer::Dialer>());
  const net::SocketAddr dest("tcp", *netip::AddrPort::Parse("[::1]:53"));
  auto first = testing::RunTask(tk->DialContext(Context::Background(), "tcp", dest));
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().Text(), "own dial to [::1]:53");
  // The toolkit dialer stays the same and only the table changes, so the "not found" below proves
  // that the proxy was not remembered from the first call.
  state->UpdateProxies({});
  auto second = testing::RunTask(tk->DialContext(Context::Background(), "tcp", dest));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Text(), "proxyName[p] not found");
}

TEST(ProxyDialerTest, SlowDownToolkitDialerWaitsAfterRepeatedFailures) {
  auto recorder = std::make_shared<Recorder>("r");
  auto s = slowdown::New();
  auto tk = NewSlowDownToolkitDialer(NewToolkitDialer(recorder, std::make_shared<dialer::Dialer>(), false), s);
  const net::SocketAddr dest("tcp", "example.org", 80);
  // Eleven failed dials leave the backoff untouched; the twelfth, below, is the first to move its
  // attempt count from 0 to 1.
  for (int i = 0; i < 11; ++i) testing::RunTask(tk->DialContext(Context::Background(), "tcp", dest));
  EXPECT_EQ(s->backoff().Attempt(), 0);
  auto r = testing::RunTask(tk->DialContext(Context::Background(), "tcp", dest));
  ASSERT_FALSE(r.has_value());
  // The slow-down delays the call but still hands back the dial's own error.
  EXPECT_EQ(r.error().Text(), "own dial to example.org:80");
  EXPECT_EQ(s->backoff().Attempt(), 1);
}

}  // namespace
}  // namespace harlix::component::proxydialer
