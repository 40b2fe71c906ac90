/*
 * Checks the dialer at two levels. The fixture tests resolve names from an installed hosts table
 * and mostly dial through ScriptedDialer, whose delays decide who wins the race; the platform
 * tests open real loopback sockets and read the applied options back from the descriptor. Dial and
 * Peer reduce an attempt to its duration and one comparable string, which the case tables state as
 * expectations. Engine settings, the hosts table and the interface finder are process-wide, so
 * tests that change them reset them at the end.
 */
#include "Harlix/component/dialer/dialer.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>

#include "Harlix/common/net/decorator.h"
#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/socket/tcp.h"
#include "Harlix/common/socket/udp.h"
#include "Harlix/component/settings/settings.h"
#include "Harlix/testing/testing.h"

namespace harlix::component::dialer {
namespace {

using harlix::testing::RunTask;
using std::chrono::milliseconds;

// Dereferences the parse result unchecked, so it may be given valid literals only.
netip::Addr IP(std::string_view s) { return *netip::Addr::Parse(s); }

// A connection that only remembers its peer and whether it was closed.
class FakeConn final : public net::NetConn {
 public:
  explicit FakeConn(std::string remote) : remote_(std::move(remote)) {}
  Task<Result<size_t>> Read(std::span<std::byte>) override { co_return Fail(errors::EndOfStream()); }
  Task<Result<size_t>> Write(std::span<const std::byte> b) override { co_return b.size(); }
  Error Close() override {
    closed = true;
    return {};
  }
  net::SocketAddr LocalAddr() const override { return {}; }
  // Reports the scripted host as the peer, which is how a test learns which address won.
  net::SocketAddr RemoteAddr() const override { return net::SocketAddr::Named("fake", remote_); }
  Error SetDeadline(TimePoint) override { return {}; }
  Error SetReadDeadline(TimePoint) override { return {}; }
  Error SetWriteDeadline(TimePoint) override { return {}; }
  // Atomic because the losers of a race are closed by their own tasks while the test polls this
  // flag.
  std::atomic<bool> closed{false};

 private:
  std::string remote_;
};

// Answers each address after its scripted delay, with a connection or a refusal.
class ScriptedDialer final : public NetDialer {
 public:
  // A refusal waits out its delay as well, so the order in which addresses fail can be scripted.
  struct Step {
    milliseconds delay;
    bool ok;
  };
  explicit ScriptedDialer(std::map<std::string, Step> script) : script_(std::move(script)) {}
  Task<Result<net::NetConnPtr>> DialContext(ContextPtr ctx, std::string network, std::string address) override {
    {
      // Attempts of one dial may overlap, so both records are written under the mutex.
      std::lock_guard lk(mu_);
      networks.push_back(network);
    }
    // The script is keyed by the bare host: "[2001:db8::1]:443" looks up "2001:db8::1".
    auto host = netip::SplitHostPort(address)->first;
    auto it = script_.find(host);
    // An address without a script entry is refused at once.
    Step step = it == script_.end() ? Step{milliseconds(0), false} : it->second;
    // The delay is the deadline of a child context, so cancelling ctx ends the wait early, as it
    // would end a real connect.
    auto [wait_ctx, cancel] = Context::WithTimeout(ctx, step.delay);
    co_await wait_ctx->Wait();
    cancel();
    // The wait ends the same way for a passed delay and for a cancelled dial; the parent context
    // tells them apart. A cancelled attempt records no connection.
    if (ctx->Done()) co_return Fail(ctx->Err());
    if (!step.ok) co_return Fail(Error::New("refused " + host, ErrorKind::kRefused));
    auto c = std::make_shared<FakeConn>(host);
    // Held until the return; nothing is awaited under the lock.
    std::lock_guard lk(mu_);
    made.push_back(c);
    co_return net::NetConnPtr(c);
  }
  // Public because the tests take it themselves before walking the recorded connections.
  std::mutex mu_;
  std::vector<std::string> networks;
  std::vector<std::shared_ptr<FakeConn>> made;

