// The TUN inbound end to end, for each of its stacks: curl by name, dig to
// any address, a UDP echo, a TCP stream and ping, all from the client
// namespace into the TUN (auto-route) and through the real tunnel out of the
// veth to the router namespace; routes and rules gone after close.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "Harlix/common/runtime/time_source.h"
#include "Harlix/component/dialer/options.h"
#include "Harlix/component/fakeip/pool.h"
#include "Harlix/component/resolver/resolver.h"
#include "Harlix/component/settings/settings.h"
#include "Harlix/component/tun/netlink.h"
#include "Harlix/dns/enhancer.h"
#include "Harlix/dns/middleware.h"
#include "Harlix/dns/resolver.h"
#include "Harlix/listener/listener.h"
#include "Harlix/listener/sing_tun/tun.h"
#include "Harlix/log/level.h"
#include "Harlix/tunnel/road/road_testing.h"
#include "Harlix/tunnel/road/tunnel.h"
#include "Harlix/tunnel/state.h"
#include "tests/tun_netns/router.h"
#include "tests/tunnel_e2e/child.h"
#include "tests/tunnel_e2e/trackers.h"

namespace harlix::e2e {
namespace {

using namespace std::chrono_literals;
namespace sing_tun = listener::sing_tun;
namespace netlink = component::tun::netlink;
namespace resolver = component::resolver;

#define SKIP_WITHOUT_NAMESPACES() \
  if (!NamespaceSkipReason().empty()) GTEST_SKIP() << NamespaceSkipReason()

netip::Prefix P(std::string_view s) { return *netip::Prefix::Parse(s); }

listener::config::Tun Settings(constant::TUNStack stack) {
  listener::config::Tun t;
  t.Enable = true;
  t.Stack = stack;
  t.DNSHijack = {"0.0.0.0:53"};
  t.AutoRoute = true;
  t.AutoDetectInterface = true;
  t.Inet4Address = {P("198.18.0.1/30")};
  return t;
}

struct ExecResult {
  int exit = -1;
  std::string out;
};

ExecResult Exec(const std::vector<std::string>& argv, std::chrono::seconds limit = 20s) {
  static int n = 0;
  const std::filesystem::path dir = RouterDir();
  const std::string tag = "run" + std::to_string(++n);
  auto child = Child::Start(argv, dir, dir / (tag + ".out"), dir / (tag + ".err"));
  if (!child) return {};
  ExecResult r;
  r.exit = child->Wait(limit);
  r.out = ReadFile(dir / (tag + ".out"));
  return r;
}

// The engine: DIRECT for everything, its DNS through dnsmasq in the router.
class Engine : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_NAMESPACES();
    component::settings::Engine().SetLevel(log::LogLevel::kWarning);
    tunnel::road::testing::ResetTunnel();
    tunnel::road::DefaultState().UpdateRules({tunnel::road::testing::Rule("MATCH", "", "DIRECT")}, {}, {});
    resolvers_ = dns::NewResolver(dns::Config{.Main = {dns::NameServer{.Addr = std::string(kRouterIp) + ":53"}}});
    resolver::DefaultResolver.store(resolvers_);
    resolver::DirectHostResolver.store(resolvers_->GeneralResolver);
    UseEnhancer(dns::NewEnhancer(false, constant::DNSMode::kNormal, nullptr, nullptr, nullptr, false));
  }
  void UseEnhancer(dns::ResolverEnhancerPtr enhancer) {
    enhancer_ = std::move(enhancer);
    resolver::DefaultHostMapper.store(enhancer_);
    resolver::DefaultService.store(dns::NewService(resolvers_->GeneralResolver, *enhancer_));
  }
  void TearDown() override {
    if (tun_) tun_->Close();
    tun_.reset();
    resolver::DefaultResolver.store(nullptr);
    resolver::DirectHostResolver.store(nullptr);
    resolver::DefaultHostMapper.store(nullptr);
    resolver::DefaultService.store(nullptr);
    tunnel::road::testing::ResetTunnel();
  }
  void Open(const listener::config::Tun& settings) {
    auto l = sing_tun::Listener::New(tunnel::road::Default(), {}, settings);
    ASSERT_TRUE(l.has_value()) << l.error().Text();
    tun_ = std::move(*l);
  }

  std::shared_ptr<dns::Resolvers> resolvers_;
  dns::ResolverEnhancerPtr enhancer_;
  std::unique_ptr<sing_tun::Listener> tun_;
};

