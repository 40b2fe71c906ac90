// Cost of the tunnel against a direct loopback connection measured in the
// same run. A blocking client talks to a blocking loopback server either
// directly or through a loopback acceptor and the tunnel (rule mode,
// "MATCH,DIRECT", so every connection walks the rules and dials out):
//  - bulk: 256 MiB one way per connection, the server counts and
//    acknowledges the count at the end (counters in MiB/s and "ratio", and
//    the floor relay's figures as below);
//  - connections: connect, send 16 bytes, receive the echo, close; one
//    client in sequence and 8 clients at once (counters in conn/s and
//    "ratio"). The same clients also go through a minimal blocking relay
//    (a thread per connection, accept, connect, copy both ways), the floor
//    of what any proxy that opens a second TCP connection costs here
//    ("floor_ratio": its rate over direct; "of_floor": tunnel over it).
// "ratio" is tunnel rate over direct rate. Direct and tunnel alternate which
// goes first in each iteration so that neither always meets a warmer cache.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Harlix/common/runtime/runtime.h"
#include "Harlix/component/settings/settings.h"
#include "Harlix/log/level.h"
#include "Harlix/tunnel/road/road_testing.h"
#include "Harlix/tunnel/road/tunnel.h"
#include "Harlix/tunnel/state.h"
#include "Harlix/tunnel/tunneltest/acceptor.h"

namespace harlix {
namespace {

constexpr size_t kBulk = 256u << 20;
constexpr size_t kChunk = 256u << 10;
constexpr int kServerThreads = 16;
constexpr int kConcurrentClients = 8;
constexpr std::string_view kPing = "0123456789abcdef";

// A blocking loopback TCP server: a fixed set of threads, each accepting and
// serving one connection at a time on the shared listening socket.
class Server {
 public:
  enum class Kind {
    kSink,   // reads to the end, then sends the byte count (8 bytes)
    kEcho,   // sends back whatever comes, until the end
    kRelay,  // connects to the target and copies both ways until both end
  };