 private:
  std::map<std::string, Step> script_;
};

// Gives each test a hosts table with known answers and IPv6 enabled, then resets both along with
// the concurrency setting.
class DialerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = std::make_shared<trie::DomainTrie<resolver::HostValue>>();
    // Insert returns an Error, which is true on failure, hence ASSERT_FALSE. dual.test has one
    // address per family; four.test has two, both IPv4.
    ASSERT_FALSE(t->Insert("dual.test", resolver::HostValue{false, {IP("192.0.2.1"), IP("2001:db8::1")}, ""}));
    ASSERT_FALSE(t->Insert("four.test", resolver::HostValue{false, {IP("192.0.2.1"), IP("192.0.2.2")}, ""}));
    resolver::DefaultHosts.store(std::make_shared<const resolver::Hosts>(t));
    settings::Engine().SetDisableIPv6(false);
  }
  void TearDown() override {
    // Leaves an empty table rather than a null pointer for whichever test runs next.
    resolver::DefaultHosts.store(std::make_shared<const resolver::Hosts>());
    settings::Engine().SetDisableIPv6(true);
    settings::Engine().SetTcpConcurrent(false);
  }
};

struct Outcome {
  Result<net::NetConnPtr> conn;
  milliseconds took;
};

// The time covers lookup and dial together. The background context has no deadline, so only the
// script or the dialer itself ends the attempt.
Outcome Dial(std::string network, std::string address, std::vector<Option> opts) {
  auto start = Clock::now();
  auto r = RunTask(DialContext(Context::Background(), std::move(network), std::move(address), std::move(opts)));
  return {std::move(r), std::chrono::duration_cast<milliseconds>(Clock::now() - start)};
}

std::string Peer(const Outcome& o) { return o.conn ? (*o.conn)->RemoteAddr().String() : "!" + o.conn.error().Text(); }

