// The mixed port and a fixed-target tunnel listener against direct loopback
// and against three forwarders from Debian's packages, started here:
// microsocks (SOCKS5), haproxy in TCP mode and nginx's stream proxy (both
// with as many threads or processes as the engine has workers), measured
// in the same run by a load generator of our own:
//  - connections: connect, SOCKS5 handshake (or HTTP CONNECT, or nothing
//    for the tunnel and the two forwarders), 16 bytes echoed, close;
//    1, 8 and 64 clients at once (conn/s); SOCKS5 also through a second
//    mixed port whose connections walk 10,000 rules before MATCH
//    (bench/rule_lists.h);
//  - bulk: 256 MiB one way through one connection, the far end counting
//    them (bytes/s): mixed port and tunnel listener against direct, and
//    the two forwarders as baselines for a second hop (haproxy once with
//    its kernel splicing on, as the engine's relay splices, and once
//    without; nginx's stream proxy copies through user space).
// After the benchmarks the program holds 1,000 idle proxied connections
// open through the mixed port and reports the resident memory they cost,
// then prints every ratio: tunnel/haproxy, mixed/microsocks, mixed/haproxy,
// each path over direct, 10,000 rules/one rule for connections, mixed,
// tunnel, haproxy and nginx over direct for bulk. The figures are reported,
// not judged; run with --benchmark_repetitions=N
// --benchmark_enable_random_interleaving=true on a busy machine. Each path served by the engine, haproxy or nginx also
// reports sleeps/conn (the serving threads' voluntary context switches per
// connection), switches/conn (all their context switches), futex/conn (their
// futex calls: a thread waking or waiting for another; counted when tracefs
// is mounted), cpu_us/conn (their time on a CPU), user_us/conn (the part of
// it in user space), and the end prints these per path and client count
// beside the rates; with
// --count_syscalls, syscalls/conn; with --count_calls, mallocs/conn and
// mutexes/conn (calls of malloc and pthread_mutex_lock). With --phases the
// end also shows where one client's connection spends its time on each
// path: connect, each handshake answer, the echoed bytes, the close. With
// --relay_cpus=LIST --load_cpus=LIST (bench/cpu_sets.h) the engine's
// workers, haproxy, nginx and microsocks share the first processors and the
// clients and origins the second, e.g. --relay_cpus=0-4 --load_cpus=5-11.
// With --core=PATH the program also starts that NorvaneCore over its command
// channel (a unix socket; the channel is read to its end all along, as the
// app reads it, so each new connection's record costs what it costs for a
// user), with a mixed port and two `tunnels:` entries, and measures its
// paths core_socks5 and core_tunnel the same way: the serving threads are
// then every thread of the core.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Harlix/adapter/inbound/addition.h"
#include "Harlix/adapter/inbound/lan.h"
#include "Harlix/common/runtime/runtime.h"
#include "Harlix/component/settings/settings.h"
#include "Harlix/listener/mixed/mixed.h"
#include "Harlix/listener/tunnel/tunnel.h"
#include "Harlix/log/level.h"
#include "Harlix/tunnel/road/road_testing.h"
#include "Harlix/tunnel/road/tunnel.h"
#include "Harlix/tunnel/state.h"
#include "connection_steps.h"
#include "cpu_sets.h"
#include "mixed_port.h"
#include "ratio_reporter.h"
#include "rule_lists.h"
#include "tests/tunnel_e2e/child.h"
#include "thread_counters.h"