  explicit Server(Kind kind, netip::AddrPort target = {}) : kind_(kind), target_(target) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), len) != 0 || ::listen(fd_, 1024) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      std::perror("bench server");
      std::abort();
    }
    addr_ = netip::AddrPort(netip::Addr::From4({127, 0, 0, 1}), ntohs(sa.sin_port));
    for (int i = 0; i < kServerThreads; ++i) threads_.emplace_back([this] { AcceptLoop(); });
  }

  ~Server() {
    ::shutdown(fd_, SHUT_RDWR);  // wakes the threads blocked in accept
    for (auto& t : threads_) t.join();
    ::close(fd_);
  }

  netip::AddrPort Addr() const { return addr_; }

 private:
  void AcceptLoop() {
    std::vector<char> buf(kChunk);
    for (;;) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      // A stuck peer must not hold a server thread for ever.
      const timeval tv{10, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      if (kind_ == Kind::kSink) {
        Sink(c, buf);
      } else if (kind_ == Kind::kEcho) {
        Echo(c, buf);
      } else {
        Relay(c, buf);
      }
      ::close(c);
    }
  }

  static void Sink(int c, std::vector<char>& buf) {
    std::uint64_t count = 0;
    for (;;) {
      const ssize_t n = ::recv(c, buf.data(), buf.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      count += static_cast<std::uint64_t>(n);
    }
    ::send(c, &count, sizeof count, MSG_NOSIGNAL);
  }

  static void Echo(int c, std::vector<char>& buf) {
    for (;;) {
      const ssize_t n = ::recv(c, buf.data(), buf.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      if (::send(c, buf.data(), static_cast<size_t>(n), MSG_NOSIGNAL) != n) return;
    }
  }

  // Copies between the client and a new connection to the target, half-
  // closing each way at its end, as any proxy must.
  void Relay(int c, std::vector<char>& buf) const {
    const int up = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    dst.sin_port = htons(target_.port());
    if (::connect(up, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
      ::close(up);
      return;
    }
    pollfd fds[2] = {{c, POLLIN, 0}, {up, POLLIN, 0}};
    bool open[2] = {true, true};
    while (open[0] || open[1]) {
      if (::poll(fds, 2, 10000) <= 0) break;
      for (int i = 0; i < 2; ++i) {
        if (!open[i] || fds[i].revents == 0) continue;
        const ssize_t n = ::recv(fds[i].fd, buf.data(), buf.size(), 0);
        if (n <= 0) {
          ::shutdown(fds[1 - i].fd, SHUT_WR);
          open[i] = false;
          fds[i].events = 0;
          continue;
        }
        if (::send(fds[1 - i].fd, buf.data(), static_cast<size_t>(n), MSG_NOSIGNAL) != n) open[0] = open[1] = false;
      }
    }
    ::close(up);
  }

  const Kind kind_;
  const netip::AddrPort target_;
  int fd_ = -1;
  netip::AddrPort addr_;
  std::vector<std::thread> threads_;
};

// The tunnel in rule mode with "MATCH,DIRECT" and a loopback acceptor that
// sends every connection to `target`.
class TunnelPath {
 public:
  explicit TunnelPath(const netip::AddrPort& target,
                      common::socket::SpreadListener::Mode spread = common::socket::SpreadListener::Mode::kPerWorker) {
    tunnel::road::testing::ResetTunnel();
    tunnel::road::DefaultState().UpdateRules({tunnel::road::testing::Rule("MATCH", "", "DIRECT")}, {}, {});
    tunnel::tunneltest::Options options;
    options.dst_ip = target.addr();
    options.dst_port = target.port();
    options.spread = spread;
    auto a = tunnel::tunneltest::Acceptor::Start(tunnel::road::Default(), options);
    if (!a) {
      std::fprintf(stderr, "acceptor: %s\n", a.error().Text().c_str());
      std::abort();
    }
    acceptor_ = *a;
  }
  ~TunnelPath() {
    acceptor_->Close();
    tunnel::road::testing::ResetTunnel();
  }
  netip::AddrPort Addr() const { return acceptor_->TcpAddr(); }

 private:
  std::shared_ptr<tunnel::tunneltest::Acceptor> acceptor_;
};

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Source ports for the clients, taken in turn from below the system's
// ephemeral range: a client then never shares its local end with one of the
// tunnel's own outbound connections, which the loopback detector would take
// for a connection looping back into the engine.
class SourcePorts {
 public:
  SourcePorts() {
    unsigned low = 0;
    if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
      if (std::fscanf(f, "%u", &low) != 1) low = 0;
      std::fclose(f);
    }
    if (low < kFirst + 4096) {
      std::fprintf(stderr, "ephemeral ports start at %u: too few ports below them for the clients\n", low);
      std::abort();
    }
    end_ = low;
  }
  std::uint16_t Next() { return static_cast<std::uint16_t>(kFirst + next_.fetch_add(1) % (end_ - kFirst)); }

 private:
  static constexpr unsigned kFirst = 10000;
  unsigned end_ = 0;
  std::atomic<unsigned> next_ = 0;
};

SourcePorts& Ports() {
  static SourcePorts ports;
  return ports;
}

// A blocking client connection from 127.0.0.1 on a port of SourcePorts.
class Client {
 public:
  explicit Client(const netip::AddrPort& to) {
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    dst.sin_port = htons(to.port());
    // A port some other socket holds is passed over for the next one.
    for (int attempt = 0; attempt < 16 && fd_ < 0; ++attempt) {
      fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
      const int one = 1;
      ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in src = dst;
      src.sin_port = htons(Ports().Next());
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src) == 0 &&
          ::connect(fd_, reinterpret_cast<sockaddr*>(&dst), sizeof dst) == 0) {
        break;
      }
      const bool port_taken = errno == EADDRINUSE || errno == EADDRNOTAVAIL;
      ::close(fd_);
      fd_ = -1;
      if (!port_taken) break;
    }
    if (fd_ < 0) return;
    // A stuck tunnel fails the run instead of hanging it.
    const timeval tv{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool Send(std::string_view s) { return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == ssize_t(s.size()); }
  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }
  // Receives exactly `n` bytes; false on end of stream, time-out or error.
  bool RecvExactly(char* out, size_t n) {
    for (size_t got = 0; got < n;) {
      const ssize_t r = ::recv(fd_, out + got, n - got, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }

 private:
  int fd_ = -1;
};

// Sends kBulk bytes to a sink at `to` and waits for its count; seconds taken,
// or a negative value when the transfer failed.
double Bulk(const netip::AddrPort& to) {
  static const std::string chunk(kChunk, '\x5a');
  const auto start = std::chrono::steady_clock::now();
  Client c(to);
  if (!c.connected()) return -1;
  for (size_t done = 0; done < kBulk; done += chunk.size()) {
    if (!c.Send(chunk)) return -1;
  }
  c.ShutdownWrite();
  std::uint64_t count = 0;
  if (!c.RecvExactly(reinterpret_cast<char*>(&count), sizeof count)) return -1;
  return count == kBulk ? Seconds(start) : -1;
}

// One short connection: connect, send, receive the echo, close.
bool Ping(const netip::AddrPort& to) {
  Client c(to);
  char echo[kPing.size()];
  return c.connected() && c.Send(kPing) && c.RecvExactly(echo, sizeof echo) &&
         std::string_view(echo, sizeof echo) == kPing;
}

// `count` short connections from each of `clients` threads at once; seconds
// taken, or a negative value when any connection failed.
double Pings(const netip::AddrPort& to, int clients, int count) {
  std::atomic<int> failed = 0;
  const auto start = std::chrono::steady_clock::now();
  auto run = [&] {
    for (int i = 0; i < count; ++i) {
      if (!Ping(to)) failed.fetch_add(1);
    }
  };
  if (clients == 1) {
    run();
  } else {
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) threads.emplace_back(run);
    for (auto& t : threads) t.join();
  }
  const double took = Seconds(start);
  if (failed.load() > 0) {
    std::fprintf(stderr, "%d of %d connections failed\n", failed.load(), clients * count);
    return -1;
  }
  return took;
}

// Runs `measure` against the direct and the tunnel address, alternating
// which goes first, and sums the seconds. False when a measurement failed.
template <class Measure>
bool Both(benchmark::State& state, const netip::AddrPort& direct_at, const netip::AddrPort& tunnel_at, Measure measure,
          double& direct, double& tunneled) {
  const bool direct_first = state.iterations() % 2 == 0;
  const double first = measure(direct_first ? direct_at : tunnel_at);
  const double second = measure(direct_first ? tunnel_at : direct_at);
  if (first < 0 || second < 0) {
    state.SkipWithError("a transfer through the loopback failed");
    return false;
  }
  direct += direct_first ? first : second;
  tunneled += direct_first ? second : first;
  state.SetIterationTime(direct_first ? second : first);
  return true;
}

void BM_Bulk(benchmark::State& state) {
  Server sink(Server::Kind::kSink);
  Server floor_relay(Server::Kind::kRelay, sink.Addr());
  TunnelPath path(sink.Addr());
  double direct = 0, tunneled = 0, floor = 0;
  for (auto _ : state) {
    if (!Both(state, sink.Addr(), path.Addr(), Bulk, direct, tunneled)) return;
    const double f = Bulk(floor_relay.Addr());
    if (f < 0) return state.SkipWithError("a transfer through the floor relay failed");
    floor += f;
  }
  const double mib = static_cast<double>(kBulk) * static_cast<double>(state.iterations()) / (1 << 20);
  state.counters["direct_MiBps"] = mib / direct;
  state.counters["tunnel_MiBps"] = mib / tunneled;
  state.counters["ratio"] = direct / tunneled;
  state.counters["floor_ratio"] = direct / floor;
  state.counters["of_floor"] = floor / tunneled;
}
BENCHMARK(BM_Bulk)->UseManualTime()->Iterations(4)->Unit(benchmark::kMillisecond);

// Arguments: concurrent clients, connections per client per iteration, and
// how the acceptor spreads connections over the workers (0: a listening
// socket per worker, 1: one listening socket handing connections over).
void BM_Connections(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  const int count = static_cast<int>(state.range(1));
  const auto spread = state.range(2) == 0 ? common::socket::SpreadListener::Mode::kPerWorker
                                          : common::socket::SpreadListener::Mode::kHandOver;
  Server echo(Server::Kind::kEcho);
  Server floor_relay(Server::Kind::kRelay, echo.Addr());
  TunnelPath path(echo.Addr(), spread);
  auto measure = [&](const netip::AddrPort& to) { return Pings(to, clients, count); };
  double direct = 0, tunneled = 0, floor = 0;
  for (auto _ : state) {
    if (!Both(state, echo.Addr(), path.Addr(), measure, direct, tunneled)) return;
    const double f = measure(floor_relay.Addr());
    if (f < 0) return state.SkipWithError("a transfer through the floor relay failed");
    floor += f;
  }
  const double conns = static_cast<double>(clients) * count * static_cast<double>(state.iterations());
  state.counters["direct_conn_per_s"] = conns / direct;
  state.counters["tunnel_conn_per_s"] = conns / tunneled;
  state.counters["ratio"] = direct / tunneled;
  state.counters["floor_ratio"] = direct / floor;
  state.counters["of_floor"] = floor / tunneled;
}
BENCHMARK(BM_Connections)
    ->Args({1, 2000, 0})
    ->Args({kConcurrentClients, 500, 0})
    ->Args({1, 2000, 1})
    ->Args({kConcurrentClients, 500, 1})
    ->ArgNames({"clients", "conns", "handover"})
    ->UseManualTime()
    ->Iterations(4)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace harlix

int main(int argc, char** argv) {
  // Per-connection lines are info lines; printing them would be measured too.
  harlix::component::settings::Engine().SetLevel(harlix::log::LogLevel::kWarning);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  harlix::Runtime::Shutdown();
  return 0;
}