class TunStack : public Engine, public ::testing::WithParamInterface<constant::TUNStack> {
 protected:
  void SetUp() override {
    Engine::SetUp();
    if (IsSkipped()) return;
    Open(Settings(GetParam()));
  }
};

INSTANTIATE_TEST_SUITE_P(Stacks, TunStack,
                         ::testing::Values(constant::TUNStack::kSystem, constant::TUNStack::kMixed,
                                           constant::TUNStack::kGvisor),
                         [](const auto& info) { return info.param.String(); });

// curl resolves through the system's resolver file, which names an address
// nobody serves: only the hijack answers it. nginx answers with the address
// it saw the connection come from: the veth's, so the engine's own DIRECT
// connection did not go back into the TUN.
TEST_P(TunStack, CurlByNameReachesNginxThroughTheTunnel) {
  TrackerLog trackers;
  const std::filesystem::path resolv = std::filesystem::path(RouterDir()) / "resolv.conf";
  std::ofstream(resolv) << "nameserver 10.203.0.53\n";
  ExecResult r = Exec({"/usr/bin/unshare", "-m", "/bin/sh", "-c",
                       "mount --bind " + resolv.string() +
                           " /etc/resolv.conf && exec curl -sS --noproxy '*' --max-time 10 http://nginx.test/"});
  EXPECT_EQ(r.exit, 0);
  EXPECT_EQ(r.out, std::string(kClientIp) + "\n");
  auto t = trackers.Find(
      [](const tunnel::statistic::TrackerInfo& info) {
        return info.metadata && info.metadata->dst_port == 80 && info.metadata->network == constant::NetWork::kTCP;
      },
      5s);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Info().metadata->type, constant::Type::kTUN);
  EXPECT_EQ(t->Info().metadata->in_name, "DEFAULT-TUN");
  EXPECT_EQ(t->Info().metadata->dst_ip.String(), kRouterIp);
}

TEST_P(TunStack, DnsToAnyAddressIsAnsweredByTheEngine) {
  for (const char* transport : {"+notcp", "+tcp"}) {
    ExecResult r =
        Exec({"/usr/bin/dig", "@10.203.0.77", transport, "+short", "+time=3", "+tries=1", "nginx.test", "A"});
    EXPECT_EQ(r.exit, 0) << transport;
    EXPECT_EQ(r.out, std::string(kRouterIp) + "\n") << transport;
  }
}

// A socket connected to the router; reads give up after `limit` (long
// enough for a loaded machine to recover lost segments by retransmission).
int Connect(int type, std::uint16_t port, time_t limit = 5) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, kRouterIp, &sa.sin_addr);
  timeval tv{limit, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST_P(TunStack, UdpEchoRoundTrips) {
  const int fd = Connect(SOCK_DGRAM, kUdpEchoPort, 2);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < 3; ++i) {
    const std::string msg = "datagram " + std::to_string(i);
    // UDP may drop a datagram on a loaded machine: sent again, as a DNS
    // client would, and a late echo of an earlier one is passed over.
    std::string got;
    for (int attempt = 0; attempt < 4 && got != msg; ++attempt) {
      ASSERT_EQ(::send(fd, msg.data(), msg.size(), 0), static_cast<ssize_t>(msg.size()));
      for (;;) {
        char buf[64] = {};
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        got.assign(buf, n > 0 ? n : 0);
        if (n <= 0 || got == msg) break;
      }
    }
    EXPECT_EQ(got, msg);
  }
  ::close(fd);
  // The tunnel still holds the flow's reply path; closing the TUN removes
  // the device all the same.
  const std::string name = tun_->tunName;
  ASSERT_NE(::if_nametoindex(name.c_str()), 0u);
  tun_->Close();
  EXPECT_EQ(::if_nametoindex(name.c_str()), 0u);
}

// Calls `each` with every packet on the device `name` while `run` runs (on
// a thread of its own): whether the kernel sent it to the device, its bytes
// as read and its true length, read off a packet socket. False when the
// socket could not be opened.
bool WatchDevice(const std::string& name, const std::function<void()>& run,
                 const std::function<void(bool to_device, std::span<const char> bytes, size_t length)>& each) {
  const int fd = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ALL));
  if (fd < 0) return false;
  sockaddr_ll at{};
  at.sll_family = AF_PACKET;
  at.sll_protocol = htons(ETH_P_ALL);
  at.sll_ifindex = static_cast<int>(::if_nametoindex(name.c_str()));
  if (at.sll_ifindex == 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof(at)) != 0) {
    ::close(fd);
    return false;
  }
  std::atomic<bool> done{false};
  std::thread reader([&] {
    std::vector<char> buf(1 << 16);
    while (!done.load()) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      sockaddr_ll from{};
      socklen_t len = sizeof(from);
      const ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      const size_t length = static_cast<size_t>(n);
      each(from.sll_pkttype == PACKET_OUTGOING, std::span(buf).first(std::min(length, buf.size())), length);
    }
  });
  run();
  done = true;
  reader.join();
  ::close(fd);
  return true;
}

