// Shadowsocks, our pair against shadowsocks-libev's, on the same load:
//  - ours:   client → our mixed listener (SOCKS5) → our Shadowsocks outbound
//            → our Shadowsocks server → DIRECT → loopback server;
//  - libev:  client → ss-local (SOCKS5) → ss-server → loopback server;
//  - direct: client → loopback server.
// For aes-128-gcm and chacha20-ietf-poly1305 (and 2022-blake3-aes-128-gcm,
// ours and direct only: libev lacks it): bulk (64 MiB one way per
// connection, four connections at once; MiB/s) and connections (SOCKS5
// handshake, 16 bytes echoed, close; 8 clients at once, and 1 client for
// the time of one connection through each pair; conn/s). The end
// prints ours/libev and ours/direct; nothing is asserted. BM_Seal seals
// 16 KiB chunks with our 8-round ChaCha AEAD against OpenSSL's
// ChaCha20-Poly1305 on one core (MiB/s). With --phases the end also shows
// where one client's connection spends its time on each path (aes-128-gcm):
// connect, the SOCKS5 greeting's answer, the request's, the echoed bytes,
// the close; once back to back and once with a pause after each close, in
// which the pair finishes tearing the last connection down.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "Harlix/adapter/inbound/addition.h"
#include "Harlix/adapter/outbound/shadowsocks.h"
#include "Harlix/common/runtime/runtime.h"
#include "Harlix/component/settings/settings.h"
#include "Harlix/listener/shadowsocks/server.h"
#include "Harlix/log/level.h"
#include "Harlix/transport/shadowsocks/shadowaead/conn.h"
#include "Harlix/tunnel/road/tunnel.h"
#include "bench/connection_steps.h"
#include "bench/ratio_reporter.h"
#include "tests/listener_e2e/fixture.h"
#include "tests/tunnel_e2e/child.h"

namespace harlix {
namespace {

using namespace std::chrono_literals;

constexpr size_t kBulk = 64u << 20;
constexpr int kBulkClients = 4;
constexpr int kConnsPerIteration = 1200;  // shared out among the clients
constexpr const char* kMethods[] = {"aes-128-gcm", "chacha20-ietf-poly1305", "2022-blake3-aes-128-gcm"};
constexpr int kNumMethods = 3;
constexpr int kLibevMethods = 2;  // the first ones
constexpr const char* kPaths[] = {"direct", "ours", "libev"};
constexpr const char* kKey = "bench-secret";
constexpr const char* kKey2022 = "YmVuY2gtc2VjcmV0MjAyMg==";  // 16 bytes, Base64

const char* KeyFor(int method) { return method < kLibevMethods ? kKey : kKey2022; }

// Client source ports below the system's ephemeral range, so a client never
// shares its local port with one of the engine's own outbound connections
// (the loopback detector would take it for a loop).
std::uint16_t NextSourcePort() {
  static std::atomic<unsigned> next{0};
  return static_cast<std::uint16_t>(10000 + next.fetch_add(1) % 20000);
}

int Connect(std::uint16_t port) {
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  dst.sin_port = htons(port);
  for (int attempt = 0; attempt < 16; ++attempt) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in src = dst;
    src.sin_port = htons(NextSourcePort());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) == 0 &&
        ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) == 0) {
      const timeval tv{30, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return fd;
    }
    ::close(fd);
  }
  return -1;
}

bool RecvAll(int fd, void* p, size_t n) {
  auto* b = static_cast<char*>(p);
  while (n) {
    const ssize_t r = ::recv(fd, b, n, 0);
    if (r <= 0) return false;
    b += r;
    n -= size_t(r);
  }
  return true;
}

// The SOCKS5 greeting (no authentication) and its answer.
bool Socks5Greeting(int fd) {
  const unsigned char hello[] = {5, 1, 0};
  unsigned char reply[2];
  return ::send(fd, hello, 3, MSG_NOSIGNAL) == 3 && RecvAll(fd, reply, 2) && reply[1] == 0;
}

// A CONNECT request to 127.0.0.1:target and its answer.
bool Socks5Request(int fd, std::uint16_t target) {
  unsigned char reply[10];
  const unsigned char req[] = {5, 1, 0, 1, 127, 0, 0, 1, std::uint8_t(target >> 8), std::uint8_t(target)};
  return ::send(fd, req, sizeof req, MSG_NOSIGNAL) == ssize_t(sizeof req) && RecvAll(fd, reply, 10) && reply[1] == 0;
}

