// Peers that vanish without a FIN or a reset never pin a relay: a thousand
// SOCKS5 connections through the mixed port into the real tunnel, then the
// clients' (or the server's) packets are dropped and their process killed.
// TCP keep-alive finds each dead end, the relays end, and the process's
// descriptors and resident memory come back to where they were.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "Harlix/adapter/inbound/lan.h"
#include "Harlix/component/keepalive/keepalive.h"
#include "Harlix/component/settings/settings.h"
#include "Harlix/listener/mixed/mixed.h"
#include "Harlix/log/level.h"
#include "Harlix/tunnel/road/road_testing.h"
#include "Harlix/tunnel/road/tunnel.h"
#include "Harlix/tunnel/state.h"
#include "tests/listener_netns/netns.h"

namespace harlix::e2e {
namespace {

using namespace std::chrono_literals;

constexpr int kConnections = 1000;
constexpr char kClientIp[] = "127.0.0.2";
constexpr char kServerIp[] = "127.0.0.3";
// Client source ports, below the ephemeral range so that no client shares
// a port with one of the tunnel's own outbound connections.
constexpr std::uint16_t kFirstClientPort = 20000;
// Under AddressSanitizer freed memory waits in its quarantine, and under
// ThreadSanitizer the allocator keeps freed blocks for its race history and
// grows its shadow with every page touched, so resident memory says nothing
// about what was given back.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMemoryComesBack = false;
#else
constexpr bool kMemoryComesBack = true;
#endif

sockaddr_in At(const char* ip, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &sa.sin_addr);
  return sa;
}

int OpenDescriptors() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
  }
  return n - 3;  // ".", ".." and the directory's own descriptor
}

long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string key;
  long value = -1;
  while (status >> key) {
    if (key == "VmRSS:") {
      status >> value;
      break;
    }
    status.ignore(1 << 10, '\n');
  }
  return value;
}

// Runs `body` in a child process that only makes system calls (the parent
// has threads, so the child must not allocate) and ends with it.
template <class Body>
pid_t Fork(Body body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    body();
    ::_exit(0);
  }
  return pid;
}