// Winner and duration together show which path was taken. In the first case IPv6 is ready after 50
// ms but may be used only at the 300 ms tick: at least 280 ms shows that it was held back, and
// under 1500 ms that the 2000 ms IPv4 answer was not awaited. An upper bound of 280 shows that no
// tick was waited for.
TEST_F(DialerTest, DualStackRace) {
  struct Case {
    std::string name;
    bool concurrent;
    int prefer;
    std::string host;
    ScriptedDialer::Step v4, v6;
    std::string want;  // peer, or "!" and the error text
    // The accepted range is min_ms <= took < max_ms.
    int min_ms, max_ms;
  } cases[] = {
      // The preferred family is slow: the other one waits for the 300 ms tick.
      {"prefer4-fallback-at-tick",
       false,
       4,
       "dual.test",
       {milliseconds(2000), true},
       {milliseconds(50), true},
       "2001:db8::1",
       280,
       1500},
      // The preferred family wins before the tick; the fallback is closed.
      {"prefer4-primary-first",
       false,
       4,
       "dual.test",
       {milliseconds(150), true},
       {milliseconds(50), true},
       "192.0.2.1",
       140,
       1500},
      // Only the non-preferred family exists: no waiting for a tick.
      {"prefer6-only-v4",
       false,
       6,
       "four.test",
       {milliseconds(20), true},
       {milliseconds(0), false},
       "192.0.2.1",
       15,
       280},
      // Both primary: the first success wins at once.
      {"no-preference",
       false,
       0,
       "dual.test",
       {milliseconds(2000), true},
       {milliseconds(40), true},
       "2001:db8::1",
       35,
       280},
      // Both fail: the family that failed last comes first.
      {"both-fail",
       false,
       0,
       "dual.test",
       {milliseconds(30), false},
       {milliseconds(80), false},
       "!connect failed: refused 2001:db8::1\nconnect failed: refused 192.0.2.1",
       75,
       1500},
      // Concurrent without preference: one parallel dial, no tick.
      {"concurrent-parallel",
       true,
       0,
       "dual.test",
       {milliseconds(2000), true},
       {milliseconds(40), true},
       "2001:db8::1",
       35,
       280},
      {"concurrent-prefer4",
       true,
       4,
       "dual.test",
       {milliseconds(2000), true},
       {milliseconds(40), true},
       "2001:db8::1",
       280,
       1500},
  };
  for (const auto& c : cases) {
    // Must precede the dial, which reads the setting when it picks its strategy.
    settings::Engine().SetTcpConcurrent(c.concurrent);
    // A new dialer for each case, so its record holds only this case's connections. Both IPv4
    // addresses share one step.
    auto fake = std::make_shared<ScriptedDialer>(
        std::map<std::string, ScriptedDialer::Step>{{"192.0.2.1", c.v4}, {"192.0.2.2", c.v4}, {"2001:db8::1", c.v6}});
    std::vector<Option> opts{WithNetDialer(fake)};
    if (c.prefer == 4) opts.push_back(WithPreferIPv4());
    if (c.prefer == 6) opts.push_back(WithPreferIPv6());
    // A loaded machine can stretch one dial past its bound; a fault in the
    // race shows in every try, so a case gets three.
    auto o = Dial("tcp", c.host + ":443", opts);
    // Only a duration out of range is tried again; a wrong peer that arrives in time goes straight
    // to the checks below.
    for (int attempt = 1; attempt < 3 && (o.took.count() < c.min_ms || o.took.count() >= c.max_ms); ++attempt) {
      // The record spans all tries, and the check below expects every connection but the last
      // returned one to be closed.
      if (o.conn) (*o.conn)->Close();
      o = Dial("tcp", c.host + ":443", opts);
    }
    EXPECT_EQ(Peer(o), c.want) << c.name;
    EXPECT_GE(o.took.count(), c.min_ms) << c.name;
    EXPECT_LT(o.took.count(), c.max_ms) << c.name;
    // Every connection made but not returned is closed (the losers of the
    // race are closed by their own tasks, soon after).
    EXPECT_TRUE(harlix::testing::Eventually([&] {
      // Losing tasks may still be adding to the record while this polls.
      std::lock_guard lk(fake->mu_);
      for (const auto& m : fake->made) {
        // Compared by object, not by address, since two tries can reach the same peer. After a
        // failed dial nothing counts as returned, so everything recorded must be closed.
        const bool returned = o.conn && m.get() == o.conn->get();
        // Works in both directions: a loser left open and a winner that was closed each keep the
        // condition false.
        if (m->closed.load() != !returned) return false;
      }
      return true;
    })) << c.name;
    std::lock_guard lk(fake->mu_);
    // Repeats the check one connection at a time, so that a failure names the peer concerned.
    for (const auto& m : fake->made) {
      bool returned = o.conn && m.get() == o.conn->get();
      EXPECT_EQ(m->closed.load(), !returned) << c.name << " " << m->RemoteAddr().String();
    }
  }
}

// The fake records the network name each attempt received. WithOnlySingleStack(true) selects IPv4
// and false IPv6, even against the name: "udp6" arrives as "udp4". "ip4" with a host that cannot
// be resolved reports the DNS error, because the lookup comes before the check of the network.
TEST_F(DialerTest, NetworkNamesAndResolutionErrors) {
  auto fake = std::make_shared<ScriptedDialer>(std::map<std::string, ScriptedDialer::Step>{
      {"192.0.2.1", {milliseconds(0), true}}, {"2001:db8::1", {milliseconds(0), true}}});
  struct Case {
    std::string network, address;
    std::vector<Option> extra;
    std::string want;  // network the attempt saw, or "!" and error text
  } cases[] = {
      {"tcp", "dual.test:80", {WithOnlySingleStack(true)}, "tcp4"},
      {"udp6", "dual.test:80", {WithOnlySingleStack(true)}, "udp4"},
      {"udp", "dual.test:80", {WithOnlySingleStack(false)}, "udp6"},
      {"ip4", "dual.test:80", {}, "!invalided network stack"},
      {"unix", "dual.test:80", {}, "!invalided network stack"},
      {"ip4", "nothing.invalid:80", {}, "!dns resolve failed: "},
      {"tcp", "dual.test", {}, "!" + netip::SplitHostPort("dual.test").error().Text()},
      {"tcp6", "192.0.2.1:80", {}, "!dns resolve failed: ip version error"},
  };
  for (auto& c : cases) {
    // Cleared so that back() can only be a name from this case.
    fake->networks.clear();
    c.extra.push_back(WithNetDialer(fake));
    auto o = Dial(c.network, c.address, c.extra);
    // "?" would mean a connection that did not come through the fake dialer.
    std::string got = o.conn ? (fake->networks.empty() ? "?" : fake->networks.back()) : "!" + o.conn.error().Text();
    // An expectation ending in ": " is a prefix; the rest of the text belongs to the resolver.
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(got.starts_with(c.want)) << got;
    } else {
      EXPECT_EQ(got, c.want) << c.network << " " << c.address;
    }
  }
}