// The packets the engine writes into the device `name` while `run` runs
// (raw IP).
std::vector<std::string> PacketsFromEngine(const std::string& name, const std::function<void()>& run) {
  std::mutex mu;
  std::vector<std::string> out;
  WatchDevice(name, run, [&](bool to_device, std::span<const char> bytes, size_t) {
    if (to_device) return;
    std::lock_guard lk(mu);
    out.emplace_back(bytes.begin(), bytes.end());
  });
  return out;
}

// tshark's verdict on the UDP checksum of each UDP packet of `packets` (raw
// IP), in order: "1" is good, "0" bad.
std::vector<std::string> TsharkUdpChecksums(const std::vector<std::string>& packets) {
  const std::filesystem::path file = std::filesystem::path(RouterDir()) / "engine_udp.pcap";
  {
    std::ofstream f(file, std::ios::binary);
    auto put32 = [&](std::uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
    auto put16 = [&](std::uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
    put32(0xa1b2c3d4), put16(2), put16(4), put32(0), put32(0), put32(65535), put32(101);  // raw IP
    for (const auto& p : packets) {
      put32(0), put32(0), put32(static_cast<std::uint32_t>(p.size())), put32(static_cast<std::uint32_t>(p.size()));
      f.write(p.data(), static_cast<std::streamsize>(p.size()));
    }
  }
  const ExecResult r = Exec({"/usr/bin/tshark", "-r", file.string(), "-o", "udp.check_checksum:TRUE", "-Y", "udp", "-T",
                             "fields", "-e", "udp.checksum.status"});
  std::vector<std::string> verdicts;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) verdicts.push_back(line);
  return verdicts;
}

// The datagrams the engine writes back to a client (the echo's replies and
// the hijacked DNS answer) carry UDP checksums that tshark finds right: a
// host that forwards them, rather than taking them itself, does not check
// them, so a wrong one would reach a LAN client unnoticed.
TEST_P(TunStack, UdpRepliesCarryChecksumsTsharkAccepts) {
  const auto packets = PacketsFromEngine(tun_->Config().Device, [] {
    const int fd = Connect(SOCK_DGRAM, kUdpEchoPort, 2);
    ASSERT_GE(fd, 0);
    for (const std::string& msg : {std::string("a"), std::string("odd length"), std::string(1200, 'x')}) {
      ASSERT_EQ(::send(fd, msg.data(), msg.size(), 0), static_cast<ssize_t>(msg.size()));
      char buf[2048];
      EXPECT_EQ(::recv(fd, buf, sizeof buf, 0), static_cast<ssize_t>(msg.size()));
    }
    ::close(fd);
    EXPECT_EQ(Exec({"/usr/bin/dig", "@10.203.0.77", "+short", "+time=3", "+tries=1", "nginx.test", "A"}).out,
              std::string(kRouterIp) + "\n");
  });
  const auto verdicts = TsharkUdpChecksums(packets);
  EXPECT_GE(verdicts.size(), 4u);
  for (const auto& v : verdicts) EXPECT_EQ(v, "1");
}

// An unconnected UDP socket of the client.
int UdpSocket() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

struct Datagram {
  std::string payload;
  std::string from;  // "address:port"
};

// The next datagram `fd` receives; empty when none came within its limit.
Datagram Receive(int fd) {
  char buf[256];
  sockaddr_in from{};
  socklen_t len = sizeof from;
  const ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
  if (n < 0) return {};
  char ip[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
  return {std::string(buf, static_cast<size_t>(n)), std::string(ip) + ":" + std::to_string(ntohs(from.sin_port))};
}

std::string RouterAddr(std::uint16_t port) { return std::string(kRouterIp) + ":" + std::to_string(port); }

// Asks the router's UDP server at `port` which address and port it sees the
// client's datagrams come from; the first datagram that arrives after.
Datagram AskOnce(int fd, std::uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, kRouterIp, &to.sin_addr);
  if (::sendto(fd, "who", 3, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) != 3) return {};
  return Receive(fd);
}

// The same, asked again if the answer is lost: the address the server saw,
// as "address:port".
std::string WhoAmI(int fd, std::uint16_t port) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    Datagram d = AskOnce(fd, port);
    if (d.from != RouterAddr(port)) continue;
    std::replace(d.payload.begin(), d.payload.end(), ' ', ':');
    return d.payload;
  }
  return {};
}

