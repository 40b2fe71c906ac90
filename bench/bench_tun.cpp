// The TUN inbound against no TUN, inside network namespaces made here (needs
// root and /dev/net/tun; prints why and exits otherwise): the client
// namespace holds this program, the engine and its TUN with auto-route; a
// router namespace behind a veth pair runs an iperf3 server and an echo
// server of our own.
//  - bulk: iperf3 TCP for 3 s, received bytes per second, one stream and
//    four at once;
//  - connections: connect, 16 bytes echoed, close (conn/s), 1, 4 and 8
//    clients; a connection that fails is counted and the run goes on;
//  - download: one connection reading what a source server in the router
//    sends, for 3 s (bytes/s).
// Mode 0 is direct (no TUN: the veth straight), 1 the System stack, 2 Mixed,
// 3 gVisor, 4 the System stack with the `gso` switch (the device takes
// segmentation offload wherever the kernel offers it, so 1 and 4 differ
// only by noise). Bulk also runs through the same tunnel without TUN (mode
// 5: iperf3 to a loopback acceptor whose connections the tunnel dials to
// the router), the floor of what the relay and its second TCP connection
// cost here. Mode 6 is the engine's mixed port on loopback, asked by SOCKS5
// for the same router address: the same tunnel and DIRECT dial as the TUN
// modes, entered through a listener instead of the device. Prints each
// one's ratio to direct and the TUN stacks' ratios to the mixed port; the
// figures are reported, not judged.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Harlix/common/runtime/runtime.h"
#include "Harlix/component/settings/settings.h"
#include "Harlix/listener/sing_tun/tun.h"
#include "Harlix/log/level.h"
#include "Harlix/tunnel/road/road_testing.h"
#include "Harlix/tunnel/road/tunnel.h"
#include "Harlix/tunnel/state.h"
#include "Harlix/tunnel/tunneltest/acceptor.h"
#include "mixed_port.h"
#include "ratio_reporter.h"

extern char** environ;

