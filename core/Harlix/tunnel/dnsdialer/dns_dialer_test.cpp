/*
 * Dials a local echo server along each kind of route and checks the reply, the lookups and whether
 * the connection is listed in the statistics. The dialer reads proxies, rules and statistics from
 * the engine's services at dial time, so the fixture puts its own in force before a test body
 * runs. Failures are compared by their full text, which also shows which step stopped the dial.
 */
#include "Harlix/tunnel/dnsdialer/dns_dialer.h"

#include <gtest/gtest.h>

#include <atomic>

#include "Harlix/constant/engine_services.h"
#include "Harlix/testing/testing.h"
#include "Harlix/tunnel/road/road_testing.h"
#include "Harlix/tunnel/statistic/manager.h"

namespace harlix::tunnel::dnsdialer {
namespace {

using harlix::testing::RunTask;
using road::testing::EchoServer;
using road::testing::IP;
using road::testing::Rule;
using road::testing::Wrap;
namespace resolver = component::resolver;
namespace outbound = adapter::outbound;

// Inner connections `statistics` lists at the moment.
int InnerTracked(const statistic::Manager& statistics) {
  int n = 0;
  for (const auto& info : statistics.GetSnapshot().connections) {
    // Only records made for the engine's own dials carry this type, so other connections do not
    // disturb the count.
    if (info.metadata && info.metadata->type == constant::Type::kINNER) ++n;
  }
  return n;
}

// Returns the error text in place of the reply, so a failed comparison with "ping" prints the
// cause.
Task<std::string> PingPong(net::NetConn& c) {
  const std::string ping = "ping";
  if (!co_await c.Write(std::as_bytes(std::span(ping)))) co_return "write failed";
  std::array<std::byte, 16> buf{};
  // Without a deadline a lost datagram would leave the test waiting forever.
  c.SetReadDeadline(Clock::now() + std::chrono::seconds(3));
  auto n = co_await c.Read(buf);
  if (!n) co_return n.error().Text();
  co_return std::string(reinterpret_cast<const char*>(buf.data()), *n);
}

class DNSDialerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Cleared before and after each test so that no global tunnel state passes from one to the
    // next.
    road::testing::ResetTunnel();
    auto table = road::testing::Builtins();
    table["VIA"] = Wrap(outbound::NewDirectWithOption("VIA", {}));
    // UDP is not switched on in these options, so datagrams are refused while streams still work;
    // the tests use both.
    outbound::BaseOption no_udp;
    no_udp.name = "NOUDP";
    no_udp.type = constant::AdapterType::kDirect;
    table["NOUDP"] = Wrap(std::make_shared<outbound::Direct>(no_udp));
    state_->UpdateProxies(table);
    // Only the loopback address leads to VIA and the rest is rejected, so a "RULES" dial by name
    // succeeds only if the name was resolved before matching.
    state_->UpdateRules({Rule("IP-CIDR", "127.0.0.1/32", "VIA"), Rule("MATCH", "", "REJECT")}, {}, {});
  }
  void TearDown() override { road::testing::ResetTunnel(); }

  // Knows "upstream.test" = 127.0.0.1; other names and IPv6 answer nothing.
  std::shared_ptr<road::testing::OneNameResolver> r_ =
      std::make_shared<road::testing::OneNameResolver>("upstream.test", IP("127.0.0.1"), true, false);
  EchoServer echo_;
  // The statistics the dialer's tracked connections join and the tunnel
  // state it routes by, in force as the engine's while the test runs.
  statistic::ManagerPtr statistics_ = statistic::NewProcessManager();
  StatePtr state_ = std::make_shared<State>();
  // Declared after the statistics and the state it uses: members are destroyed in reverse order,
  // so the override ends before they go.
  constant::ServicesOverride services_{[this](constant::EngineServices& s) {
    s.statistics = statistics_;
    RouteWith(s, state_);
  }};
};