// Sends `message` from the router's port `from_port` to `to` ("address:port").
bool SendFromRouter(std::uint16_t from_port, const std::string& to, const std::string& message) {
  return RouterShell("echo -n " + message + " | socat - UDP4-SENDTO:" + to + ",bind=" + kRouterIp + ":" +
                     std::to_string(from_port) + ",so-reuseport");
}

class UdpFlow : public Engine, public ::testing::WithParamInterface<constant::TUNStack> {};

INSTANTIATE_TEST_SUITE_P(Stacks, UdpFlow,
                         ::testing::Values(constant::TUNStack::kSystem, constant::TUNStack::kMixed,
                                           constant::TUNStack::kGvisor),
                         [](const auto& info) { return info.param.String(); });

// A UDP flow through the TUN lives `udp-timeout` without traffic, not the
// engine's own UDP timeout (60 s): the server's late datagram reaches the
// client only while the flow lives. Time is the engine's simulated clock.
TEST_P(UdpFlow, LivesAsLongAsTheUdpTimeout) {
  struct Case {
    const char* name;
    std::uint32_t timeout;
    std::chrono::seconds idle;
    bool lives;
  };
  for (const Case& c :
       {Case{"3 s timeout, 8 s idle", 3, 8s, false}, Case{"120 s timeout, 75 s idle", 120, 75s, true}}) {
    SCOPED_TRACE(c.name);
    SimulatedClock clock;
    TrackerLog trackers;
    auto s = Settings(GetParam());
    s.UDPTimeout = c.timeout;
    Open(s);
    const int fd = UdpSocket();
    const std::string seen = WhoAmI(fd, kUdpWhoPort);
    ASSERT_FALSE(seen.empty());
    auto flow = trackers.Find(
        [](const tunnel::statistic::TrackerInfo& info) {
          return info.metadata && info.metadata->dst_port == kUdpWhoPort;
        },
        5s);
    ASSERT_TRUE(flow);
    if (c.lives) {
      clock.Advance(c.idle);
    } else {
      // The flow's idle deadline is set again once its answer has gone out,
      // which may be a moment after the client read the answer: the clock
      // moves a second at a time, so a deadline set late still falls within
      // the idle time.
      bool left = false;
      for (auto advanced = 0s; advanced < c.idle && !left; advanced += 1s) {
        clock.Advance(1s);
        left = WaitLeft(*flow, 200ms);
      }
      ASSERT_TRUE(left || WaitLeft(*flow, 5s));
    }
    ASSERT_TRUE(SendFromRouter(kUdpWhoPort, seen, "late"));
    if (c.lives) {
      EXPECT_EQ(Receive(fd).payload, "late");
    } else {
      // Had the late datagram come through, it would be read before the
      // answer to a new question (asked again if the answer is lost on a
      // loaded machine: every datagram read must be an answer).
      Datagram next;
      for (int attempt = 0; attempt < 4 && next.from != RouterAddr(kUdpWhoPort); ++attempt) {
        next = AskOnce(fd, kUdpWhoPort);
        EXPECT_NE(next.payload, "late");
      }
      EXPECT_EQ(next.from, RouterAddr(kUdpWhoPort));
    }
    ::close(fd);
    tun_->Close();
    tun_.reset();
  }
}