// A resolver that finds nothing.
class EmptyResolver final : public resolver::Resolver {
 public:
  void ClearCache() override {}
  Task<Result<resolver::MsgPtr>> ExchangeContext(ContextPtr, resolver::MsgPtr) override {
    co_return Fail(errors::Unsupported());
  }
  bool Invalid() const override { return true; }
  // Succeeds with an empty list instead of failing. The dial thus gets past its lookup check and
  // the strategy has to deal with having no address.
  Task<Result<AddrList>> LookupIP(ContextPtr, std::string) override { co_return AddrList{}; }
  Task<Result<AddrList>> LookupIPv4(ContextPtr, std::string) override { co_return AddrList{}; }
  Task<Result<AddrList>> LookupIPv6(ContextPtr, std::string) override { co_return AddrList{}; }
  void ResetConnection() override {}
  Task<Result<std::vector<std::byte>>> ResolveECH(ContextPtr, std::string) override {
    co_return std::vector<std::byte>{};
  }
};

// The options must survive in the record, through a copy and a call by way of the base class. With
// IPv6 alone selected, a plain "tcp" dial has to arrive as "tcp6" at the IPv6 address.
TEST_F(DialerTest, DialerRecordCarriesItsOptions) {
  auto fake = std::make_shared<ScriptedDialer>(std::map<std::string, ScriptedDialer::Step>{
      {"192.0.2.1", {milliseconds(0), true}}, {"2001:db8::1", {milliseconds(0), true}}});
  Dialer d = NewDialer({WithNetDialer(fake), WithOnlySingleStack(false)});
  Dialer copy = d;
  constant::Dialer& contract = copy;
  auto c = RunTask(contract.DialContext(Context::Background(), "tcp", "dual.test:443"));
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ((*c)->RemoteAddr().String(), "2001:db8::1");
  EXPECT_EQ(fake->networks.back(), "tcp6");
}

// Runs 2 x 3 x 2 = 12 combinations: "tcp" reaches the dual-stack strategies and the other two
// names the single-stack ones, each with and without concurrency.
TEST_F(DialerTest, EmptyAnswerIsNoIPAddressInEveryStrategy) {
  auto r = std::make_shared<EmptyResolver>();
  for (bool concurrent : {false, true}) {
    settings::Engine().SetTcpConcurrent(concurrent);
    for (std::string network : {"tcp", "tcp4", "tcp6"}) {
      for (int prefer : {0, 4}) {
        std::vector<Option> opts{WithResolver(r)};
        if (prefer) opts.push_back(WithPreferIPv4());
        auto o = Dial(network, "empty.test:80", opts);
        ASSERT_FALSE(o.conn);
        // The bare text, with neither the "dns resolve failed" nor the "connect failed" prefix.
        EXPECT_EQ(o.conn.error().Text(), "no ip address") << network << concurrent << prefer;
      }
    }
  }
}