// The SOCKS5 CONNECT handshake to 127.0.0.1:`target`, without authentication.
bool Socks5(int fd, std::uint16_t target) { return Socks5Greeting(fd) && Socks5Request(fd, target); }

// Blocking loopback servers: sink (counts, answers the count) or echo.
class Server {
 public:
  explicit Server(bool sink) : sink_(sink) {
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
    port_ = ntohs(sa.sin_port);
    for (int i = 0; i < 16; ++i) threads_.emplace_back([this] { Loop(); });
  }
  ~Server() {
    ::shutdown(fd_, SHUT_RDWR);
    for (auto& t : threads_) t.join();
    ::close(fd_);
  }
  std::uint16_t Port() const { return port_; }

 private:
  void Loop() {
    std::vector<char> buf(256 << 10);
    for (;;) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      const timeval tv{30, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      // The sink is told the length first and answers the count once it
      // has it all: a half-close would end the whole connection at libev.
      std::uint64_t want = 0, count = 0;
      if (sink_ && !RecvAll(c, &want, sizeof want)) want = 0;
      for (;;) {
        if (sink_ && count >= want) break;
        const ssize_t n = ::recv(c, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        if (sink_) {
          count += std::uint64_t(n);
        } else if (::send(c, buf.data(), size_t(n), MSG_NOSIGNAL) != n) {
          break;
        }
      }
      if (sink_) ::send(c, &count, sizeof count, MSG_NOSIGNAL);
      ::close(c);
    }
  }
  bool sink_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::vector<std::thread> threads_;
};

// Everything the runs share, set up once.
struct World {
  std::unique_ptr<Server> sink = std::make_unique<Server>(true), echo = std::make_unique<Server>(false);
  e2e::TempDir dir;
  std::unique_ptr<e2e::Listeners> listeners = std::make_unique<e2e::Listeners>();
  std::vector<std::unique_ptr<listener::shadowsocks::Listener>> servers;
  std::vector<std::unique_ptr<e2e::Child>> children;
  std::uint16_t ours[kNumMethods] = {}, libev[kNumMethods] = {};

  World() {
    const std::string ss_server = e2e::FindProgram({"/usr/bin/ss-server"});
    const std::string ss_local = e2e::FindProgram({"/usr/bin/ss-local"});
    tunnel::road::testing::ResetTunnel();
    tunnel::ProxyTable table = tunnel::road::testing::Builtins();
    for (int m = 0; m < kNumMethods; ++m) {
      const std::uint16_t server_port = e2e::FreeLoopbackPort();
      listener::shadowsocks::ShadowsocksServer cfg;
      cfg.enable = true;
      cfg.listen = "127.0.0.1:" + std::to_string(server_port);
      cfg.cipher = kMethods[m];
      cfg.password = KeyFor(m);
      auto l = listener::shadowsocks::Listener::New(cfg, tunnel::road::Default());
      if (!l) std::abort();
      servers.push_back(std::move(*l));
      adapter::outbound::ShadowSocksOption o;
      o.name = std::string("ss-") + kMethods[m];
      o.server = "127.0.0.1";
      o.port = server_port;
      o.password = KeyFor(m);
      o.cipher = kMethods[m];
      table[o.name] = tunnel::road::testing::Wrap(*adapter::outbound::NewShadowSocks(o));
      auto& mixed =
          listeners->Start(e2e::Kind::kMixed, nullptr,
                           {adapter::inbound::WithInName("bench"), adapter::inbound::WithSpecialProxy(o.name)});
      ours[m] = e2e::PortOf(mixed.Address());

      if (ss_server.empty() || ss_local.empty() || m >= kLibevMethods) continue;
      const std::uint16_t lp = e2e::FreeLoopbackPort(), ll = e2e::FreeLoopbackPort();
      children.push_back(
          e2e::Child::Start({ss_server, "-s", "127.0.0.1", "-p", std::to_string(lp), "-k", kKey, "-m", kMethods[m]},
                            dir.path(), dir.path() / "server.out", dir.path() / "server.err"));
      children.push_back(e2e::Child::Start({ss_local, "-s", "127.0.0.1", "-p", std::to_string(lp), "-l",
                                            std::to_string(ll), "-b", "127.0.0.1", "-k", kKey, "-m", kMethods[m]},
                                           dir.path(), dir.path() / "local.out", dir.path() / "local.err"));
      if (e2e::WaitTcpListening(lp, 10s) && e2e::WaitTcpListening(ll, 10s)) libev[m] = ll;
    }
    tunnel::road::DefaultState().UpdateProxies(table);
    tunnel::road::DefaultState().UpdateRules({tunnel::road::testing::Rule("MATCH", "", "DIRECT")}, {}, {});
  }