// With `endpoint-independent-nat` a client port keeps one mapping for every
// destination (both servers see the same address and port) and takes
// datagrams from any sender; without it each destination gets a mapping of
// its own, which takes datagrams from that destination only.
TEST_P(UdpFlow, EndpointIndependentNatSharesTheMappingAndTakesAnySender) {
  constexpr std::uint16_t kStrangerPort = 7012;
  for (bool independent : {false, true}) {
    SCOPED_TRACE(independent ? "endpoint-independent" : "endpoint-dependent");
    auto s = Settings(GetParam());
    s.EndpointIndependentNat = independent;
    Open(s);
    const int fd = UdpSocket();
    const std::string first = WhoAmI(fd, kUdpWhoPort), second = WhoAmI(fd, kUdpOtherWhoPort);
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    EXPECT_EQ(first == second, independent) << first << " " << second;
    ASSERT_TRUE(SendFromRouter(kStrangerPort, first, "stranger"));
    if (independent) {
      const Datagram d = Receive(fd);
      EXPECT_EQ(d.payload, "stranger");
      EXPECT_EQ(d.from, RouterAddr(kStrangerPort));
    } else {
      // The stranger's datagram, had it come through, would be read before
      // this answer.
      Datagram next = AskOnce(fd, kUdpWhoPort);
      std::replace(next.payload.begin(), next.payload.end(), ' ', ':');
      EXPECT_EQ(next.payload, first);
      EXPECT_EQ(next.from, RouterAddr(kUdpWhoPort));
    }
    ::close(fd);
    tun_->Close();
    tun_.reset();
  }
}

// Which TCP a captured connection ends in shows in the options its peer
// agreed to: the kernel behind the System and Mixed stacks keeps
// timestamps, the user-space TCP of gVisor has none.
TEST_P(TunStack, TcpEndsInTheStackTheSettingNames) {
  const int fd = Connect(SOCK_STREAM, kTcpEchoPort);
  ASSERT_GE(fd, 0);
  tcp_info info{};
  socklen_t len = sizeof info;
  ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len), 0);
  ::close(fd);
  EXPECT_EQ((info.tcpi_options & TCPI_OPT_TIMESTAMPS) != 0, GetParam() != constant::TUNStack::kGvisor);
}

// `size` bytes that repeat only after a long stretch.
std::string Pattern(size_t size, std::uint32_t factor, int shift) {
  std::string data(size, '\0');
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * factor) >> shift);
  return data;
}

// Sends `data` through the echo connection `fd` (then half-closes it) while
// reading back everything until the echo ends.
std::string EchoThrough(int fd, const std::string& data) {
  std::thread writer([&] {
    size_t sent = 0;
    while (sent < data.size()) {
      const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
  });
  std::string got;
  got.reserve(data.size());
  char buf[1 << 16];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
  writer.join();
  return got;
}

// Eight megabytes both ways through one connection: every segment is
// rewritten twice on its way (System and Mixed), so a checksum or
// translation fault shows as a stall or corruption.
TEST_P(TunStack, TcpStreamCarriesMegabytesIntact) {
  const int fd = Connect(SOCK_STREAM, kTcpEchoPort, 20);
  ASSERT_GE(fd, 0);
  constexpr size_t kSize = 8u << 20;
  const std::string data = Pattern(kSize, 2654435761u, 13);
  const std::string got = EchoThrough(fd, data);
  // Segments fill the device's MTU both ways, whichever TCP the stack ends
  // the connection in (lwIP's own segment size is 1460 bytes).
  tcp_info info{};
  socklen_t len = sizeof info;
  ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len), 0);
  EXPECT_GT(info.tcpi_snd_mss, 1460u);
  EXPECT_GT(info.tcpi_rcv_mss, 1460u);
  ::close(fd);
  EXPECT_EQ(got.size(), kSize);
  EXPECT_TRUE(got == data);
}

// Connections that end in the user-space stack cannot go on without the
// device: closing the TUN ends them, and with them their outbound side.
TEST_F(Engine, ClosingTheTunEndsItsUserSpaceConnections) {
  TrackerLog trackers;
  Open(Settings(constant::TUNStack::kGvisor));
  const int fd = Connect(SOCK_STREAM, kTcpEchoPort);
  ASSERT_GE(fd, 0);
  auto t = trackers.Find(
      [](const tunnel::statistic::TrackerInfo& info) {
        return info.metadata && info.metadata->dst_port == kTcpEchoPort;
      },
      5s);
  ASSERT_TRUE(t);
  tun_->Close();
  EXPECT_TRUE(WaitLeft(*t, 5s));
  ::close(fd);
}

// With segmentation offload the device hands over whole 64 KiB segments
// whose checksums are partial; they must come through intact too, into the
// kernel's TCP and into the user-space one (which checks checksums). The
// device takes offload wherever the kernel offers it, with or without the
// `gso` switch: the client's segments reach it larger than its MTU.
struct OffloadCase {
  constant::TUNStack stack;
  bool gso;
};

class Offload : public Engine, public ::testing::WithParamInterface<OffloadCase> {};