// The platform is an argument, so the Darwin forms can be checked on Linux too. On Darwin a name
// ending in 6 gives the pair 41 and 125 and the others 0 and 25, so plain "udp" is treated like
// IPv4.
TEST(BindInterfaceOption, PlatformForms) {
  struct Case {
    Platform p;
    std::string network;
    int level, name;
  } cases[] = {
      {Platform::kDarwin, "tcp6", 41, 125}, {Platform::kDarwin, "udp6", 41, 125},
      {Platform::kDarwin, "ip6", 41, 125},  {Platform::kDarwin, "tcp4", 0, 25},
      {Platform::kDarwin, "udp", 0, 25},    {Platform::kLinux, "tcp6", SOL_SOCKET, SO_BINDTODEVICE},
  };
  for (const auto& c : cases) {
    // Only level and name are compared, so the index 7 and "eth9" need not match a real interface.
    SockOpt o = BindInterfaceOption(c.p, c.network, 7, "eth9");
    EXPECT_EQ(o.level, c.level) << c.network;
    EXPECT_EQ(o.name, c.name) << c.network;
  }
  EXPECT_FALSE(RoutingMarkOption(Platform::kDarwin, 0x10));
  EXPECT_EQ(RoutingMarkOption(Platform::kLinux, 0x10)->name, SO_MARK);
}

// The reference cast throws std::bad_cast if the dial returned another kind of connection.
int NativeHandle(const net::NetConnPtr& c) { return dynamic_cast<common::socket::TcpConn&>(*c).NativeHandle(); }

// Real connects to an open and a closed loopback port. The error text shows the wrapping: "tcp"
// adds "connect failed: ", while a dial limited to one family reports the bare cause.
TEST(PlatformDial, LoopbackOutcomes) {
  // Port 0 lets the kernel choose. Nothing is accepted here; the kernel completes the handshake
  // from the listen queue, which is enough for a dial to succeed.
  auto listener = *common::socket::TcpListener::Listen(netip::AddrPort(IP("127.0.0.1"), 0));
  std::string addr = listener->Addr().String();
  // A closed port: the listener of another socket that is gone.
  auto gone = *common::socket::TcpListener::Listen(netip::AddrPort(IP("127.0.0.1"), 0));
  // Read before closing, while the listener still has its port.
  std::string refused = gone->Addr().String();
  gone->Close();
  gone.reset();
  struct Case {
    std::string address;
    std::vector<Option> opts;
    std::string want;  // "ok" or "!" and error text
    std::string network = "tcp";
  } cases[] = {
      {addr, {}, "ok"},
      {addr, {WithMPTCP(true)}, "ok"},
      // The bound-interface step sets nothing for a loopback destination.
      {addr, {WithInterface("lo")}, "ok"},
      {refused, {}, "!connect failed: connection refused"},
      {addr, {WithInterface("nope0")}, "!connect failed: interface not found"},
      // One family asked for: no dual-stack wrapping of the error.
      {addr, {}, "ok", "tcp4"},
      {refused, {}, "!connection refused", "tcp4"},
      {refused, {WithOnlySingleStack(true)}, "!connection refused"},
  };
  for (const auto& c : cases) {
    auto o = Dial(c.network, c.address, c.opts);
    EXPECT_EQ(o.conn ? "ok" : "!" + o.conn.error().Text(), c.want) << c.network << " " << c.address;
    if (!o.conn) {
      // The kind has to survive the wrapping, and "interface not found" must not pass for a
      // refusal.
      EXPECT_EQ(o.conn.error().Is(ErrorKind::kRefused), c.want.ends_with("refused"));
    }
    EXPECT_LT(o.took.count(), 1000);
    if (o.conn) (*o.conn)->Close();
  }
}

TEST(PlatformDial, RoutingMarkAndKeepAliveReachTheSocket) {
  auto listener = *common::socket::TcpListener::Listen(netip::AddrPort(IP("127.0.0.1"), 0));
  // Linux lets only privileged processes set SO_MARK, and a mark that cannot be set fails the
  // whole dial.
  auto o = Dial("tcp4", listener->Addr().String(), {WithRoutingMark(0x10)});
  ASSERT_TRUE(o.conn) << o.conn.error().Text();
  int fd = NativeHandle(*o.conn);
  // Starting from zero, a failed getsockopt shows up as a wrong value below.
  int mark = 0, ka = 0;
  socklen_t len = sizeof mark;
  ::getsockopt(fd, SOL_SOCKET, SO_MARK, &mark, &len);
  ::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &ka, &len);
  EXPECT_EQ(mark, 0x10);
  EXPECT_EQ(ka, 1);
  (*o.conn)->Close();
}