  // The entry port of `path` for `method` and whether it speaks SOCKS5.
  std::pair<std::uint16_t, bool> Entry(int path, int method, bool sink) const {
    if (path == 0) return {sink ? this->sink->Port() : echo->Port(), false};
    return {path == 1 ? ours[method] : libev[method], true};
  }
};

World* the_world = nullptr;

World& TheWorld() {
  static World* w = the_world = new World();
  return *w;
}

// Ends the shadowsocks-libev programs, which would otherwise outlive the
// benchmark; the rest of the world is left to the process's end.
void StopPeers() {
  if (the_world) the_world->children.clear();
}

int Open(int path, int method, bool sink) {
  World& w = TheWorld();
  const auto [port, socks] = w.Entry(path, method, sink);
  if (port == 0) return -1;
  const int fd = Connect(port);
  if (fd < 0) return -1;
  if (socks && !Socks5(fd, sink ? w.sink->Port() : w.echo->Port())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void BM_Bulk(benchmark::State& state) {
  const int path = int(state.range(0)), method = int(state.range(1));
  if (path != 0 && TheWorld().Entry(path, method, true).first == 0) {
    state.SkipWithError("shadowsocks-libev is not installed or lacks the method");
    return;
  }
  std::atomic<bool> failed{false};
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> clients;
    for (int i = 0; i < kBulkClients; ++i) {
      clients.emplace_back([&] {
        const int fd = Open(path, method, true);
        if (fd < 0) return void(failed = true);
        std::vector<char> buf(256 << 10, 'x');
        const std::uint64_t len = kBulk;
        if (::send(fd, &len, sizeof len, MSG_NOSIGNAL) != ssize_t(sizeof len)) return failed = true, void(::close(fd));
        for (size_t sent = 0; sent < kBulk;) {
          const ssize_t n = ::send(fd, buf.data(), std::min(buf.size(), kBulk - sent), MSG_NOSIGNAL);
          if (n <= 0) return failed = true, void(::close(fd));
          sent += size_t(n);
        }
        std::uint64_t count = 0;
        if (!RecvAll(fd, &count, sizeof count) || count != kBulk) failed = true;
        ::close(fd);
      });
    }
    for (auto& t : clients) t.join();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  if (failed) state.SkipWithError("a transfer failed");
  state.SetItemsProcessed(state.iterations() * kBulkClients * int64_t(kBulk >> 20));
  state.SetLabel(std::string(kPaths[path]) + " " + kMethods[method] + " (items = MiB)");
}

void BM_Connections(benchmark::State& state) {
  const int path = int(state.range(0)), method = int(state.range(1)), client_count = int(state.range(2));
  if (path != 0 && TheWorld().Entry(path, method, false).first == 0) {
    state.SkipWithError("shadowsocks-libev is not installed or lacks the method");
    return;
  }
  const int per_client = kConnsPerIteration / client_count;
  std::atomic<bool> failed{false};
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> clients;
    for (int i = 0; i < client_count; ++i) {
      clients.emplace_back([&] {
        char ping[16] = "0123456789abcde", pong[16];
        for (int k = 0; k < per_client; ++k) {
          const int fd = Open(path, method, false);
          if (fd < 0) return void(failed = true);
          if (::send(fd, ping, sizeof ping, MSG_NOSIGNAL) != ssize_t(sizeof ping) || !RecvAll(fd, pong, sizeof pong)) {
            failed = true;
          }
          ::close(fd);
        }
      });
    }
    for (auto& t : clients) t.join();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  if (failed) state.SkipWithError("a connection failed");
  state.SetItemsProcessed(state.iterations() * client_count * per_client);
  state.SetLabel(std::string(kPaths[path]) + " " + kMethods[method] + " (items = connections)");
}

void BM_Seal(benchmark::State& state) {
  namespace aead = transport::shadowsocks::shadowaead;
  const std::vector<std::uint8_t> key(32, 9);
  auto sealer = state.range(0) == 0 ? aead::NewChacha8Poly1305(key) : aead::NewChacha20Poly1305(key);
  std::uint8_t nonce[12] = {};
  std::vector<std::byte> buf(16384 + aead::kTagSize);
  constexpr int kChunks = 64;  // 1 MiB per iteration
  for (auto _ : state) {
    for (int i = 0; i < kChunks; ++i) {
      (*sealer)->Seal(nonce, std::span(buf).first(16384), buf.data());
      aead::Increment(std::span(nonce));
    }
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(state.range(0) == 0 ? "chacha8-ietf-poly1305 (items = MiB)" : "chacha20-ietf-poly1305 (items = MiB)");
}

BENCHMARK(BM_Seal)->Arg(0)->Arg(1)->ArgName("aead")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Bulk)
    ->ArgsProduct({{0, 1, 2}, {0, 1, 2}})
    ->ArgNames({"path", "method"})
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Connections)
    ->ArgsProduct({{0, 1, 2}, {0, 1, 2}, {8, 1}})
    ->ArgNames({"path", "method", "clients"})
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// One client, connection after connection through each path (see
// bench/connection_steps.h); `pause`: idle time after each close.
void PrintPhases(std::chrono::microseconds pause) {
  constexpr int kConnections = 3000;
  constexpr int kMethod = 0;  // aes-128-gcm
  constexpr int kWidth = 8;
  using Clock = std::chrono::steady_clock;
  World& w = TheWorld();
  const std::uint16_t target = w.echo->Port();
  std::printf("\nphases of a connection, 1 client, %d connections, %s, %lld us pause after each, mean us:\n",
              kConnections, kMethods[kMethod], static_cast<long long>(pause.count()));
  bench::PrintStepsHeading(kWidth);
  for (int path = 0; path < 3; ++path) {
    const auto [port, socks] = w.Entry(path, kMethod, false);
    if (port == 0) continue;
    bench::PrintSteps(kPaths[path], kWidth, kConnections, [&](Clock::time_point(&t)[bench::kSteps + 1]) {
      t[0] = Clock::now();
      const int fd = Connect(port);
      if (fd < 0) return false;
      t[1] = Clock::now();
      bool ok = !socks || Socks5Greeting(fd);
      t[2] = Clock::now();
      ok = ok && (!socks || Socks5Request(fd, target));
      t[3] = Clock::now();
      char ping[16] = "0123456789abcde", pong[16];
      ok = ok && ::send(fd, ping, sizeof ping, MSG_NOSIGNAL) == ssize_t(sizeof ping) && RecvAll(fd, pong, sizeof pong);
      t[4] = Clock::now();
      ::close(fd);
      t[5] = Clock::now();
      std::this_thread::sleep_for(pause);
      return ok;
    });
  }
}

}  // namespace
}  // namespace harlix