INSTANTIATE_TEST_SUITE_P(
    Stacks, Offload,
    ::testing::Values(OffloadCase{constant::TUNStack::kSystem, true}, OffloadCase{constant::TUNStack::kGvisor, true},
                      OffloadCase{constant::TUNStack::kSystem, false}, OffloadCase{constant::TUNStack::kMixed, false}),
    [](const auto& info) { return info.param.stack.String() + (info.param.gso ? "WithSwitch" : "ByDefault"); });

// The largest packet the kernel hands to the device `name` while `run`
// runs, read off a packet socket with its true length: an offloaded segment
// is handed over whole, larger than the device's MTU. (An average over the
// device's counters would also count the acknowledgements of the returning
// stream, whose number depends on how the far side happens to write.)
size_t LargestPacketToDevice(const std::string& name, const std::function<void()>& run) {
  std::atomic<size_t> largest{0};
  WatchDevice(name, run, [&](bool to_device, std::span<const char>, size_t length) {
    if (to_device && length > largest.load()) largest = length;
  });
  return largest.load();
}

TEST_P(Offload, OffloadedSegmentsCarryMegabytesIntact) {
  auto s = Settings(GetParam().stack);
  s.GSO = GetParam().gso;
  Open(s);
  const std::string device = tun_->Config().Device;
  const int fd = Connect(SOCK_STREAM, kTcpEchoPort, 20);
  ASSERT_GE(fd, 0);
  constexpr size_t kSize = 16u << 20;
  const std::string data = Pattern(kSize, 40503u, 7);
  std::string got;
  const size_t largest = LargestPacketToDevice(device, [&] { got = EchoThrough(fd, data); });
  ::close(fd);
  EXPECT_EQ(got.size(), kSize);
  EXPECT_TRUE(got == data);
  // Larger than one MTU (9000) only when the stream crossed the device in
  // offloaded segments.
  EXPECT_GT(largest, 9000u);
  // UDP and DNS still work beside the offloaded TCP.
  ExecResult r = Exec({"/usr/bin/dig", "@10.203.0.77", "+short", "+time=3", "+tries=1", "nginx.test", "A"});
  EXPECT_EQ(r.out, std::string(kRouterIp) + "\n");
}

// Time on a CPU (ns) of each of this process's device readers, by name.
std::map<std::string, std::uint64_t> ReaderTimes() {
  std::map<std::string, std::uint64_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    const std::string name = ReadFile(e.path() / "comm");
    if (!name.starts_with("tun-read-")) continue;
    std::uint64_t ns = 0;
    std::ifstream(e.path() / "schedstat") >> ns;
    out[name] = ns;
  }
  return out;
}

// The device has a queue and a reader per worker, and each connection stays
// with the reader the kernel first gave it: many streams at once keep more
// than one reader busy (were every translated segment written back through
// one queue, the kernel would steer every connection to its reader).
TEST_F(Engine, ConnectionsSpreadOverTheDeviceReaders) {
  Open(Settings(constant::TUNStack::kSystem));
  std::this_thread::sleep_for(100ms);  // the readers have named themselves
  auto before = ReaderTimes();
  ASSERT_GE(before.size(), 2u);
  constexpr int kStreams = 16;
  const std::string data(2u << 20, 'x');
  std::vector<std::thread> streams;
  std::atomic<int> intact = 0;
  for (int i = 0; i < kStreams; ++i) {
    streams.emplace_back([&] {
      const int fd = Connect(SOCK_STREAM, kTcpEchoPort, 20);
      if (fd < 0) return;
      if (EchoThrough(fd, data) == data) ++intact;
      ::close(fd);
    });
  }
  for (auto& t : streams) t.join();
  EXPECT_EQ(intact.load(), kStreams);
  std::uint64_t total = 0, busiest = 0;
  for (const auto& [name, ns] : ReaderTimes()) {
    total += ns - before[name];
    busiest = std::max(busiest, ns - before[name]);
  }
  EXPECT_LT(static_cast<double>(busiest), 0.9 * static_cast<double>(total));
}

// Echoes to a real address are forwarded over a direct ICMP socket: the
// router answers, an address nobody has does not. The pinging program (root: a raw socket, which sees every echo reply
// that reaches the host) counts each answer once, not the forwarded echo's own reply on the veth as well.
TEST_P(TunStack, PingIsForwardedToTheRealDestination) {
  const ExecResult r = Exec({"/usr/bin/ping", "-n", "-c", "3", "-i", "0.2", "-W", "2", kRouterIp});
  EXPECT_EQ(r.exit, 0);
  EXPECT_EQ(r.out.find("DUP!"), std::string::npos) << r.out;
  EXPECT_NE(Exec({"/usr/bin/ping", "-n", "-c", "1", "-W", "2", "10.203.0.99"}).exit, 0);
}

