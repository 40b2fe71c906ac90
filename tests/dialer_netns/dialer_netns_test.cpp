// The process moves into a fresh network namespace of its own before the
// engine's threads start; a second namespace holds the servers, joined to the
// first by two veth links:
//   hha 10.200.0.1/24 fd00:200::1/64  <->  hha-p 10.200.0.2/24 fd00:200::2/64
//   hhb 10.201.0.1/24                  <->  hhb-p 10.201.0.2/24
// Every address dialled belongs to these namespaces.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/socket/tcp.h"
#include "Harlix/component/dialer/dialer.h"
#include "Harlix/component/loopback/detector.h"
#include "Harlix/component/settings/settings.h"
#include "Harlix/testing/testing.h"

namespace harlix::component::dialer {
namespace {

using harlix::testing::RunTask;
using std::chrono::milliseconds;

constexpr std::uint16_t kServerPort = 7001;
constexpr std::uint16_t kClosedPort = 7999;

std::string g_skip;  // why the namespace tests cannot run, empty when they can
std::string g_server_ns;

netip::Addr IP(std::string_view s) { return *netip::Addr::Parse(s); }

bool Shell(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// A listening dual-stack TCP socket on [::]:port inside the server namespace.
bool ListenInServerNamespace(std::uint16_t port) {
  int self = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  int server = ::open(("/var/run/netns/" + g_server_ns).c_str(), O_RDONLY | O_CLOEXEC);
  bool ok = self >= 0 && server >= 0 && ::setns(server, CLONE_NEWNET) == 0;
  if (ok) {
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int zero = 0, one = 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in6 sin6{};
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = htons(port);
    // The kernel completes handshakes from the backlog; nobody needs to accept.
    ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sin6), sizeof sin6) == 0 && ::listen(fd, 64) == 0;
    ok = ::setns(self, CLONE_NEWNET) == 0 && ok;
  }
  if (self >= 0) ::close(self);
  if (server >= 0) ::close(server);
  return ok;
}

class Namespaces : public ::testing::Environment {
 public:
  void SetUp() override {
    if (::geteuid() != 0) {
      g_skip = "needs root to make network namespaces";
      return;
    }
    if (::unshare(CLONE_NEWNET) != 0) {
      g_skip = "cannot make a network namespace (unshare failed)";
      return;
    }
    g_server_ns = "hhsrv" + std::to_string(::getpid());
    std::string ns = "ip netns exec " + g_server_ns + " ";
    const std::string steps[] = {
        "ip link set lo up",
        "ip netns add " + g_server_ns,
        "ip link add hha type veth peer name hha-p netns " + g_server_ns,
        "ip link add hhb type veth peer name hhb-p netns " + g_server_ns,
        "ip addr add 10.200.0.1/24 dev hha",
        "ip -6 addr add fd00:200::1/64 dev hha nodad",
        "ip addr add 10.201.0.1/24 dev hhb",
        "ip link set hha up",
        "ip link set hhb up",
        // Replies to a socket pinned to hha come from an address routed via hhb.
        "sysctl -w net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.hha.rp_filter=0 net.ipv4.conf.hhb.rp_filter=0",
        ns + "ip link set lo up",
        ns + "ip addr add 10.200.0.2/24 dev hha-p",
        ns + "ip -6 addr add fd00:200::2/64 dev hha-p nodad",
        ns + "ip addr add 10.201.0.2/24 dev hhb-p",
        ns + "ip link set hha-p up",
        ns + "ip link set hhb-p up",
    };
    for (const auto& s : steps) {
      if (!Shell(s)) {
        g_skip = "namespace set-up step failed: " + s;
        return;
      }
    }
    if (!ListenInServerNamespace(kServerPort)) g_skip = "cannot listen in the server namespace";
    // The engine's threads start here, inside the client namespace.
    Runtime::Default();
  }
  void TearDown() override {
    if (!g_server_ns.empty()) Shell("ip netns del " + g_server_ns);
  }
};

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Namespaces);

#define SKIP_WITHOUT_NAMESPACES() \
  if (!g_skip.empty()) GTEST_SKIP() << g_skip

struct Outcome {
  Result<net::NetConnPtr> conn;
  long ms;
};

Outcome Dial(std::string network, std::string address, std::vector<Option> opts,
             milliseconds limit = milliseconds(5000)) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), limit);
  auto start = Clock::now();
  auto r = RunTask(DialContext(ctx, std::move(network), std::move(address), std::move(opts)));
  cancel();
  return {std::move(r), static_cast<long>(std::chrono::duration_cast<milliseconds>(Clock::now() - start).count())};
}

std::string Describe(const Outcome& o, bool local) {
  if (!o.conn) return "!" + o.conn.error().Text();
  auto a = local ? (*o.conn)->LocalAddr() : (*o.conn)->RemoteAddr();
  (*o.conn)->Close();
  return a.AddrPort().addr().String();
}