int main(int argc, char** argv) {
  harlix::component::settings::Engine().SetLevel(harlix::log::LogLevel::kWarning);
  bool phases = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--phases") != 0) continue;
    phases = true;
    std::copy(argv + i + 1, argv + argc, argv + i);
    --argc;
    break;
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Bulk, then connections with 8 clients and with 1.
  for (const char* clients : {"", "/clients:8", "/clients:1"}) {
    const char* bench = *clients ? "BM_Connections" : "BM_Bulk";
    for (int m = 0; m < harlix::kNumMethods; ++m) {
      auto args_of = [&](int p) { return "path:" + std::to_string(p) + "/method:" + std::to_string(m) + clients; };
      const double ours = reporter.Rate(bench, args_of(1), 1), libev = reporter.Rate(bench, args_of(2), 1),
                   direct = reporter.Rate(bench, args_of(0), 1);
      std::printf("%-15s %-10s %-24s ours/libev %.2f  ours/direct %.2f  libev/direct %.2f\n", bench,
                  *clients ? clients + 1 : "", harlix::kMethods[m], libev > 0 ? ours / libev : 0.0,
                  direct > 0 ? ours / direct : 0.0, direct > 0 ? libev / direct : 0.0);
    }
  }
  const double chacha20 = reporter.Rate("BM_Seal", "aead:1", 1);
  std::printf("%-15s chacha8/chacha20 %.2f\n", "BM_Seal",
              chacha20 > 0 ? reporter.Rate("BM_Seal", "aead:0", 1) / chacha20 : 0.0);
  if (phases) {
    harlix::PrintPhases(std::chrono::microseconds(0));
    harlix::PrintPhases(std::chrono::milliseconds(1));
  }
  harlix::StopPeers();
  benchmark::Shutdown();
  harlix::Runtime::Shutdown();
  return 0;
}