TEST_F(Engine, DisabledIcmpForwardingAnswersEveryEchoInTheStack) {
  auto s = Settings(constant::TUNStack::kSystem);
  s.DisableICMPForwarding = true;
  Open(s);
  EXPECT_EQ(Exec({"/usr/bin/ping", "-n", "-c", "2", "-W", "2", "10.203.0.99"}).exit, 0);
}

TEST_F(Engine, EchoToAFakeIpIsAnsweredByTheStack) {
  auto pool = component::fakeip::New(P("198.18.0.0/16"), 1000);
  ASSERT_TRUE(pool.has_value());
  UseEnhancer(dns::NewEnhancer(false, constant::DNSMode::kFakeIP, *pool, nullptr, nullptr, false));
  Open(Settings(constant::TUNStack::kSystem));
  EXPECT_EQ(Exec({"/usr/bin/ping", "-n", "-c", "2", "-W", "2", "198.18.9.9"}).exit, 0);
  EXPECT_NE(Exec({"/usr/bin/ping", "-n", "-c", "1", "-W", "2", "10.203.0.99"}).exit, 0);
}

struct RouteState {
  std::vector<std::uint32_t> rules4, rules6;
  std::vector<netip::Prefix> table4, table6;
  friend bool operator==(const RouteState&, const RouteState&) = default;
};

RouteState ReadRouteState() {
  return RouteState{*netlink::ListRulePriorities(4), *netlink::ListRulePriorities(6), *netlink::ListRoutes(4, 2022),
                    *netlink::ListRoutes(6, 2022)};
}

// What a run that crashed leaves (rules at the TUN's priorities, routes in
// its table) is removed at the next start; closing restores the rules and
// routes exactly as they were before.
TEST_F(Engine, AutoRouteInstallsAndRemovesRoutesCleanly) {
  const RouteState before = ReadRouteState();
  ASSERT_TRUE(Shell("ip rule add pref 9001 lookup 2022"));
  ASSERT_TRUE(Shell("ip route add 192.0.2.0/24 dev lo table 2022"));
  auto s = Settings(constant::TUNStack::kSystem);
  s.RouteExcludeAddress = {P("10.203.0.200/32")};
  Open(s);
  const RouteState running = ReadRouteState();
  EXPECT_EQ(std::count(running.rules4.begin(), running.rules4.end(), 9001u), 1);
  EXPECT_EQ(running.table4, (std::vector<netip::Prefix>{P("0.0.0.0/0"), P("10.203.0.200/32")}));
  EXPECT_EQ(running.table6, std::vector<netip::Prefix>{});  // no IPv6 address, no IPv6 routes
  tun_->Close();
  tun_.reset();
  EXPECT_EQ(ReadRouteState(), before);
}

// The device has no IPv6 address, so IPv6 has no rule into it: without
// strict-route it leaves around the device through the main table (nginx
// answers over the veth); with it, that family is unreachable. IPv4 still
// goes through the tunnel either way, and the rules go with the device.
TEST_F(Engine, StrictRouteKeepsAFamilyWithoutAddressFromLeavingAroundTheTun) {
  const RouteState before = ReadRouteState();
  for (bool strict : {false, true}) {
    SCOPED_TRACE(strict ? "strict" : "not strict");
    auto s = Settings(constant::TUNStack::kSystem);
    s.StrictRoute = strict;
    Open(s);
    const ExecResult v6 = Exec(
        {"/usr/bin/curl", "-sS", "--noproxy", "*", "--max-time", "5", "http://[" + std::string(kRouterIp6) + "]/"});
    if (strict) {
      EXPECT_NE(v6.exit, 0);
      EXPECT_EQ(v6.out, "");
    } else {
      EXPECT_EQ(v6.out, std::string(kClientIp6) + "\n");
    }
    const ExecResult v4 =
        Exec({"/usr/bin/curl", "-sS", "--noproxy", "*", "--max-time", "5", "http://" + std::string(kRouterIp) + "/"});
    EXPECT_EQ(v4.out, std::string(kClientIp) + "\n");
    tun_->Close();
    tun_.reset();
    EXPECT_EQ(ReadRouteState(), before);
  }
}