void Kill(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// A server on `port` of kServerIp that accepts connections and holds them.
pid_t StartHoldingServer(std::uint16_t port, int ready) {
  return Fork([port, ready] {
    const int l = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const sockaddr_in sa = At(kServerIp, port);
    if (::bind(l, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 || ::listen(l, 4096) != 0) ::_exit(1);
    (void)!::write(ready, "s", 1);
    for (;;) (void)::accept(l, nullptr, nullptr);  // held until the process ends
  });
}

// kConnections clients from kClientIp (source ports from `first_port` on),
// each through the SOCKS5 port `proxy` to the holding server; reports on
// `ready` once all are through ("c"), or fails ("f"), then keeps them open.
// Each round takes its own source ports: sockets of a round whose packets
// were dropped linger (their FINs unanswered), and the same address pair
// could not connect again. The clients keep to the process's first
// processor: a loopback client is served by the worker on its own, so every
// round meets the same worker, whose allocator then reuses what the round
// before gave back (spread over workers round by round, each worker's
// allocator would keep its own round's memory for later).
pid_t StartClients(std::uint16_t proxy, std::uint16_t server, int ready, std::uint16_t first_port) {
  return Fork([proxy, server, ready, first_port] {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
      int first = 0;
      while (first < CPU_SETSIZE && !CPU_ISSET(first, &set)) ++first;
      CPU_ZERO(&set);
      CPU_SET(first, &set);
      ::sched_setaffinity(0, sizeof set, &set);
    }
    const sockaddr_in to = At("127.0.0.1", proxy);
    const unsigned char request[] = {5,
                                     1,
                                     0,
                                     5,
                                     1,
                                     0,
                                     1,
                                     127,
                                     0,
                                     0,
                                     3,
                                     static_cast<unsigned char>(server >> 8),
                                     static_cast<unsigned char>(server & 0xff)};
    for (int i = 0; i < kConnections; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      const int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      const sockaddr_in from = At(kClientIp, static_cast<std::uint16_t>(first_port + i));
      timeval tv{5, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      unsigned char reply[12];
      size_t got = 0;
      bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) == 0 &&
                ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
                ::send(fd, request, sizeof request, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof request);
      while (ok && got < sizeof reply) {
        const ssize_t n = ::recv(fd, reply + got, sizeof reply - got, 0);
        ok = n > 0;
        if (ok) got += static_cast<size_t>(n);
      }
      if (!ok || reply[3] != 0) {
        (void)!::write(ready, "f", 1);
        ::pause();
      }
    }
    (void)!::write(ready, "c", 1);
    for (;;) ::pause();
  });
}

char WaitByte(int fd, std::chrono::seconds limit) {
  timeval tv{static_cast<time_t>(limit.count()), 0};
  fd_set set;
  FD_ZERO(&set);
  FD_SET(fd, &set);
  char c = 0;
  if (::select(fd + 1, &set, nullptr, nullptr, &tv) == 1) (void)!::read(fd, &c, 1);
  return c;
}

bool WaitDescriptors(int at_most, std::chrono::seconds limit) {
  for (auto waited = 0ms; waited < limit; waited += 50ms) {
    if (OpenDescriptors() <= at_most) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

bool WaitDescriptorsAtLeast(int n, std::chrono::seconds limit) {
  for (auto waited = 0ms; waited < limit; waited += 50ms) {
    if (OpenDescriptors() >= n) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

class DeadPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_skip.empty()) GTEST_SKIP() << g_skip;
    namespace keepalive = component::keepalive;
    idle_ = keepalive::KeepAliveIdle();
    interval_ = keepalive::KeepAliveInterval();
    // Found out within about three seconds: one idle second, two probes a
    // second apart.
    component::settings::Engine().SetKeepAliveIdle(1s);
    component::settings::Engine().SetKeepAliveInterval(1s);
    ASSERT_TRUE(Shell("sysctl -w net.ipv4.tcp_keepalive_probes=2"));
    component::settings::Engine().SetLevel(log::LogLevel::kWarning);  // a line per connection otherwise
    tunnel::road::testing::ResetTunnel();
    tunnel::road::DefaultState().UpdateRules({tunnel::road::testing::Rule("MATCH", "", "DIRECT")}, {}, {});
    component::settings::Engine().SetAllowedIPs({*netip::Prefix::Parse("0.0.0.0/0")});
    listener::config::AuthServer cfg;
    cfg.enable = true;
    cfg.listen = "127.0.0.1:0";
    auto l = listener::mixed::NewWithConfig(cfg, tunnel::road::Default(), {});
    ASSERT_TRUE(l) << l.error().Text();
    mixed_ = std::move(*l);
    proxy_port_ = netip::AddrPort::Parse(mixed_->Address())->port();
    ASSERT_EQ(::pipe(ready_), 0);
  }
  void TearDown() override {
    for (const auto& rule : rules_) Shell("iptables -D " + rule);
    for (pid_t pid : children_) Kill(pid);
    if (mixed_) {
      mixed_->Close();
      mixed_->WaitBlocking();
    }
    if (ready_[0] >= 0) {
      ::close(ready_[0]);
      ::close(ready_[1]);
    }
    component::settings::Engine().SetAllowedIPs({});
    tunnel::road::testing::ResetTunnel();
    component::settings::Engine().SetKeepAliveIdle(idle_);
    component::settings::Engine().SetKeepAliveInterval(interval_);
    component::settings::Engine().SetLevel(log::LogLevel::kInfo);
  }

  // A holding server and kConnections clients through the mixed port.
  void Connect(std::uint16_t server_port, pid_t& server, pid_t& clients) {
    server = StartHoldingServer(server_port, ready_[1]);
    children_.push_back(server);
    ASSERT_EQ(WaitByte(ready_[0], 5s), 's');
    clients = StartClients(proxy_port_, server_port, ready_[1],
                           static_cast<std::uint16_t>(kFirstClientPort + kConnections * rounds_++));
    children_.push_back(clients);
    ASSERT_EQ(WaitByte(ready_[0], 30s), 'c') << "not every client got through the mixed port";
  }
  void Forget(pid_t pid) {
    Kill(pid);
    std::erase(children_, pid);
  }
  // Drops every packet from and to `ip` from now on.
  void Vanish(const std::string& ip) {
    for (const auto& rule : {"OUTPUT -s " + ip + " -j DROP", "OUTPUT -d " + ip + " -j DROP"}) {
      ASSERT_TRUE(Shell("iptables -A " + rule));
      rules_.push_back(rule);
    }
  }

  std::unique_ptr<listener::server::Listener> mixed_;
  std::uint16_t proxy_port_ = 0;
  int ready_[2] = {-1, -1};
  std::vector<pid_t> children_;
  std::vector<std::string> rules_;
  int rounds_ = 0;
  std::chrono::nanoseconds idle_{}, interval_{};
};

TEST_F(DeadPeers, VanishedClientsOrServerLeaveNoRelayBehind) {
  // A first round that ends normally (the clients' FINs arrive) warms the
  // pools and gives the baseline.
  const int start_fds = OpenDescriptors();
  pid_t server = -1, clients = -1;
  std::uint16_t server_port = 30000;
  Connect(server_port, server, clients);
  ASSERT_TRUE(WaitDescriptorsAtLeast(start_fds + 2 * kConnections, 5s)) << "the relays are not all up";
  Forget(clients);
  Forget(server);
  ASSERT_TRUE(WaitDescriptors(start_fds, 20s)) << "relays of closed connections stayed: " << OpenDescriptors();
  std::this_thread::sleep_for(200ms);
  const long base_kib = ResidentKiB();

  struct Case {
    const char* who;
    const char* ip;
  };
  for (const Case c : {Case{"clients", kClientIp}, Case{"server", kServerIp}}) {
    SCOPED_TRACE(std::string("vanished: ") + c.who);
    Connect(++server_port, server, clients);
    ASSERT_TRUE(WaitDescriptorsAtLeast(start_fds + 2 * kConnections, 5s)) << OpenDescriptors() - start_fds;
    Vanish(c.ip);
    // Its process ends; its FINs and resets are dropped with the rest.
    Forget(c.ip == kClientIp ? clients : server);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(WaitDescriptors(start_fds, 30s)) << "relays left pinned: " << OpenDescriptors() - start_fds;
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(took, 20s);
    // The survivor's side ends too; then the rules go.
    Forget(c.ip == kClientIp ? server : clients);
    for (const auto& rule : rules_) Shell("iptables -D " + rule);
    rules_.clear();
    std::this_thread::sleep_for(200ms);
    const long now_kib = ResidentKiB();
    // Where it started: within 2 MiB (allocator slack), against the
    // ~kConnections x 2 sockets and their tasks that were alive.
    if (kMemoryComesBack) {
      EXPECT_LE(now_kib - base_kib, 2048) << "resident memory grew from " << base_kib << " to " << now_kib << " KiB";
    }
    EXPECT_TRUE(WaitDescriptors(start_fds, 5s));
  }
}

}  // namespace
}  // namespace harlix::e2e