TEST_F(DNSDialerTest, ReachesTheUpstreamDirectlyThroughAnOutboundOrByTheRules) {
  const struct {
    const char* proxy_name;
    const char* network;
    bool tracked;  // through an outbound: listed with the inner type
    int lookups;   // by the dialer itself, or by the engine's dialer with r
  } cases[] = {
      {"", "udp", false, 1},     {"", "tcp", false, 1},     {"lo", "tcp", false, 1},
      {"lo", "udp", false, 1},   {"VIA", "tcp", true, 1},   {"VIA", "udp", true, 1},
      {"RULES", "tcp", true, 1}, {"RULES", "udp", true, 1}, {"NOUDP", "tcp", true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.proxy_name) + " " + c.network);
    // The resolver is shared by all rows, so its count starts again for each.
    r_->lookups = 0;
    auto d = NewDNSDialer(r_, nullptr, c.proxy_name);
    const bool udp = std::string(c.network) == "udp";
    const auto port = udp ? echo_.UdpAddr().port() : echo_.TcpAddr().port();
    auto conn = RunTask(d->DialContext(Context::Background(), c.network, "upstream.test:" + std::to_string(port)));
    ASSERT_TRUE(conn) << conn.error().Text();
    EXPECT_EQ(RunTask(PingPong(**conn)), "ping");
    // An absolute count works because each row closes its connection before the next one dials.
    EXPECT_EQ(InnerTracked(*statistics_), c.tracked ? 1 : 0);
    // A lower bound only: a dial may ask the resolver more than once.
    EXPECT_GE(r_->lookups.load(), c.lookups);
    (*conn)->Close();
  }
}

TEST_F(DNSDialerTest, FailsWithTheTextsOfItsErrors) {
  // Each row stops at a different point. NOUDP resolves the name and is then refused by the
  // outbound, the unknown names fail in the lookup, under "RULES" before any rule is tried, and
  // "no-port" fails while the address is parsed.
  const struct {
    const char* proxy_name;
    const char* network;
    const char* address;
    const char* want;
  } cases[] = {
      {"NOUDP", "udp", "upstream.test:53", "proxy adapter [NOUDP] UDP is not supported"},
      {"", "udp", "nope.test:53", "couldn't find ip: nope.test"},
      {"RULES", "tcp", "nope.test:53", "couldn't find ip: nope.test"},
      {"", "tcp", "no-port", "address no-port: missing port in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto d = NewDNSDialer(r_, nullptr, c.proxy_name);
    auto conn = RunTask(d->DialContext(Context::Background(), c.network, c.address));
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().Text(), c.want);
  }
  // ListenPacket goes through the same UDP check as DialContext, so the text is identical; the
  // numeric address needs no lookup.
  auto pc = RunTask(NewDNSDialer(r_, nullptr, "NOUDP")->ListenPacket(Context::Background(), "udp", "127.0.0.1:53"));
  ASSERT_FALSE(pc);
  EXPECT_EQ(pc.error().Text(), "proxy adapter [NOUDP] UDP is not supported");
}

TEST_F(DNSDialerTest, DatagramSocketsReachTheUpstream) {
  struct Case {
    const char* name;
    DNSDialerPtr dialer;
    int tracked;  // connections listed through an outbound
  };
  // The first row names NOUDP, which would refuse datagrams, so its success proves that the fixed
  // outbound was used.
  const Case cases[] = {
      {"a fixed outbound wins over the name", NewDNSDialer(r_, outbound::NewDirectWithOption("FIXED", {}), "NOUDP"), 1},
      {"directly, on a socket bound to any address", NewDNSDialer(r_, nullptr, ""), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Compared as a difference, so connections listed before this row do not matter.
    const int before = InnerTracked(*statistics_);
    auto pc = RunTask(c.dialer->ListenPacket(Context::Background(), "udp",
                                             "upstream.test:" + std::to_string(echo_.UdpAddr().port())));
    ASSERT_TRUE(pc) << pc.error().Text();
    EXPECT_EQ(InnerTracked(*statistics_) - before, c.tracked);
    const std::string ping = "ping";
    // The socket has no fixed peer, so each write names its destination.
    const net::SocketAddr to("udp", echo_.UdpAddr());
    ASSERT_TRUE(RunTask((*pc)->WriteTo(std::as_bytes(std::span(ping)), to)));
    std::array<std::byte, 16> buf{};
    (*pc)->SetReadDeadline(Clock::now() + std::chrono::seconds(3));
    auto got = RunTask((*pc)->ReadFrom(buf));
    ASSERT_TRUE(got) << got.error().Text();
    // The size covers the payload alone: "ping" is 4 bytes.
    EXPECT_EQ(got->first, 4u);
    (*pc)->Close();
  }
}

}  // namespace
}  // namespace harlix::tunnel::dnsdialer