// A loopback address is this host's own while the TUN runs: a connection to
// it reaches a listener of the host directly instead of entering the device
// (where the engine would dial it out of the veth, to nobody). Its route
// goes with the device.
TEST_F(Engine, LoopbackAddressConnectsToTheHostItself) {
  constexpr std::uint16_t kPort = 7200;
  const netip::Addr loopback = *netip::Addr::Parse("10.7.0.1");
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  const int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(kPort);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  auto local_routes = [] { return *netlink::ListRoutes(4, 255); };
  const auto before = local_routes();
  for (bool with_loopback : {false, true}) {
    SCOPED_TRACE(with_loopback ? "loopback address" : "none");
    auto s = Settings(constant::TUNStack::kSystem);
    if (with_loopback) s.LoopbackAddress = {loopback};
    Open(s);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kPort);
    ::inet_pton(AF_INET, "10.7.0.1", &to.sin_addr);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    if (!with_loopback && connected) {
      // The device's stack took the connection; it ends once the engine's
      // dial out of the veth has failed.
      char byte;
      EXPECT_LE(::recv(fd, &byte, 1, 0), 0);
    }
    pollfd p{listener, POLLIN, 0};
    const bool accepted = ::poll(&p, 1, with_loopback ? 5000 : 0) == 1;
    EXPECT_EQ(accepted, with_loopback);
    if (accepted) {
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      const int conn = ::accept(listener, reinterpret_cast<sockaddr*>(&peer), &len);
      ASSERT_GE(conn, 0);
      char ip[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
      EXPECT_STREQ(ip, "10.7.0.1");  // from the host itself
      ::close(conn);
    }
    ::close(fd);
    tun_->Close();
    tun_.reset();
    EXPECT_EQ(local_routes(), before);
  }
  ::close(listener);
}

TEST_F(Engine, AutoDetectInterfaceSteersTheDialerOutOfTheTun) {
  Open(Settings(constant::TUNStack::kSystem));
  auto finder = component::dialer::ActiveInterfaceFinder();
  ASSERT_TRUE(finder);
  EXPECT_EQ(finder->FindInterfaceName(*netip::Addr::Parse(kRouterIp)), kClientIf);
  // Destinations the TUN itself owns fall back to the default interface.
  EXPECT_EQ(finder->FindInterfaceName(*netip::Addr::Parse("198.18.0.2")), kClientIf);

  // A second TUN may not steer the dialer too; it leaves the first's finder.
  auto second = Settings(constant::TUNStack::kSystem);
  second.Inet4Address = {P("198.19.0.1/30")};
  second.IPRoute2TableIndex = 2023;
  second.IPRoute2RuleIndex = 9100;
  auto l = sing_tun::Listener::New(tunnel::road::Default(), {}, second);
  ASSERT_FALSE(l.has_value());
  EXPECT_EQ(l.error().Text(), "not allowed two tun listener using auto-detect-interface");
  EXPECT_EQ(component::dialer::ActiveInterfaceFinder(), finder);
  tun_->Close();
  EXPECT_FALSE(component::dialer::ActiveInterfaceFinder());
}

// The manager keeps a running TUN whose sorted settings are equal (the same
// device stays), and replaces it when they differ.
TEST_F(Engine, ManagerKeepsTheTunForEqualSettings) {
  auto s = Settings(constant::TUNStack::kSystem);
  s.Inet4Address = {P("198.18.0.1/30")};
  s.RouteExcludeAddress = {P("10.203.0.201/32"), P("10.203.0.200/32")};
  listener::ReCreateTun(s, tunnel::road::Default());
  const auto running = listener::GetTunConf();
  ASSERT_TRUE(running.Enable);
  const unsigned index = ::if_nametoindex(running.Device.c_str());
  ASSERT_NE(index, 0u);
  std::swap(s.RouteExcludeAddress[0], s.RouteExcludeAddress[1]);
  listener::ReCreateTun(s, tunnel::road::Default());
  EXPECT_EQ(::if_nametoindex(running.Device.c_str()), index);
  s.MTU = 1500;
  listener::ReCreateTun(s, tunnel::road::Default());
  const auto changed = listener::GetTunConf();
  EXPECT_TRUE(changed.Enable);
  EXPECT_EQ(changed.MTU, 1500u);
  s.Enable = false;
  listener::ReCreateTun(s, tunnel::road::Default());
  EXPECT_FALSE(listener::GetTunConf().Enable);
  EXPECT_EQ(::if_nametoindex(changed.Device.c_str()), 0u);
}

}  // namespace
}  // namespace harlix::e2e
