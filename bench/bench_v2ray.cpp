// VMess (aes-128-gcm over TLS) and Trojan (TLS) through our outbounds
// against v2ray's own client, to the same v2ray server, on the same load:
//  - ours:   client → our mixed listener (SOCKS5) → our outbound → v2ray
//            server → loopback server;
//  - v2ray:  client → v2ray client (SOCKS5 inbound → its outbound) → the
//            same v2ray server → loopback server;
//  - direct: client → loopback server.
// Bulk (64 MiB one way per connection, four at once; MiB/s) and connections
// (SOCKS5 handshake, 16 bytes echoed, close; 8 clients at once; conn/s).
// The end prints ours/v2ray and ours/direct; nothing is asserted.
// BENCH_DEBUG=1 prints why a connection failed and how many VMess requests
// the v2ray server logged as rejected replays.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "Harlix/adapter/inbound/addition.h"
#include "Harlix/adapter/outbound/trojan.h"
#include "Harlix/adapter/outbound/vmess.h"
#include "Harlix/common/runtime/runtime.h"
#include "Harlix/component/ca/keypair.h"
#include "Harlix/component/settings/settings.h"
#include "Harlix/log/level.h"
#include "Harlix/tunnel/road/tunnel.h"
#include "bench/loopback_peers.h"
#include "bench/ratio_reporter.h"
#include "tests/listener_e2e/fixture.h"
#include "tests/tunnel_e2e/child.h"

namespace harlix {
namespace {

using namespace std::chrono_literals;
using bench::Connect;
using bench::RecvAll;

constexpr size_t kBulk = 64u << 20;
constexpr int kBulkClients = 4;
constexpr int kConnClients = 8;
constexpr int kConnsPerClient = 150;
constexpr const char* kProtocols[] = {"vmess-tls", "trojan-tls"};
constexpr int kNumProtocols = 2;
constexpr const char* kPaths[] = {"direct", "ours", "v2ray"};
constexpr const char* kUUID = "6f0b1a52-93c4-4d0e-9a43-2b1e5fd0c7a1";
constexpr const char* kPassword = "bench-trojan";
// v2ray keeps a connection whose one direction ended open for a second by
// default; both sides close at once here, as ours does.
const std::string kPolicy = R"("policy":{"levels":{"0":{"uplinkOnly":0,"downlinkOnly":0}}},)";
// v2ray's server checks each VMess request's authentication id against a
// filter of the ids it saw in the last two minutes. The filter has false
// positives, more as it fills: over one run of 3,600 connections about one
// fresh request is taken for a replay, from v2ray's own client as from ours.
// Such a request gets no answer: the server reads everything sent, dials
// nothing and holds the connection until the client gives up. So a
// connection whose echo does not come within kEchoWait is tried again on a
// fresh connection (kAttempts in all); the waits are left out of the timed
// work and the retries are reported as the "retried" counter.
constexpr auto kEchoWait = 5s;
constexpr int kAttempts = 3;

std::string ServerLog(const e2e::TempDir& dir) { return (dir.path() / "server.log").string(); }

struct World {
  std::unique_ptr<bench::Server> sink = std::make_unique<bench::Server>(true),
                                 echo = std::make_unique<bench::Server>(false);
  e2e::TempDir dir;
  std::unique_ptr<e2e::Listeners> listeners = std::make_unique<e2e::Listeners>();
  std::vector<std::unique_ptr<e2e::Child>> children;
  std::uint16_t ours[kNumProtocols] = {}, theirs[kNumProtocols] = {};