namespace harlix {
namespace {

constexpr char kRouterIp[] = "10.204.0.1";
constexpr std::uint16_t kIperfPort = 5201;
constexpr std::uint16_t kEchoPort = 7100;
constexpr std::uint16_t kSourcePort = 7101;
constexpr std::int64_t kMixedMode = 6;
constexpr char kPing[] = "0123456789abcdef";

std::string g_router_ns;
std::unique_ptr<listener::sing_tun::Listener> g_tun;
std::shared_ptr<tunnel::tunneltest::Acceptor> g_acceptor;
std::unique_ptr<listener::server::Listener> g_mixed;
std::uint16_t g_mixed_port = 0;
// Failed connections by mode and client count.
std::atomic<long> g_failed[7][9];

bool Shell(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

pid_t Spawn(const std::vector<std::string>& args, const char* out) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

sockaddr_in Router(std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, kRouterIp, &sa.sin_addr);
  return sa;
}

// The echo server: threads that moved into the router namespace.
void ServeEcho(int listener) {
  for (;;) {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    char buf[16];
    size_t got = 0;
    while (got < sizeof buf) {
      const ssize_t n = ::recv(fd, buf + got, sizeof buf - got, 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    if (got == sizeof buf) (void)!::send(fd, buf, got, MSG_NOSIGNAL);
    ::close(fd);
  }
}

// The source server: sends to each connection until it goes away.
void ServeSource(int listener) {
  static const std::vector<char> block(1 << 16, 'x');
  for (;;) {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    std::thread([fd] {
      while (::send(fd, block.data(), block.size(), MSG_NOSIGNAL) > 0) {
      }
      ::close(fd);
    }).detach();
  }
}

bool StartEchoServer() {
  const int self = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  const int router = ::open(("/var/run/netns/" + g_router_ns).c_str(), O_RDONLY | O_CLOEXEC);
  bool ok = self >= 0 && router >= 0 && ::setns(router, CLONE_NEWNET) == 0;
  int l = -1, source = -1;
  if (ok) {
    auto listen_on = [](std::uint16_t port) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      const sockaddr_in sa = Router(port);
      if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0 && ::listen(fd, 4096) == 0) return fd;
      ::close(fd);
      return -1;
    };
    l = listen_on(kEchoPort);
    source = listen_on(kSourcePort);
    ok = ::setns(self, CLONE_NEWNET) == 0 && l >= 0 && source >= 0;
  }
  if (self >= 0) ::close(self);
  if (router >= 0) ::close(router);
  if (!ok) return false;
  for (int i = 0; i < 8; ++i) std::thread(ServeEcho, l).detach();
  std::thread(ServeSource, source).detach();
  return true;
}

constant::TUNStack StackOf(std::int64_t mode) {
  return mode == 1 ? constant::TUNStack::kSystem : mode == 2 ? constant::TUNStack::kMixed : constant::TUNStack::kGvisor;
}

void OpenTun(const benchmark::State& state) {
  if (state.range(0) == kMixedMode) {
    g_mixed = bench::StartMixedPort();
    const std::string address = g_mixed->Address();
    g_mixed_port = static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
    return;
  }
  if (state.range(0) == 5) {
    tunnel::tunneltest::Options o;
    o.dst_ip = *netip::Addr::Parse(kRouterIp);
    o.dst_port = kIperfPort;
    auto a = tunnel::tunneltest::Acceptor::Start(tunnel::road::Default(), o);
    if (!a) {
      std::fprintf(stderr, "acceptor: %s\n", a.error().Text().c_str());
      std::exit(1);
    }
    g_acceptor = *a;
    return;
  }
  if (state.range(0) == 0) return;
  listener::config::Tun t;
  t.Enable = true;
  t.Stack = StackOf(state.range(0) == 4 ? 1 : state.range(0));
  t.GSO = state.range(0) == 4;
  t.AutoRoute = true;
  t.AutoDetectInterface = true;
  t.Inet4Address = {*netip::Prefix::Parse("198.18.0.1/30")};
  auto l = listener::sing_tun::Listener::New(tunnel::road::Default(), {}, t);
  if (!l) {
    std::fprintf(stderr, "tun: %s\n", l.error().Text().c_str());
    std::exit(1);
  }
  g_tun = std::move(*l);
}

void CloseTun(const benchmark::State&) {
  if (g_mixed) {
    g_mixed->Close();
    g_mixed.reset();
  }
  if (g_acceptor) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    g_acceptor->Close();
    g_acceptor.reset();
  }
  // The last segments of a run (iperf3's closing handshake) may still wait
  // in the device; lost, they leave the server busy with a finished test.
  if (g_tun) std::this_thread::sleep_for(std::chrono::milliseconds(300));
  if (g_tun) g_tun->Close();
  g_tun.reset();
}

// Bytes per second of one iperf3 run (its receiver's figure): to the
// router, or to the loopback acceptor while there is one.
double IperfRate(int streams) {
  const char* out = "/tmp/bench_tun_iperf.json";
  const std::string host = g_acceptor ? "127.0.0.1" : kRouterIp;
  const std::uint16_t port = g_acceptor ? g_acceptor->TcpAddr().port() : kIperfPort;
  const pid_t pid = Spawn(
      {"/usr/bin/iperf3", "-c", host, "-p", std::to_string(port), "-t", "3", "-P", std::to_string(streams), "-J"}, out);
  if (pid < 0) return 0;
  ::waitpid(pid, nullptr, 0);
  FILE* f = std::fopen(out, "r");
  if (!f) return 0;
  std::string text;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
  std::fclose(f);
  const auto at = text.find("\"sum_received\"");
  if (at == std::string::npos) return 0;
  const auto bps = text.find("\"bits_per_second\":", at);
  if (bps == std::string::npos) return 0;
  return std::strtod(text.c_str() + bps + 18, nullptr) / 8;
}

void BM_Bulk(benchmark::State& state) {
  for (auto _ : state) {
    const double rate = IperfRate(static_cast<int>(state.range(1)));
    if (rate <= 0) {
      state.SkipWithError("iperf3 gave no figure");
      return;
    }
    state.SetIterationTime(3);
    state.SetItemsProcessed(state.items_processed() + static_cast<std::int64_t>(rate * 3));
  }
}

bool RecvAll(int fd, char* buf, size_t size) {
  size_t got = 0;
  while (got < size) {
    const ssize_t n = ::recv(fd, buf + got, size - got, 0);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

// A connection to the router's `port`: straight (through the TUN while one
// runs), or through the mixed port by SOCKS5, each step waiting for the
// proxy's answer as ordinary clients do. -1 when it failed.
int ConnectRouter(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const timeval tv{10, 0};  // a stuck path fails the connection instead of hanging the run
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in sa = Router(port);
  if (g_mixed) {
    sa.sin_port = htons(g_mixed_port);
    ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  }
  bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
  if (ok && g_mixed) {
    char reply[10];
    const sockaddr_in target = Router(port);
    unsigned char request[10] = {5, 1, 0, 1};
    std::memcpy(request + 4, &target.sin_addr, 4);
    std::memcpy(request + 8, &target.sin_port, 2);
    ok = ::send(fd, "\x05\x01\x00", 3, MSG_NOSIGNAL) == 3 && RecvAll(fd, reply, 2) && reply[1] == 0 &&
         ::send(fd, request, sizeof request, MSG_NOSIGNAL) == sizeof request && RecvAll(fd, reply, 10) && reply[1] == 0;
  }
  if (!ok) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool EchoOnce() {
  const int fd = ConnectRouter(kEchoPort);
  if (fd < 0) return false;
  char buf[16];
  const bool ok = ::send(fd, kPing, 16, MSG_NOSIGNAL) == 16 && RecvAll(fd, buf, sizeof buf);
  ::close(fd);
  return ok;
}

void BM_Connections(benchmark::State& state) {
  std::int64_t done = 0;
  for (auto _ : state) {
    if (EchoOnce()) {
      ++done;
    } else {
      ++g_failed[state.range(0)][state.threads()];
    }
  }
  state.SetItemsProcessed(done);
}

// Bytes per second one connection reads from the source server in 3 s.
void BM_Download(benchmark::State& state) {
  for (auto _ : state) {
    const int fd = ConnectRouter(kSourcePort);
    if (fd < 0) {
      state.SkipWithError("no connection to the source server");
      return;
    }
    std::vector<char> buf(1 << 18);
    std::int64_t bytes = 0;
    const auto start = std::chrono::steady_clock::now();
    const auto until = start + std::chrono::seconds(3);
    for (ssize_t n; std::chrono::steady_clock::now() < until && (n = ::recv(fd, buf.data(), buf.size(), 0)) > 0;) {
      bytes += n;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ::close(fd);
    state.SetIterationTime(seconds);
    state.SetItemsProcessed(state.items_processed() + bytes);
  }
}

BENCHMARK(BM_Bulk)
    ->ArgsProduct({{0, 1, 2, 3, 4, 5}, {1, 4}})
    ->Iterations(1)
    ->UseManualTime()
    ->Setup(OpenTun)
    ->Teardown(CloseTun);
BENCHMARK(BM_Download)
    ->Arg(0)
    ->Arg(1)
    ->Arg(3)
    ->Arg(kMixedMode)
    ->Iterations(1)
    ->UseManualTime()
    ->Setup(OpenTun)
    ->Teardown(CloseTun);
BENCHMARK(BM_Connections)
    ->DenseRange(0, 4)
    ->Arg(kMixedMode)
    ->Threads(1)
    ->Threads(4)
    ->Threads(8)
    ->UseRealTime()
    ->MinTime(1)
    ->Setup(OpenTun)
    ->Teardown(CloseTun);

}  // namespace
}  // namespace harlix

int main(int argc, char** argv) {
  using namespace harlix;
  component::settings::Engine().SetLevel(log::LogLevel::kError);
  // The relay's splice into a socket whose peer has gone raises SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  if (::geteuid() != 0 || ::access("/dev/net/tun", R_OK | W_OK) != 0 || !Shell("command -v iperf3")) {
    std::printf("bench_tun: needs root, /dev/net/tun and iperf3; not run\n");
    return 0;
  }
  if (::unshare(CLONE_NEWNET) != 0) {
    std::printf("bench_tun: cannot make a network namespace; not run\n");
    return 0;
  }
  g_router_ns = "hxtunb" + std::to_string(::getpid());
  const std::string ns = "ip netns exec " + g_router_ns + " ";
  const std::string steps[] = {
      "ip link set lo up",
      // Tens of thousands of short connections to one server: reuse ports
      // in TIME_WAIT, or the later modes pay for the earlier ones' leftovers.
      "sysctl -w net.ipv4.tcp_tw_reuse=1",
      "ip netns add " + g_router_ns,
      "ip link add hxtb-c type veth peer name hxtb-r netns " + g_router_ns,
      "ip addr add 10.204.0.2/24 dev hxtb-c",
      "ip link set hxtb-c up",
      std::string("ip route add default via ") + kRouterIp,
      ns + "ip link set lo up",
      ns + "ip addr add " + kRouterIp + "/24 dev hxtb-r",
      ns + "ip link set hxtb-r up",
  };
  for (const auto& s : steps) {
    if (!Shell(s)) {
      std::printf("bench_tun: set-up step failed: %s\n", s.c_str());
      Shell("ip netns del " + g_router_ns);
      return 1;
    }
  }
  const pid_t iperf = Spawn(
      {"/usr/sbin/ip", "netns", "exec", g_router_ns, "iperf3", "-s", "-B", kRouterIp, "-p", std::to_string(kIperfPort)},
      "/dev/null");
  const bool echo = StartEchoServer();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  Runtime::Default();  // the engine's threads start inside the client namespace
  tunnel::road::testing::ResetTunnel();
  tunnel::road::DefaultState().UpdateRules({tunnel::road::testing::Rule("MATCH", "", "DIRECT")}, {}, {});
  // The mixed port admits its loopback clients.
  component::settings::Engine().SetAllowedIPs({*netip::Prefix::Parse("0.0.0.0/0")});

  RatioReporter reporter;
  if (echo && iperf > 0) benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ratio = [&](const char* bench, const std::string& a, int threads, const std::string& base_arg = "0") {
    const double base = reporter.Rate(bench, base_arg, threads);
    return base > 0 ? reporter.Rate(bench, a, threads) / base : 0.0;
  };
  for (const char* streams : {"1", "4"}) {
    auto bulk = [&](const char* mode) {
      return ratio("BM_Bulk", std::string(mode) + "/" + streams, 1, std::string("0/") + streams);
    };
    std::printf(
        "%sbulk (iperf3, %s stream(s)): System/direct %.2f  Mixed/direct %.2f  gVisor/direct %.2f  "
        "System+gso/direct %.2f  tunnel without TUN/direct %.2f\n",
        streams[0] == '1' ? "\n" : "", streams, bulk("1"), bulk("2"), bulk("3"), bulk("4"), bulk("5"));
  }
  for (int threads : {1, 4, 8}) {
    std::printf(
        "connections, %d client(s): System/direct %.2f  Mixed/direct %.2f  gVisor/direct %.2f  "
        "System+gso/direct %.2f  mixed port/direct %.2f\n",
        threads, ratio("BM_Connections", "1", threads), ratio("BM_Connections", "2", threads),
        ratio("BM_Connections", "3", threads), ratio("BM_Connections", "4", threads),
        ratio("BM_Connections", "6", threads));
  }
  const std::string mixed = std::to_string(kMixedMode);
  std::printf("download, 1 connection: System/direct %.2f  gVisor/direct %.2f  mixed port/direct %.2f\n",
              ratio("BM_Download", "1", 1), ratio("BM_Download", "3", 1), ratio("BM_Download", mixed, 1));
  std::printf(
      "\nTUN against the mixed port, same run: System conn/s at 8 clients %.2f (aim >= 0.9); gVisor conn/s at 8 "
      "clients %.2f (aim >= 0.5), download %.2f (aim >= 0.6)\n",
      ratio("BM_Connections", "1", 8, mixed), ratio("BM_Connections", "3", 8, mixed),
      ratio("BM_Download", "3", 1, mixed));
  std::printf("failed connections (mode: 1 / 4 / 8 clients):");
  for (int mode : {0, 1, 2, 3, 4, 6}) {
    std::printf("  %d: %ld / %ld / %ld", mode, g_failed[mode][1].load(), g_failed[mode][4].load(),
                g_failed[mode][8].load());
  }
  std::printf("\n");
  if (iperf > 0) {
    ::kill(iperf, SIGTERM);
    ::waitpid(iperf, nullptr, 0);
  }
  Shell("ip netns del " + g_router_ns);
  benchmark::Shutdown();
  Runtime::Shutdown();
  return 0;
}