namespace harlix {
namespace {

constexpr size_t kBulk = 256u << 20;
constexpr size_t kChunk = 256u << 10;
// Enough that 64 clients never queue at the origin.
constexpr int kServerThreads = 80;
constexpr int kIdleConnections = 1000;
constexpr char kPing[] = "0123456789abcdef";

using bench::PinToLoadCpus;

sockaddr_in Loopback(std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  return sa;
}

bool SendAll(int fd, const void* p, size_t n) {
  const char* c = static_cast<const char*>(p);
  while (n > 0) {
    const ssize_t w = ::send(fd, c, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    c += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool RecvAll(int fd, void* p, size_t n) {
  char* c = static_cast<char*>(p);
  while (n > 0) {
    const ssize_t r = ::recv(fd, c, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    c += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// A loopback TCP server of blocking threads on one listening socket.
class Server {
 public:
  enum class Kind {
    kEcho,  // sends back what comes, until the end
    kSink,  // reads to the end, then sends the byte count (8 bytes)
    kHold,  // accepts and keeps the connection open, reading nothing
  };
  explicit Server(Kind kind) : kind_(kind) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa = Loopback(0);
    socklen_t len = sizeof sa;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), len) != 0 || ::listen(fd_, 4096) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      std::perror("bench server");
      std::abort();
    }
    port_ = ntohs(sa.sin_port);
    const int threads = kind == Kind::kHold ? 1 : kServerThreads;
    for (int i = 0; i < threads; ++i) {
      threads_.emplace_back([this] {
        PinToLoadCpus();
        AcceptLoop();
      });
    }
  }
  ~Server() {
    ::shutdown(fd_, SHUT_RDWR);
    for (auto& t : threads_) t.join();
    ::close(fd_);
    for (int c : held_) ::close(c);
  }
  std::uint16_t port() const { return port_; }

 private:
  void AcceptLoop() {
    std::vector<char> buf(kChunk);
    for (;;) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      if (kind_ == Kind::kHold) {
        held_.push_back(c);
        continue;
      }
      const timeval tv{10, 0};  // a stuck peer must not hold a thread for ever
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::uint64_t count = 0;
      for (;;) {
        const ssize_t n = ::recv(c, buf.data(), buf.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        count += static_cast<std::uint64_t>(n);
        if (kind_ == Kind::kEcho && !SendAll(c, buf.data(), static_cast<size_t>(n))) break;
      }
      if (kind_ == Kind::kSink) SendAll(c, &count, sizeof count);
      ::close(c);
    }
  }

  const Kind kind_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::vector<std::thread> threads_;
  std::vector<int> held_;  // only the one thread of kHold touches it
};

// Source ports taken in turn from below the ephemeral range, so that a
// client never shares its local end with one of the engine's own outbound
// connections (its loopback detector would refuse it) and closed clients'
// ports are reused only after many others.
std::uint16_t NextSourcePort() {
  static const unsigned low = [] {
    unsigned v = 0;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> v;
    return v;
  }();
  static std::atomic<unsigned> next{0};
  constexpr unsigned kFirst = 10000;
  if (low < kFirst + 4096) {
    std::fprintf(stderr, "ephemeral ports start at %u: too few ports below them for the clients\n", low);
    std::abort();
  }
  return static_cast<std::uint16_t>(kFirst + next.fetch_add(1) % (low - kFirst));
}

// A blocking client connection to 127.0.0.1:`port`; -1 on failure.
int Connect(std::uint16_t port) {
  const sockaddr_in dst = Loopback(port);
  for (int attempt = 0; attempt < 16; ++attempt) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const sockaddr_in src = Loopback(NextSourcePort());
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&src), sizeof src) == 0 &&
        ::connect(fd, reinterpret_cast<const sockaddr*>(&dst), sizeof dst) == 0) {
      const timeval tv{30, 0};  // a stuck proxy fails the run instead of hanging it
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      return fd;
    }
    const bool port_taken = errno == EADDRINUSE || errno == EADDRNOTAVAIL;
    ::close(fd);
    if (!port_taken) return -1;
  }
  return -1;
}

enum Handshake { kNone, kSocks5, kHttpConnect };

// The SOCKS5 client's two steps, each waiting for the proxy's answer.
bool Socks5Greeting(int fd) {
  char reply[2];
  return SendAll(fd, "\x05\x01\x00", 3) && RecvAll(fd, reply, 2) && reply[1] == 0;
}
bool Socks5Request(int fd, std::uint16_t target) {
  char reply[10];
  const unsigned char request[] = {
      5, 1, 0, 1, 127, 0, 0, 1, static_cast<unsigned char>(target >> 8), static_cast<unsigned char>(target & 0xff)};
  return SendAll(fd, request, sizeof request) && RecvAll(fd, reply, 10) && reply[1] == 0;
}

// Asks the proxy on `fd` for 127.0.0.1:`target`, one step at a time (no
// bytes sent ahead of an answer), as ordinary clients do.
bool Open(int fd, Handshake how, std::uint16_t target) {
  if (how == kNone) return true;
  if (how == kSocks5) return Socks5Greeting(fd) && Socks5Request(fd, target);
  const std::string request = "CONNECT 127.0.0.1:" + std::to_string(target) +
                              " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(target) + "\r\n\r\n";
  if (!SendAll(fd, request.data(), request.size())) return false;
  std::string head;
  char c;
  while (head.size() < 4096 && (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0)) {
    if (!RecvAll(fd, &c, 1)) return false;
    head += c;
  }
  return head.starts_with("HTTP/1.1 200");
}

// A forwarder from Debian's packages, run from its own configuration in a
// directory of its own, listening on 127.0.0.1:port.
struct Forwarder {
  std::unique_ptr<e2e::TempDir> dir;
  std::unique_ptr<e2e::Child> child;
  std::uint16_t port = 0;  // to the echo server
  // To the sink server (haproxy: with its kernel splicing on; the second
  // without).
  std::uint16_t sink_port = 0, sink_port_copied = 0;
};