// A plain non-blocking listening socket on 127.0.0.1, to see whether a
// connection has arrived without waiting for one.
struct RawListener {
  RawListener() {
    // Non-blocking, so accept cannot hang if the connection is gone again after poll.
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_storage ss;
    socklen_t len = ToSockaddr(netip::AddrPort(IP("127.0.0.1"), 0), &ss);
    ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len);
    ::listen(fd, 8);
    sockaddr_in sin{};
    // getsockname reads the buffer size from len and overwrites it, so it is set anew for the
    // smaller structure.
    len = sizeof sin;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
    port = ntohs(sin.sin_port);
  }
  ~RawListener() { ::close(fd); }
  // An accepted descriptor, or -1 when none arrived within `wait`.
  int Accept(milliseconds wait) {
    pollfd p{fd, POLLIN, 0};
    // A timeout gives 0 and an error -1; both count as no arrival.
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return -1;
    // The caller owns the descriptor and has to close it.
    return ::accept(fd, nullptr, nullptr);
  }
  int fd;
  std::uint16_t port;
};

// Follows a Fast Open connection through its states: nothing on the wire after the dial, connected
// by the first write, and closed for good after Close.
TEST(PlatformDial, FastOpenDialsOnFirstWrite) {
  RawListener l;
  auto o = Dial("tcp", "127.0.0.1:" + std::to_string(l.port), {WithTFO(true)});
  ASSERT_TRUE(o.conn);
  net::NetConnPtr conn = *o.conn;
  // Waits 150 ms, so that a connect started by the dial itself would have time to show up.
  EXPECT_EQ(l.Accept(milliseconds(150)), -1) << "connected before the first write";
  auto& decorator = dynamic_cast<net::ConnDecorator&>(*conn);
  auto& handshake = dynamic_cast<net::HandshakeAware&>(*conn);
  EXPECT_TRUE(handshake.NeedHandshake());
  // Before the first write there is no connection underneath to hand out.
  EXPECT_FALSE(decorator.Upstream());
  std::string hello = "hello";
  auto n = RunTask(conn->Write(std::as_bytes(std::span(hello))));
  ASSERT_TRUE(n) << n.error().Text();
  // The write that opens the connection still reports the full payload, 5 bytes here.
  EXPECT_EQ(*n, hello.size());
  EXPECT_FALSE(handshake.NeedHandshake());
  EXPECT_TRUE(decorator.Upstream());
  EXPECT_TRUE(decorator.ReaderReplaceable());
  int peer = l.Accept(milliseconds(2000));
  ASSERT_GE(peer, 0);
  char buf[16] = {};
  // The accepted descriptor is blocking, so the data is awaited before the read.
  pollfd p{peer, POLLIN, 0};
  ::poll(&p, 1, 2000);
  // A failed read returns -1, which max turns into an empty string instead of a huge length.
  EXPECT_EQ(std::string(buf, std::max<ssize_t>(0, ::read(peer, buf, sizeof buf))), "hello");
  ::close(peer);
  conn->Close();
  // A write after Close must fail and not dial again.
  auto after = RunTask(conn->Write(std::as_bytes(std::span(hello))));
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().Is(errors::ClosedPipe()));
}

// With no write there is never a connection to read from, so the read has to give up by itself.
// The range of 4900 to 7000 ms brackets the five seconds, with 100 ms of slack below.
TEST(PlatformDial, FastOpenReadBeforeWriteEndsAfterFiveSeconds) {
  auto listener = *common::socket::TcpListener::Listen(netip::AddrPort(IP("127.0.0.1"), 0));
  auto o = Dial("tcp", listener->Addr().String(), {WithTFO(true)});
  ASSERT_TRUE(o.conn);
  auto start = Clock::now();
  std::array<std::byte, 4> buf;
  auto r = RunTask((*o.conn)->Read(buf));
  auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "unexpected EOF");
  EXPECT_GE(took, 4900);
  EXPECT_LT(took, 7000);
}