  World() {
    const std::string v2ray = e2e::FindProgram({"/usr/bin/v2ray"});
    if (v2ray.empty()) return;
    auto pair = component::ca::NewRandomTLSKeyPair("p256");
    const std::string cert = (dir.path() / "cert.pem").string(), key = (dir.path() / "key.pem").string();
    std::ofstream(cert) << pair->cert_pem;
    std::ofstream(key) << pair->key_pem;
    const std::uint16_t vm = e2e::FreeLoopbackPort(), tr = e2e::FreeLoopbackPort();
    const std::string tls =
        R"("streamSettings":{"security":"tls","tlsSettings":{"certificates":[{"certificateFile":")" + cert +
        R"(","keyFile":")" + key + R"("}]}})";
    // The server's log names the requests it rejected; it is kept only when
    // asked for, as it costs the server a few lines per connection.
    const std::string server_log = std::getenv("BENCH_DEBUG")
                                       ? R"({"log":{"loglevel":"info","error":")" + ServerLog(dir) + R"("},)"
                                       : std::string(R"({"log":{"loglevel":"none"},)");
    const std::string server = server_log + kPolicy + R"("inbounds":[{"listen":"127.0.0.1","port":)" +
                               std::to_string(vm) + R"(,"protocol":"vmess","settings":{"clients":[{"id":")" + kUUID +
                               R"(","alterId":0}]},)" + tls + R"(},{"listen":"127.0.0.1","port":)" +
                               std::to_string(tr) + R"(,"protocol":"trojan","settings":{"clients":[{"password":")" +
                               kPassword + R"("}]},)" + tls + R"(}],"outbounds":[{"protocol":"freedom"}]})";
    const std::uint16_t cvm = e2e::FreeLoopbackPort(), ctr = e2e::FreeLoopbackPort();
    const std::string ctls = R"("streamSettings":{"security":"tls","tlsSettings":{"allowInsecure":true}})";
    const std::string client =
        R"({"log":{"loglevel":"none"},)" + kPolicy + R"("inbounds":[{"tag":"in-vm","listen":"127.0.0.1","port":)" +
        std::to_string(cvm) + R"(,"protocol":"socks","settings":{"auth":"noauth"}},)" +
        R"({"tag":"in-tr","listen":"127.0.0.1","port":)" + std::to_string(ctr) +
        R"(,"protocol":"socks","settings":{"auth":"noauth"}}],"outbounds":[)" +
        R"({"tag":"vm","protocol":"vmess","settings":{"vnext":[{"address":"127.0.0.1","port":)" + std::to_string(vm) +
        R"(,"users":[{"id":")" + kUUID + R"(","alterId":0,"security":"aes-128-gcm"}]}]},)" + ctls + "}," +
        R"({"tag":"tr","protocol":"trojan","settings":{"servers":[{"address":"127.0.0.1","port":)" +
        std::to_string(tr) + R"(,"password":")" + kPassword + R"("}]},)" + ctls + "}]," +
        R"("routing":{"rules":[{"type":"field","inboundTag":["in-vm"],"outboundTag":"vm"},)" +
        R"({"type":"field","inboundTag":["in-tr"],"outboundTag":"tr"}]}})";
    std::ofstream(dir.path() / "server.json") << server;
    std::ofstream(dir.path() / "client.json") << client;
    children.push_back(e2e::Child::Start({v2ray, "-config", (dir.path() / "server.json").string()}, dir.path(),
                                         dir.path() / "server.out", dir.path() / "server.err"));
    children.push_back(e2e::Child::Start({v2ray, "-config", (dir.path() / "client.json").string()}, dir.path(),
                                         dir.path() / "client.out", dir.path() / "client.err"));
    if (!e2e::WaitTcpListening(vm, 10s) || !e2e::WaitTcpListening(tr, 10s) || !e2e::WaitTcpListening(cvm, 10s) ||
        !e2e::WaitTcpListening(ctr, 10s)) {
      return;
    }
    theirs[0] = cvm;
    theirs[1] = ctr;

    tunnel::road::testing::ResetTunnel();
    tunnel::ProxyTable table = tunnel::road::testing::Builtins();
    adapter::outbound::VmessOption v;
    v.name = "vmess";
    v.server = "127.0.0.1";
    v.port = vm;
    v.uuid = kUUID;
    v.cipher = "aes-128-gcm";
    v.tls = true;
    v.fingerprint = pair->fingerprint;
    table[v.name] = tunnel::road::testing::Wrap(*adapter::outbound::NewVmess(v));
    adapter::outbound::TrojanOption t;
    t.name = "trojan";
    t.server = "127.0.0.1";
    t.port = tr;
    t.password = kPassword;
    t.fingerprint = pair->fingerprint;
    table[t.name] = tunnel::road::testing::Wrap(*adapter::outbound::NewTrojan(t));
    for (int p = 0; p < kNumProtocols; ++p) {
      const std::string name = p == 0 ? "vmess" : "trojan";
      auto& mixed = listeners->Start(e2e::Kind::kMixed, nullptr,
                                     {adapter::inbound::WithInName("bench"), adapter::inbound::WithSpecialProxy(name)});
      ours[p] = e2e::PortOf(mixed.Address());
    }
    tunnel::road::DefaultState().UpdateProxies(table);
    tunnel::road::DefaultState().UpdateRules({tunnel::road::testing::Rule("MATCH", "", "DIRECT")}, {}, {});
  }

  std::pair<std::uint16_t, bool> Entry(int path, int protocol, bool to_sink) const {
    if (path == 0) return {to_sink ? sink->Port() : echo->Port(), false};
    return {path == 1 ? ours[protocol] : theirs[protocol], true};
  }
};

World* the_world = nullptr;

// Made once, also when the first benchmark to ask runs on several threads.
World& TheWorld() {
  static World* w = the_world = new World();
  return *w;
}

// Ends the v2ray programs and removes their folder; the rest of the world
// is left to the process's end.
void StopPeers() {
  if (!the_world) return;
  the_world->children.clear();
  if (std::getenv("BENCH_DEBUG")) {
    std::ifstream log(ServerLog(the_world->dir));
    int replays = 0;
    for (std::string line; std::getline(log, line);) replays += line.find("replayed request") != std::string::npos;
    // The server drops log lines under load, so this is a lower bound.
    std::fprintf(stderr, "v2ray server: at least %d VMess requests rejected as replays\n", replays);
  }
  std::error_code ec;
  std::filesystem::remove_all(the_world->dir.path(), ec);
}