struct Peers {
  std::unique_ptr<Server> echo, sink, hold;
  std::unique_ptr<listener::server::Listener> mixed;
  // A second mixed port whose connections walk 10,000 rules before MATCH.
  std::unique_ptr<listener::server::Listener> mixed_many_rules;
  // Fixed-target tunnels to the echo and the sink server.
  std::unique_ptr<listener::tunnel::Listener> tunnel_echo, tunnel_sink;
  pid_t microsocks = -1;
  std::uint16_t microsocks_port = 0;
  Forwarder haproxy, nginx;
  // The real NorvaneCore, with --core.
  struct Core {
    std::unique_ptr<e2e::TempDir> dir;
    std::unique_ptr<e2e::Child> child;
    int channel = -1;
    std::thread drain;  // reads the channel to its end
    std::uint16_t mixed_port = 0, tunnel_port = 0, tunnel_sink_port = 0;
  } core;
};
Peers* g_peers = nullptr;
// --count_syscalls: count the serving threads' system calls too. Off by
// default: the kernel's tracepoint then slows every system call a little,
// which the direct path does not pay.
bool g_count_syscalls = false;
// --count_calls: count the serving threads' calls of malloc and
// pthread_mutex_lock (allocations and locks per connection). Each call then
// traps into the kernel, so the rates and CPU figures of such a run are not
// comparable with others.
bool g_count_calls = false;
// --phases: after the benchmarks, where one client's connection spends its
// time on each path (PrintPhases).
bool g_phases = false;

// Where each path's clients connect and how they ask for the target.
enum class Entry {
  kDirect,
  kMixed,
  kMixedManyRules,
  kMicrosocks,
  kTunnel,
  kHaproxy,
  kNginx,
  kHaproxyCopied,
  kCoreMixed,
  kCoreTunnel
};
struct Path {
  const char* name;
  Handshake how;
  Entry entry;
};
constexpr Path kPaths[] = {
    {"direct", kNone, Entry::kDirect},
    {"mixed_socks5", kSocks5, Entry::kMixed},
    {"mixed_http", kHttpConnect, Entry::kMixed},
    {"microsocks", kSocks5, Entry::kMicrosocks},
    {"mixed_socks5_10k_rules", kSocks5, Entry::kMixedManyRules},
    {"tunnel", kNone, Entry::kTunnel},
    {"haproxy", kNone, Entry::kHaproxy},
    {"nginx_stream", kNone, Entry::kNginx},
    {"core_socks5", kSocks5, Entry::kCoreMixed},
    {"core_tunnel", kNone, Entry::kCoreTunnel},
    // For bulk only: haproxy without its kernel splicing.
    {"haproxy_copied", kNone, Entry::kHaproxyCopied},
};
enum PathIndex {
  kDirectPath,
  kMixedSocks5,
  kMixedHttp,
  kMicrosocksPath,
  kManyRules,
  kTunnelPath,
  kHaproxyPath,
  kNginxPath,
  kCoreSocks5,
  kCoreTunnelPath,
  kHaproxyCopiedPath
};

std::uint16_t PortOf(const std::string& address) {
  return static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
}

// The port a path's clients connect to for `target` (the echo or the sink
// server); 0 when the path's forwarder is not there.
std::uint16_t EntryPort(const Path& p, std::uint16_t target) {
  const bool to_sink = target == g_peers->sink->port();
  switch (p.entry) {
    case Entry::kDirect:
      return target;
    case Entry::kMixed:
      return PortOf(g_peers->mixed->Address());
    case Entry::kMixedManyRules:
      return PortOf(g_peers->mixed_many_rules->Address());
    case Entry::kMicrosocks:
      return g_peers->microsocks > 0 ? g_peers->microsocks_port : 0;
    case Entry::kTunnel:
      return PortOf((to_sink ? g_peers->tunnel_sink : g_peers->tunnel_echo)->Address());
    case Entry::kHaproxy:
      return to_sink ? g_peers->haproxy.sink_port : g_peers->haproxy.port;
    case Entry::kNginx:
      return to_sink ? g_peers->nginx.sink_port : g_peers->nginx.port;
    case Entry::kHaproxyCopied:
      return to_sink ? g_peers->haproxy.sink_port_copied : 0;
    case Entry::kCoreMixed:
      return g_peers->core.mixed_port;
    case Entry::kCoreTunnel:
      return to_sink ? g_peers->core.tunnel_sink_port : g_peers->core.tunnel_port;
  }
  return 0;
}