// "nope0" must not exist on the machine. The first row therefore succeeds only if the interface is
// skipped altogether, while the second, with a remote that is not loopback, has to fail on it.
TEST(ListenPacketTest, InterfaceRules) {
  struct Case {
    std::string address;
    netip::AddrPort remote;
    std::string iface;
    std::string want;  // bound device, or "!" and error text
  } cases[] = {
      // Towards a loopback remote no interface is used at all.
      {"127.0.0.1:0", netip::AddrPort(IP("127.0.0.1"), 53), "nope0", ""},
      {"127.0.0.1:0", netip::AddrPort(IP("192.0.2.9"), 53), "nope0", "!interface not found"},
      // The unspecified listen address is not global unicast: nothing is set.
      {"0.0.0.0:0", netip::AddrPort(IP("192.0.2.9"), 53), "lo", ""},
  };
  for (const auto& c : cases) {
    auto pc = RunTask(ListenPacket(Context::Background(), "udp", c.address, c.remote, {WithInterface(c.iface)}));
    if (!pc) {
      // An unexpected failure cannot match a row that wants "", because its text starts with "!".
      EXPECT_EQ("!" + pc.error().Text(), c.want);
      continue;
    }
    int fd = dynamic_cast<common::socket::UdpConn&>(**pc).NativeHandle();
    // Zero-filled, so a socket bound to no device reads as the empty string.
    char dev[IFNAMSIZ] = {};
    socklen_t len = sizeof dev;
    ::getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, dev, &len);
    EXPECT_EQ(std::string(dev), c.want) << c.address;
    (*pc)->Close();
  }
}

// The remote is unset and no interface is named, which leaves address reuse as the step to
// observe.
TEST(ListenPacketTest, AddressReuseReachesTheSocket) {
  auto pc =
      RunTask(ListenPacket(Context::Background(), "udp", "127.0.0.1:0", netip::AddrPort(), {WithAddrReuse(true)}));
  ASSERT_TRUE(pc) << pc.error().Text();
  int fd = dynamic_cast<common::socket::UdpConn&>(**pc).NativeHandle();
  int reuse = 0;
  socklen_t len = sizeof reuse;
  ::getsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, &len);
  EXPECT_EQ(reuse, 1);
  (*pc)->Close();
}

// Runs the control step directly on a descriptor. The step takes no options, so interface and mark
// come from the engine defaults set for each case.
TEST(ICMPControlTest, DefaultInterfaceAndMark) {
  struct Case {
    std::string default_iface;
    std::int32_t mark;
    std::string dst;
    std::string want;  // "<device>/<mark>" or "!error"
  } cases[] = {
      {"lo", 0, "192.0.2.1", "lo/0"},
      {"lo", 0, "127.0.0.1", "/0"},  // the address the step sees is loopback: nothing is set
      {"nope0", 0, "192.0.2.1", "!interface not found"},
      {"", 0x20, "192.0.2.1", "/32"},
  };
  for (const auto& c : cases) {
    settings::Engine().SetDefaultInterfaceName(c.default_iface);
    settings::Engine().SetDefaultRoutingMark(c.mark);
    // A datagram socket will do, since both options belong to the socket level; no ICMP socket has
    // to be opened.
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    Error e = ICMPControl(IP(c.dst))("ip4", c.dst + ":0", fd);
    char dev[IFNAMSIZ] = {};
    socklen_t len = sizeof dev;
    ::getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, dev, &len);
    int mark = 0;
    // The previous getsockopt stored the length of the device name here.
    len = sizeof mark;
    ::getsockopt(fd, SOL_SOCKET, SO_MARK, &mark, &len);
    ::close(fd);
    // The mark is printed in decimal, so 0x20 without a device gives "/32".
    EXPECT_EQ(e ? "!" + e.Text() : std::string(dev) + "/" + std::to_string(mark), c.want) << c.default_iface;
  }
  settings::Engine().SetDefaultInterfaceName("");
  settings::Engine().SetDefaultRoutingMark(0);
}