TEST(DialerNamespace, RaceFallsBackAfter300msWhenIPv6IsUnanswered) {
  SKIP_WITHOUT_NAMESPACES();
  // IPv6 frames to the server go to a hardware address nobody owns: its SYNs
  // are never answered.
  ASSERT_TRUE(Shell("ip -6 neigh replace fd00:200::2 lladdr 02:00:00:00:00:99 dev hha nud permanent"));
  auto t = std::make_shared<trie::DomainTrie<resolver::HostValue>>();
  ASSERT_FALSE(t->Insert("dual.test", resolver::HostValue{false, {IP("fd00:200::2"), IP("10.200.0.2")}, ""}));
  resolver::DefaultHosts.store(std::make_shared<const resolver::Hosts>(t));
  settings::Engine().SetDisableIPv6(false);
  std::string target = "dual.test:" + std::to_string(kServerPort);
  struct Case {
    std::string name;
    std::string network;
    std::vector<Option> opts;
    std::string want;
    long min_ms, max_ms;
  } cases[] = {
      // IPv6 is preferred but silent: IPv4 connects at once and is handed out at the tick.
      {"prefer-v6", "tcp", {WithPreferIPv6()}, "10.200.0.2", 290, 900},
      // Both primary: IPv4 wins as soon as it connects.
      {"no-preference", "tcp", {}, "10.200.0.2", 0, 280},
      {"prefer-v4", "tcp", {WithPreferIPv4()}, "10.200.0.2", 0, 280},
      // IPv6 alone never answers: the caller's deadline ends the dial.
      {"v6-only", "tcp6", {}, "!context deadline exceeded", 900, 1500},
  };
  for (auto& c : cases) {
    auto o = Dial(c.network, target, c.opts, milliseconds(1000));
    EXPECT_EQ(Describe(o, false), c.want) << c.name;
    EXPECT_GE(o.ms, c.min_ms) << c.name;
    EXPECT_LT(o.ms, c.max_ms) << c.name;
  }
  Shell("ip -6 neigh del fd00:200::2 dev hha");
  resolver::DefaultHosts.store(std::make_shared<const resolver::Hosts>());
  settings::Engine().SetDisableIPv6(true);
}

TEST(DialerNamespace, BindingToNamedInterfaceSendsThroughIt) {
  SKIP_WITHOUT_NAMESPACES();
  std::string target = "10.201.0.2:" + std::to_string(kServerPort);
  struct Case {
    std::string default_iface;
    std::vector<Option> opts;
    std::string want_local;
  } cases[] = {
      {"", {}, "10.201.0.1"},                         // the route: via hhb
      {"", {WithInterface("hha")}, "10.200.0.1"},     // pinned to hha
      {"hha", {}, "10.200.0.1"},                      // the process default
      {"hha", {WithInterface("hhb")}, "10.201.0.1"},  // the option wins over the default
  };
  for (auto& c : cases) {
    settings::Engine().SetDefaultInterfaceName(c.default_iface);
    auto o = Dial("tcp", target, c.opts);
    EXPECT_EQ(Describe(o, true), c.want_local) << c.default_iface;
  }
  settings::Engine().SetDefaultInterfaceName("");

  // A loopback destination is never pinned: pinned to hha it could not be reached.
  auto local = *common::socket::TcpListener::Listen(netip::AddrPort(IP("127.0.0.1"), 0));
  auto o = Dial("tcp", local->Addr().String(), {WithInterface("hha")}, milliseconds(1000));
  EXPECT_EQ(Describe(o, true), "127.0.0.1");
}

TEST(DialerNamespace, RefusedPortAndMissingRouteFailInTime) {
  SKIP_WITHOUT_NAMESPACES();
  struct Case {
    std::string network, address, want;
  } cases[] = {
      {"tcp", "10.200.0.2:" + std::to_string(kClosedPort), "!connect failed: connection refused"},
      {"tcp4", "10.200.0.2:" + std::to_string(kClosedPort), "!connection refused"},
      // No route to 10.99.0.0/16 anywhere in this namespace.
      {"tcp", "10.99.0.1:80", "!connect failed: network is unreachable"},
      {"tcp4", "10.99.0.1:80", "!network is unreachable"},
  };
  for (const auto& c : cases) {
    auto o = Dial(c.network, c.address, {});
    EXPECT_EQ(Describe(o, false), c.want) << c.network << " " << c.address;
    EXPECT_LT(o.ms, 1000) << c.address;
  }
}

TEST(DialerNamespace, LoopbackDetectorRefusesDirectDialBackToOwnListener) {
  SKIP_WITHOUT_NAMESPACES();
  // The engine's own listener on its interface address; a direct dial to it
  // comes back in as an inbound connection.
  auto listener = *common::socket::TcpListener::Listen(netip::AddrPort(IP("10.200.0.1"), 0));
  auto detector = std::make_shared<loopback::Detector>();
  auto o = Dial("tcp", listener->Addr().String(), {});
  ASSERT_TRUE(o.conn) << o.conn.error().Text();
  net::NetConnPtr direct = detector->NewConn(*o.conn);
  auto inbound = RunTask(listener->Accept());
  ASSERT_TRUE(inbound);
  constant::Metadata m;
  m.src_ip = (*inbound)->RemoteAddr().AddrPort().addr();
  m.src_port = (*inbound)->RemoteAddr().Port();
  m.dst_ip = IP("10.200.0.1");
  m.dst_port = listener->Addr().Port();
  Error refused = detector->CheckConn(m);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused.Text(), "reject loopback connection to: " + listener->Addr().String());
  direct->Close();
  EXPECT_FALSE(detector->CheckConn(m));
  (*inbound)->Close();
}

}  // namespace
}  // namespace harlix::component::dialer