int Open(int path, int protocol, bool to_sink) {
  World& w = TheWorld();
  const auto [port, socks] = w.Entry(path, protocol, to_sink);
  if (port == 0) return -1;
  const int fd = Connect(port);
  if (fd < 0) return -1;
  if (socks && !bench::Socks5(fd, to_sink ? w.sink->Port() : w.echo->Port())) {
    if (std::getenv("BENCH_DEBUG")) std::fprintf(stderr, "socks failed: %s\n", std::strerror(errno));
    ::close(fd);
    return -1;
  }
  return fd;
}

void BM_Bulk(benchmark::State& state) {
  const int path = int(state.range(0)), protocol = int(state.range(1));
  if (path != 0 && TheWorld().Entry(path, protocol, true).first == 0) {
    state.SkipWithError("v2ray is not installed or did not start");
    return;
  }
  std::atomic<bool> failed{false};
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> clients;
    for (int i = 0; i < kBulkClients; ++i) {
      clients.emplace_back([&] {
        const int fd = Open(path, protocol, true);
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
  state.SetLabel(std::string(kPaths[path]) + " " + kProtocols[protocol] + " (items = MiB)");
}

void BM_Connections(benchmark::State& state) {
  const int path = int(state.range(0)), protocol = int(state.range(1));
  if (path != 0 && TheWorld().Entry(path, protocol, false).first == 0) {
    state.SkipWithError("v2ray is not installed or did not start");
    return;
  }
  std::atomic<bool> failed{false};
  std::atomic<int> retried{0};
  for (auto _ : state) {
    // Each client's time less its waits for echoes that never came; the
    // iteration takes the longest.
    std::vector<double> busy(kConnClients);
    std::vector<std::thread> clients;
    for (int i = 0; i < kConnClients; ++i) {
      clients.emplace_back([&, i] {
        using Clock = std::chrono::steady_clock;
        const auto start = Clock::now();
        Clock::duration waited{};
        char ping[16] = "0123456789abcde", pong[16];
        for (int k = 0; k < kConnsPerClient && !failed; ++k) {
          for (int attempt = 0;; ++attempt) {
            const int fd = Open(path, protocol, false);
            if (fd < 0) return void(failed = true);
            const timeval wait{std::chrono::duration_cast<std::chrono::seconds>(kEchoWait).count(), 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
            const auto sent = Clock::now();
            const bool echoed =
                ::send(fd, ping, sizeof ping, MSG_NOSIGNAL) == ssize_t(sizeof ping) && RecvAll(fd, pong, sizeof pong);
            if (!echoed && std::getenv("BENCH_DEBUG")) std::fprintf(stderr, "echo failed: %s\n", std::strerror(errno));
            ::close(fd);
            if (echoed) break;
            if (attempt + 1 == kAttempts) return void(failed = true);
            waited += Clock::now() - sent;
            ++retried;
          }
        }
        busy[i] = std::chrono::duration<double>(Clock::now() - start - waited).count();
      });
    }
    for (auto& t : clients) t.join();
    state.SetIterationTime(*std::max_element(busy.begin(), busy.end()));
  }
  if (failed) state.SkipWithError("a connection failed");
  state.counters["retried"] = retried.load();
  state.SetItemsProcessed(state.iterations() * kConnClients * kConnsPerClient);
  state.SetLabel(std::string(kPaths[path]) + " " + kProtocols[protocol] + " (items = connections)");
}

BENCHMARK(BM_Bulk)
    ->ArgsProduct({{0, 1, 2}, {0, 1}})
    ->ArgNames({"path", "protocol"})
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Connections)
    ->ArgsProduct({{0, 1, 2}, {0, 1}})
    ->ArgNames({"path", "protocol"})
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace harlix

int main(int argc, char** argv) {
  harlix::component::settings::Engine().SetLevel(harlix::log::LogLevel::kWarning);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const char* bench : {"BM_Bulk", "BM_Connections"}) {
    for (int p = 0; p < harlix::kNumProtocols; ++p) {
      auto args_of = [&](int path) { return "path:" + std::to_string(path) + "/protocol:" + std::to_string(p); };
      const double ours = reporter.Rate(bench, args_of(1), 1), theirs = reporter.Rate(bench, args_of(2), 1),
                   direct = reporter.Rate(bench, args_of(0), 1);
      std::printf("%-15s %-12s ours/v2ray %.2f  ours/direct %.2f  v2ray/direct %.2f\n", bench, harlix::kProtocols[p],
                  theirs > 0 ? ours / theirs : 0.0, direct > 0 ? ours / direct : 0.0,
                  direct > 0 ? theirs / direct : 0.0);
    }
  }
  harlix::StopPeers();
  benchmark::Shutdown();
  harlix::Runtime::Shutdown();
  return 0;
}