// The threads that serve a path's connections: the engine's workers, or the
// forwarder's threads (nginx: its worker processes'); none for direct
// loopback and for microsocks (a thread per client, made as they come).
std::vector<pid_t> ServingThreads(const Path& p) {
  switch (p.entry) {
    case Entry::kMixed:
    case Entry::kMixedManyRules:
    case Entry::kTunnel:
      return bench::ThreadsOf(0, "worker-");
    case Entry::kHaproxy:
    case Entry::kHaproxyCopied:
      return g_peers->haproxy.child ? bench::ThreadsOf(g_peers->haproxy.child->pid()) : std::vector<pid_t>{};
    case Entry::kCoreMixed:
    case Entry::kCoreTunnel:
      return g_peers->core.child ? bench::ThreadsOf(g_peers->core.child->pid()) : std::vector<pid_t>{};
    case Entry::kNginx: {
      std::vector<pid_t> all;
      if (!g_peers->nginx.child) return all;
      for (pid_t w : bench::ChildrenOf(g_peers->nginx.child->pid())) {
        for (pid_t t : bench::ThreadsOf(w)) all.push_back(t);
      }
      return all;
    }
    default:
      return {};
  }
}

void BM_Connections(benchmark::State& state) {
  PinToLoadCpus();
  const Path& path = kPaths[state.range(0)];
  const std::uint16_t target = g_peers->echo->port();
  const std::uint16_t entry = EntryPort(path, target);
  if (entry == 0) {
    state.SkipWithError(
        "the forwarder did not start (Debian packages microsocks, haproxy, libnginx-mod-stream), or no --core");
    return;
  }
  // The first client thread counts what the serving threads do for all.
  std::unique_ptr<bench::ThreadCounters> counters;
  const std::vector<pid_t> serving = state.thread_index() == 0 ? ServingThreads(path) : std::vector<pid_t>{};
  if (!serving.empty()) counters = std::make_unique<bench::ThreadCounters>(serving, g_count_syscalls, g_count_calls);
  for (auto _ : state) {
    const int fd = Connect(entry);
    char back[sizeof kPing - 1];
    const bool ok = fd >= 0 && Open(fd, path.how, target) && SendAll(fd, kPing, sizeof back) &&
                    RecvAll(fd, back, sizeof back) && std::memcmp(back, kPing, sizeof back) == 0;
    if (fd >= 0) ::close(fd);
    if (!ok) {
      state.SkipWithError("a connection failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(path.name);
  if (counters) {
    // Counters add up over the client threads; only this one sets them.
    const double conns = static_cast<double>(state.iterations()) * state.threads();
    if (auto calls = counters->Syscalls()) state.counters["syscalls/conn"] = static_cast<double>(*calls) / conns;
    if (auto calls = counters->Mallocs()) state.counters["mallocs/conn"] = static_cast<double>(*calls) / conns;
    if (auto calls = counters->MutexLocks()) state.counters["mutexes/conn"] = static_cast<double>(*calls) / conns;
    if (auto calls = counters->Futexes()) state.counters["futex/conn"] = static_cast<double>(*calls) / conns;
    state.counters["sleeps/conn"] = static_cast<double>(counters->Sleeps()) / conns;
    state.counters["switches/conn"] = static_cast<double>(counters->Switches()) / conns;
    state.counters["cpu_us/conn"] = static_cast<double>(counters->CpuNs()) / 1e3 / conns;
    state.counters["user_us/conn"] = static_cast<double>(counters->UserNs()) / 1e3 / conns;
  }
}

void BM_Bulk(benchmark::State& state) {
  PinToLoadCpus();
  const Path& path = kPaths[state.range(0)];
  const std::uint16_t target = g_peers->sink->port();
  const std::vector<char> chunk(kChunk, 'x');
  const std::uint16_t entry = EntryPort(path, target);
  if (entry == 0) {
    state.SkipWithError("the forwarder did not start (Debian packages haproxy, libnginx-mod-stream)");
    return;
  }
  for (auto _ : state) {
    const int fd = Connect(entry);
    bool ok = fd >= 0 && Open(fd, path.how, target);
    for (size_t sent = 0; ok && sent < kBulk; sent += kChunk) ok = SendAll(fd, chunk.data(), kChunk);
    std::uint64_t counted = 0;
    if (ok) ::shutdown(fd, SHUT_WR);
    ok = ok && RecvAll(fd, &counted, sizeof counted) && counted == kBulk;
    if (fd >= 0) ::close(fd);
    if (!ok) {
      state.SkipWithError("the bulk transfer failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kBulk));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kBulk));
  state.SetLabel(path.name);
}

// Every path but the copying haproxy for connections; direct, mixed
// (SOCKS5), the tunnel and the forwarders for bulk (microsocks closes both
// ways at the client's half-close, so the count never comes back through
// it).
constexpr int kClientCounts[] = {1, 8, 64};
BENCHMARK(BM_Connections)
    ->DenseRange(0, kCoreTunnelPath)
    ->Threads(kClientCounts[0])
    ->Threads(kClientCounts[1])
    ->Threads(kClientCounts[2])
    ->UseRealTime()
    ->MinTime(2);
BENCHMARK(BM_Bulk)
    ->Arg(kDirectPath)
    ->Arg(kMixedSocks5)
    ->Arg(kTunnelPath)
    ->Arg(kHaproxyPath)
    ->Arg(kHaproxyCopiedPath)
    ->Arg(kNginxPath)
    ->Arg(kCoreSocks5)
    ->Arg(kCoreTunnelPath)
    ->UseRealTime()
    ->MinTime(2);

// One client, connection after connection through every path, its own
// clock read between the steps: connect, the SOCKS5 greeting's answer, the
// answer to the request (or to HTTP CONNECT), the echoed bytes, the close.
// Mean microseconds of each, so that a gap between two paths shows in the
// step that holds it.
void PrintPhases() {
  constexpr int kConnections = 4000;
  constexpr int kWidth = 14;
  using Clock = std::chrono::steady_clock;
  const std::uint16_t target = g_peers->echo->port();
  std::printf("\nphases of a connection, 1 client, %d connections, mean us:\n", kConnections);
  bench::PrintStepsHeading(kWidth);
  for (int p = kDirectPath; p <= kCoreTunnelPath; ++p) {
    const Path& path = kPaths[p];
    const std::uint16_t entry = EntryPort(path, target);
    if (entry == 0 || p == kManyRules) continue;
    bench::PrintSteps(path.name, kWidth, kConnections, [&](Clock::time_point(&t)[bench::kSteps + 1]) {
      t[0] = Clock::now();
      const int fd = Connect(entry);
      if (fd < 0) return false;
      t[1] = Clock::now();
      bool ok = path.how != kSocks5 || Socks5Greeting(fd);
      t[2] = Clock::now();
      ok = ok && (path.how == kSocks5 ? Socks5Request(fd, target) : Open(fd, path.how, target));
      t[3] = Clock::now();
      char back[sizeof kPing - 1];
      ok = ok && SendAll(fd, kPing, sizeof back) && RecvAll(fd, back, sizeof back);
      t[4] = Clock::now();
      ::close(fd);
      t[5] = Clock::now();
      return ok;
    });
  }
}

long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string key;
  long value = 0;
  while (status >> key) {
    if (key == "VmRSS:") {
      status >> value;
      return value;
    }
    status.ignore(1 << 10, '\n');
  }
  return -1;
}

// Opens `n` connections through the mixed port to the holding server and
// leaves them idle; the descriptors, or fewer when one failed.
std::vector<int> OpenIdle(int n) {
  std::vector<int> fds;
  const std::uint16_t entry = EntryPort(kPaths[kMixedSocks5], g_peers->hold->port());
  for (int i = 0; i < n; ++i) {
    const int fd = Connect(entry);
    if (fd < 0) break;
    fds.push_back(fd);
    if (!Open(fd, kSocks5, g_peers->hold->port())) break;
  }
  return fds;
}

// Resident memory per idle proxied connection, in KiB: a first round warms
// the pools and the allocator, the second is measured.
double IdleKiBPerConnection() {
  for (int fd : OpenIdle(kIdleConnections)) ::close(fd);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long before = ResidentKiB();
  const std::vector<int> fds = OpenIdle(kIdleConnections);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // every relay started
  const long after = ResidentKiB();
  for (int fd : fds) ::close(fd);
  if (static_cast<int>(fds.size()) != kIdleConnections) {
    std::fprintf(stderr, "only %zu idle connections opened\n", fds.size());
    return -1;
  }
  return static_cast<double>(after - before) / kIdleConnections;
}

pid_t StartMicrosocks(std::uint16_t port) {
  const char* program = "/usr/bin/microsocks";
  if (::access(program, X_OK) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    // It logs every connection; that output is not wanted here.
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    const std::string p = std::to_string(port);
    ::execl(program, program, "-i", "127.0.0.1", "-p", p.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Ready once it accepts.
  for (int i = 0; i < 100; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in sa = Loopback(port);
    const bool up = ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    if (up) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return -1;
}

// haproxy in TCP mode with `threads` threads, forwarding to `target`, and
// to `sink` with and without its kernel splicing.
Forwarder StartHaproxy(int threads, std::uint16_t target, std::uint16_t sink) {
  Forwarder f;
  const std::string program = e2e::FindProgram({"/usr/sbin/haproxy"});
  if (program.empty()) return f;
  f.dir = std::make_unique<e2e::TempDir>();
  const std::uint16_t port = e2e::FreeLoopbackPort();
  const std::uint16_t sink_port = e2e::FreeLoopbackPort();
  const std::uint16_t sink_port_copied = e2e::FreeLoopbackPort();
  const auto cfg = f.dir->path() / "haproxy.cfg";
  std::ofstream(cfg) << "global\n  nbthread " << threads << "\n  maxconn 4000\n"
                     << "defaults\n  mode tcp\n  timeout connect 5s\n  timeout client 30s\n  timeout server 30s\n"
                     << "listen forward\n  bind 127.0.0.1:" << port << "\n  server origin 127.0.0.1:" << target << "\n"
                     << "listen bulk\n  bind 127.0.0.1:" << sink_port << "\n  option splice-auto\n"
                     << "  server sink 127.0.0.1:" << sink << "\n"
                     << "listen bulk_copied\n  bind 127.0.0.1:" << sink_port_copied
                     << "\n  server sink 127.0.0.1:" << sink << "\n";
  f.child = e2e::Child::Start({program, "-db", "-f", cfg.string()}, f.dir->path(), f.dir->path() / "out",
                              f.dir->path() / "err");
  if (f.child && e2e::WaitTcpListening(port, std::chrono::seconds(5)) &&
      e2e::WaitTcpListening(sink_port, std::chrono::seconds(5)) &&
      e2e::WaitTcpListening(sink_port_copied, std::chrono::seconds(5))) {
    f.port = port;
    f.sink_port = sink_port;
    f.sink_port_copied = sink_port_copied;
  } else {
    std::fprintf(stderr, "haproxy did not start: %s\n", e2e::ReadFile(f.dir->path() / "err").c_str());
  }
  return f;
}

// nginx's stream proxy with `workers` worker processes (one listening socket
// each), forwarding to `target` and to `sink`. Both pass the client's
// half-close on and wait for the server's end, as the engine's relay and
// haproxy do (by default nginx closes both ways at the client's end, which
// would also lose the sink's count).
Forwarder StartNginxStream(int workers, std::uint16_t target, std::uint16_t sink) {
  Forwarder f;
  const std::string program = e2e::FindProgram({"/usr/sbin/nginx"});
  const char* module = "/usr/lib/nginx/modules/ngx_stream_module.so";
  if (program.empty() || ::access(module, R_OK) != 0) return f;
  f.dir = std::make_unique<e2e::TempDir>();
  const std::uint16_t port = e2e::FreeLoopbackPort();
  const std::uint16_t sink_port = e2e::FreeLoopbackPort();
  const auto& dir = f.dir->path();
  const auto cfg = dir / "nginx.conf";
  std::ofstream(cfg) << "load_module " << module << ";\ndaemon off;\nworker_processes " << workers << ";\n"
                     << "pid " << (dir / "nginx.pid").string() << ";\nerror_log " << (dir / "error.log").string()
                     << " error;\nevents { worker_connections 16384; }\n"
                     << "stream {\n  server { listen 127.0.0.1:" << port
                     << " reuseport; proxy_half_close on; proxy_pass 127.0.0.1:" << target
                     << "; }\n  server { listen 127.0.0.1:" << sink_port
                     << " reuseport; proxy_half_close on; proxy_pass 127.0.0.1:" << sink << "; }\n}\n";
  f.child = e2e::Child::Start({program, "-e", (dir / "error.log").string(), "-p", dir.string(), "-c", cfg.string()},
                              dir, dir / "out", dir / "err");
  if (f.child && e2e::WaitTcpListening(port, std::chrono::seconds(5)) &&
      e2e::WaitTcpListening(sink_port, std::chrono::seconds(5))) {
    f.port = port;
    f.sink_port = sink_port;
  } else {
    std::fprintf(stderr, "nginx did not start: %s\n", e2e::ReadFile(dir / "error.log").c_str());
  }
  return f;
}

// Sends one request line on the channel and reads lines until its reply;
// false when the reply never came or carried an error code.
bool CoreCall(int fd, const std::string& id, const std::string& method, const std::string& data_json) {
  const std::string line = R"({"id":")" + id + R"(","method":")" + method + R"(","data":)" + data_json + "}\n";
  if (!SendAll(fd, line.data(), line.size())) return false;
  std::string got;
  char c;
  const std::string want = R"("id":")" + id + R"(")";
  for (;;) {
    if (!RecvAll(fd, &c, 1)) return false;
    if (c != '\n') {
      got += c;
      continue;
    }
    if (got.find(want) != std::string::npos) return got.find(R"("code":0)") != std::string::npos;
    got.clear();
  }
}

// Starts `program` (a NorvaneCore) over its command channel with a mixed
// port and tunnels to the echo and the sink server, and reads its channel to
// the end from then on.
Peers::Core StartCore(const std::string& program, std::uint16_t echo, std::uint16_t sink) {
  Peers::Core core;
  core.dir = std::make_unique<e2e::TempDir>();
  const auto& dir = core.dir->path();
  std::filesystem::create_directories(dir / "home");
  const std::uint16_t mixed = e2e::FreeLoopbackPort(), tunnel = e2e::FreeLoopbackPort(),
                      tunnel_sink = e2e::FreeLoopbackPort();
  std::ofstream(dir / "home" / "config.yaml")
      << "mode: rule\nlog-level: warning\nmixed-port: " << mixed << "\ntunnels:\n  - tcp,127.0.0.1:" << tunnel
      << ",127.0.0.1:" << echo << "\n  - tcp,127.0.0.1:" << tunnel_sink << ",127.0.0.1:" << sink
      << "\nrules:\n  - MATCH,DIRECT\n";
  const std::string path = (dir / "channel.sock").string();
  const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
  if (::bind(server, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(server, 1) != 0) {
    std::perror("core channel");
    ::close(server);
    return core;
  }
  core.child = e2e::Child::Start({program, path}, dir, dir / "core.out", dir / "core.err");
  pollfd p{server, POLLIN, 0};
  if (!core.child || ::poll(&p, 1, 15000) != 1) {
    std::fprintf(stderr, "the core did not connect: %s\n", e2e::ReadFile(dir / "core.err").c_str());
    ::close(server);
    core.child.reset();
    return core;
  }
  core.channel = ::accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(server);
  const std::string init = R"("{\"home-dir\":\")" + (dir / "home").string() + R"(\",\"version\":1}")";
  if (core.channel < 0 || !CoreCall(core.channel, "1", "initTravine", init) ||
      !CoreCall(core.channel, "2", "setupConfig", R"("{}")") || !CoreCall(core.channel, "3", "startListener", "null") ||
      !e2e::WaitTcpListening(mixed, std::chrono::seconds(5)) ||
      !e2e::WaitTcpListening(tunnel, std::chrono::seconds(5))) {
    std::fprintf(stderr, "the core did not take its configuration: %s\n", e2e::ReadFile(dir / "core.err").c_str());
    core.child.reset();
    return core;
  }
  core.mixed_port = mixed;
  core.tunnel_port = tunnel;
  core.tunnel_sink_port = tunnel_sink;
  core.drain = std::thread([fd = core.channel] {
    bench::PinToLoadCpus();
    std::vector<char> buf(1 << 16);
    while (::recv(fd, buf.data(), buf.size(), 0) > 0) {
    }
  });
  return core;
}

std::uint16_t FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa = Loopback(0);
  socklen_t len = sizeof sa;
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), len);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

}  // namespace
}  // namespace harlix

int main(int argc, char** argv) {
  using namespace harlix;
  // The relays' processors before anything starts a thread.
  if (!bench::TakeCpuOptions(argc, argv)) return 1;
  // Per-connection lines are info lines; printing them would be measured too.
  component::settings::Engine().SetLevel(log::LogLevel::kWarning);
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  std::string core_program;
  for (int i = 1; i < argc;) {
    if (std::strncmp(argv[i], "--core=", 7) == 0) {
      core_program = argv[i] + 7;
      std::copy(argv + i + 1, argv + argc, argv + i);
      --argc;
      continue;
    }
    bool* flag = std::strcmp(argv[i], "--count_syscalls") == 0 ? &g_count_syscalls
                 : std::strcmp(argv[i], "--count_calls") == 0  ? &g_count_calls
                 : std::strcmp(argv[i], "--phases") == 0       ? &g_phases
                                                               : nullptr;
    if (!flag) {
      ++i;
      continue;
    }
    *flag = true;
    std::copy(argv + i + 1, argv + argc, argv + i);
    --argc;
  }
  benchmark::Initialize(&argc, argv);

  Peers peers;
  g_peers = &peers;
  peers.echo = std::make_unique<Server>(Server::Kind::kEcho);
  peers.sink = std::make_unique<Server>(Server::Kind::kSink);
  peers.hold = std::make_unique<Server>(Server::Kind::kHold);
  tunnel::road::testing::ResetTunnel();
  tunnel::RuleList many = bench::ManyRules();
  many.push_back(tunnel::road::testing::Rule("MATCH", "", "DIRECT"));
  tunnel::road::DefaultState().UpdateRules({tunnel::road::testing::Rule("MATCH", "", "DIRECT")},
                                           {{"many", std::move(many)}}, {});
  component::settings::Engine().SetAllowedIPs({*netip::Prefix::Parse("0.0.0.0/0")});
  peers.mixed = bench::StartMixedPort();
  peers.mixed_many_rules = bench::StartMixedPort({adapter::inbound::WithSpecialRules("many")});
  peers.microsocks_port = FreePort();
  peers.microsocks = StartMicrosocks(peers.microsocks_port);
  for (auto [slot, to] :
       {std::pair{&peers.tunnel_echo, peers.echo->port()}, {&peers.tunnel_sink, peers.sink->port()}}) {
    auto tunnel =
        listener::tunnel::Listener::New("127.0.0.1:0", "127.0.0.1:" + std::to_string(to), "", tunnel::road::Default());
    if (!tunnel) {
      std::fprintf(stderr, "tunnel listener: %s\n", tunnel.error().Text().c_str());
      return 1;
    }
    *slot = std::move(*tunnel);
  }
  // As many forwarder threads as the engine has workers.
  const int workers = Runtime::Default().workers();
  peers.haproxy = StartHaproxy(workers, peers.echo->port(), peers.sink->port());
  peers.nginx = StartNginxStream(workers, peers.echo->port(), peers.sink->port());
  if (!core_program.empty()) peers.core = StartCore(core_program, peers.echo->port(), peers.sink->port());

  // Everything that relays has started on the relays' processors; the rest
  // of this thread's work is load.
  PinToLoadCpus();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double idle = IdleKiBPerConnection();
  if (g_phases) PrintPhases();

  // Rate of path `a` over rate of path `b` of one benchmark; 0 when either did not run.
  auto ratio = [&](const char* bench, int a, int b, int threads) {
    const double base = reporter.Rate(bench, std::to_string(b), threads);
    return base > 0 ? reporter.Rate(bench, std::to_string(a), threads) / base : 0.0;
  };
  auto conns = [&](int a, int b, int threads) { return ratio("BM_Connections", a, b, threads); };
  std::printf("\n%d workers, haproxy threads and nginx workers\n", workers);
  for (int threads : kClientCounts) {
    std::printf(
        "connections, %d client(s): tunnel/haproxy %.2f  mixed(socks5)/microsocks %.2f  mixed(socks5)/haproxy %.2f"
        "  core tunnel/haproxy %.2f  core socks5/microsocks %.2f\n",
        threads, conns(kTunnelPath, kHaproxyPath, threads), conns(kMixedSocks5, kMicrosocksPath, threads),
        conns(kMixedSocks5, kHaproxyPath, threads), conns(kCoreTunnelPath, kHaproxyPath, threads),
        conns(kCoreSocks5, kMicrosocksPath, threads));
    std::printf("connections, %d client(s) over direct:", threads);
    for (int p = kMixedSocks5; p <= kCoreTunnelPath; ++p) {
      if (p != kManyRules) std::printf("  %s %.2f", kPaths[p].name, conns(p, kDirectPath, threads));
    }
    std::printf("\nconnections, %d client(s): mixed(socks5) with %d rules / with one rule %.2f\n", threads,
                bench::kManyRules, conns(kManyRules, kMixedSocks5, threads));
  }
  // What each connection cost the serving threads, per path and client count.
  std::printf("\nper connection (serving threads): cpu_us / futex calls / context switches\n%-16s", "path");
  for (int threads : kClientCounts) std::printf("  %19d client(s)", threads);
  std::printf("\n");
  for (int p : {kMixedSocks5, kMixedHttp, kTunnelPath, kHaproxyPath, kNginxPath, kCoreSocks5, kCoreTunnelPath}) {
    std::printf("%-16s", kPaths[p].name);
    for (int threads : kClientCounts) {
      auto counter = [&](const char* name) {
        return reporter.Counter("BM_Connections", std::to_string(p), threads, name);
      };
      std::printf("  %8.1f / %4.2f / %4.2f", counter("cpu_us/conn"), counter("futex/conn"), counter("switches/conn"));
    }
    std::printf("\n");
  }
  auto bulk = [&](int a) { return ratio("BM_Bulk", a, kDirectPath, 1); };
  std::printf(
      "bulk over direct: mixed %.2f  tunnel %.2f  haproxy (splicing) %.2f  haproxy (copying) %.2f  nginx_stream "
      "%.2f  core socks5 %.2f  core tunnel %.2f\n",
      bulk(kMixedSocks5), bulk(kTunnelPath), bulk(kHaproxyPath), bulk(kHaproxyCopiedPath), bulk(kNginxPath),
      bulk(kCoreSocks5), bulk(kCoreTunnelPath));
  std::printf("idle: %.1f KiB resident per proxied connection (%d connections)\n", idle, kIdleConnections);

  for (auto* mixed : {&peers.mixed, &peers.mixed_many_rules}) {
    (*mixed)->Close();
    (*mixed)->WaitBlocking();
  }
  for (auto* tunnel : {&peers.tunnel_echo, &peers.tunnel_sink}) {
    (*tunnel)->Close();
    (*tunnel)->WaitBlocking();
  }
  if (peers.core.channel >= 0) {
    // The core ends once its channel does.
    ::shutdown(peers.core.channel, SHUT_RDWR);
    if (peers.core.drain.joinable()) peers.core.drain.join();
    ::close(peers.core.channel);
    if (peers.core.child) peers.core.child->Wait(std::chrono::seconds(10));
  }
  if (peers.microsocks > 0) {
    ::kill(peers.microsocks, SIGTERM);
    ::waitpid(peers.microsocks, nullptr, 0);
  }
  for (auto* f : {&peers.haproxy, &peers.nginx}) {
    if (f->child) {
      ::kill(f->child->pid(), SIGTERM);
      f->child->Wait(std::chrono::seconds(5));
    }
  }
  benchmark::Shutdown();
  Runtime::Shutdown();
  return 0;
}