// Answers one fixed interface name for every destination.
struct FixedFinder final : InterfaceFinder {
  explicit FixedFinder(std::string n) : name(std::move(n)) {}
  std::string FindInterfaceName(const netip::Addr&) override { return name; }
  std::string name;
};

TEST(InterfaceFinderTest, InstalledByCompareAndSwapAndUsedWithoutDefault) {
  // An interface that does not exist makes the finder's use visible: whatever asks it fails with
  // "interface not found".
  auto first = std::make_shared<FixedFinder>("nope0");
  auto second = std::make_shared<FixedFinder>("lo");
  // The swap succeeds only if the current finder equals the first argument, here none.
  ASSERT_TRUE(CompareAndSwapInterfaceFinder(nullptr, first));
  // A second finder is refused while one is installed.
  EXPECT_FALSE(CompareAndSwapInterfaceFinder(nullptr, second));
  auto listener = *common::socket::TcpListener::Listen(netip::AddrPort(IP("127.0.0.1"), 0));
  // A dial asks the finder even for a loopback destination; the loopback exemption belongs to
  // ListenPacket.
  auto o = Dial("tcp4", listener->Addr().String(), {});
  ASSERT_FALSE(o.conn);
  EXPECT_EQ(o.conn.error().Text(), "interface not found");
  // The process default wins over the finder.
  settings::Engine().SetDefaultInterfaceName("lo");
  o = Dial("tcp4", listener->Addr().String(), {});
  EXPECT_TRUE(o.conn);
  // Cleared again, as a default name would keep the finder from being asked below.
  settings::Engine().SetDefaultInterfaceName("");
  // Packet sockets ask the finder too, with or without a remote address;
  // only a loopback remote uses no interface.
  auto unset = RunTask(ListenPacket(Context::Background(), "udp", ":0", netip::AddrPort(), {}));
  ASSERT_FALSE(unset.has_value());
  EXPECT_EQ(unset.error().Text(), "interface not found");
  auto remote = RunTask(ListenPacket(Context::Background(), "udp", ":0", netip::AddrPort(IP("192.0.2.1"), 53), {}));
  ASSERT_FALSE(remote.has_value());
  EXPECT_EQ(remote.error().Text(), "interface not found");
  auto loopback = RunTask(ListenPacket(Context::Background(), "udp", ":0", netip::AddrPort(IP("127.0.0.1"), 53), {}));
  ASSERT_TRUE(loopback.has_value()) << loopback.error().Text();
  (*loopback)->Close();
  // Removes the finder, naming it as the expected current one; left installed, it would make later
  // dials in this process fail.
  EXPECT_TRUE(CompareAndSwapInterfaceFinder(first, nullptr));
  EXPECT_EQ(ActiveInterfaceFinder(), nullptr);
}

TEST(LookupLocalAddr, PicksFamilyFromNetworkAndDestination) {
  struct Case {
    std::string network;
    std::string dst;
    std::string want;
  } cases[] = {
      {"tcp4", "", "127.0.0.1:80"},
      {"udp", "127.0.0.5", "127.0.0.1:80"},
      {"tcp6", "", "[::1]:80"},
      {"ip", "", "!addr not found"},
  };
  for (const auto& c : cases) {
    // An empty dst stands for the unset address, which is allowed here.
    auto got = LookupLocalAddrFromIfaceName("lo", c.network, c.dst.empty() ? netip::Addr() : IP(c.dst), 80);
    if (!got && got.error().Text() == "addr not found" && c.network == "tcp6") continue;  // no IPv6 on lo here
    EXPECT_EQ(got ? got->String() : "!" + got.error().Text(), c.want) << c.network;
  }
}

}  // namespace
}  // namespace harlix::component::dialer
