// Bulk throughput of the loss-based senders over a 50 ms path, against
// ngtcp2's own CUBIC on the same path in the same run. The path is a UDP
// relay holding each datagram 25 ms in each direction (udp_delay_relay; the
// kernel here has no delaying qdisc). Each iteration moves 48 MiB one way:
//   SampleCubic       gtlsclient fetching a generated body from gtlsserver
//                     (CUBIC, ngtcp2's default), a fresh connection;
//   Ours/<cc>/fresh   our client writing one stream to our listener with the
//                     `cubic` or `new_reno` sender TUIC installs, fresh;
//   Ours/<cc>/moved   the same connection first exchanging 20 KB while the
//                     relay adds no delay, then the bulk after the relay's
//                     delay switched to 25 ms each way.
// All times include the handshake but the moved case's (it happened on the
// fast path). The end prints each rate and its ratio to SampleCubic.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/runtime/sync.h"
#include "Harlix/common/socket/udp.h"
#include "Harlix/testing/testing.h"
#include "Harlix/transport/congestion/cubic_sender.h"
#include "Harlix/transport/quic/transport.h"
#include "ngtcp2_samples.h"
#include "ratio_reporter.h"
#include "tests/tunnel_e2e/child.h"

namespace harlix {
namespace {

using namespace std::chrono_literals;
namespace quic = transport::quic;

constexpr size_t kTransfer = 48u << 20;
constexpr size_t kFirst = 20u << 10;
constexpr size_t kChunk = 64u << 10;
constexpr std::int64_t kPacket = 1252;
const netip::Addr kLoopback = netip::Addr::From4({127, 0, 0, 1});

struct Peers : bench::Ngtcp2Samples {
  e2e::TempDir dir;
  std::string relay = std::filesystem::path(UDP_DELAY_RELAY).string();
  bool ok = Prepare(dir.path());
};

Peers& Shared() {
  static Peers p;
  return p;
}

// The relay in front of 127.0.0.1:`server_port`, on a port of its own.
struct Relay {
  std::unique_ptr<e2e::Child> child;
  std::uint16_t port = 0;
  static Relay Start(std::uint16_t server_port, int first_ms, int second_ms) {
    Peers& p = Shared();
    Relay r;
    r.port = e2e::FreeLoopbackPort();
    const auto out = p.dir.path() / ("relay-" + std::to_string(r.port) + ".out");
    r.child = e2e::Child::Start({p.relay, std::to_string(r.port), std::to_string(server_port), std::to_string(first_ms),
                                 std::to_string(second_ms)},
                                p.dir.path(), out, p.dir.path() / "relay.err");
    if (!r.child || !e2e::WaitUntil([&] { return e2e::ReadFile(out).starts_with("ready"); }, 10s)) std::abort();
    return r;
  }
  void Switch() const { ::kill(child->pid(), SIGUSR1); }
};

Task<size_t> Drain(net::NetConnPtr c, size_t want, std::shared_ptr<Chan<size_t>> first) {
  std::vector<std::byte> buf(kChunk);
  size_t got = 0;
  bool told = first == nullptr;
  while (got < want) {
    auto n = co_await c->Read(buf);
    if (!n) break;
    got += *n;
    if (!told && got >= kFirst) {
      told = true;
      (void)co_await first->Send(got);
    }
  }
  co_return got;
}

Task<bool> WriteBytes(net::NetConnPtr c, size_t total) {
  const std::vector<std::byte> chunk(kChunk, std::byte{0x5a});
  for (size_t sent = 0; sent < total; sent += kChunk) {
    const size_t n = std::min(kChunk, total - sent);
    if (!(co_await c->Write(std::span(chunk).first(n)))) co_return false;
  }
  co_return true;
}

void BM_SampleCubic(benchmark::State& state) {
  Peers& p = Shared();
  if (!p.ok) return state.SkipWithError("ngtcp2's sample programs are not installed");
  const std::uint16_t port = e2e::FreeLoopbackPort();
  auto srv = e2e::Child::Start({p.server, "-q", "--max-dyn-length=" + std::to_string(kTransfer), "127.0.0.1",
                                std::to_string(port), p.key, p.cert},
                               p.dir.path(), p.dir.path() / "server.out", p.dir.path() / "server.err");
  if (!srv) return state.SkipWithError("gtlsserver did not start");
  for (auto _ : state) {
    Relay relay = Relay::Start(port, 25, 25);
    const std::string url = "https://127.0.0.1:" + std::to_string(relay.port) + "/" + std::to_string(kTransfer);
    auto c = e2e::Child::Start(
        {p.client, "-q", "--exit-on-all-streams-close", "--no-http-dump", "127.0.0.1", std::to_string(relay.port), url},
        p.dir.path(), p.dir.path() / "client.out", p.dir.path() / "client.err");
    if (!c || c->Wait(120s) != 0) return state.SkipWithError("gtlsclient failed");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kTransfer));
}

// state.range(0): 0 cubic, 1 new_reno; state.range(1): 1 when the
// connection begins on the fast path.
void BM_Ours(benchmark::State& state) {
  Peers& p = Shared();
  if (p.cert.empty()) return state.SkipWithError("openssl made no certificate");
  const bool reno = state.range(0) == 1, moved = state.range(1) == 1;
  for (auto _ : state) {
    state.PauseTiming();
    auto udp = common::socket::ListenUdp(netip::AddrPort(kLoopback, 0));
    if (!udp) std::abort();
    auto l = quic::Listen(*udp, {p.cert, p.key, {"bench"}}, {});
    if (!l) std::abort();
    auto first = std::make_shared<Chan<size_t>>(1);
    auto total = std::make_shared<Chan<size_t>>(1);
    harlix::testing::SpawnOn((*udp)->Worker(),
                             [](std::shared_ptr<quic::Listener> l, std::shared_ptr<Chan<size_t>> first,
                                std::shared_ptr<Chan<size_t>> total, bool moved) -> Task<void> {
                               auto c = co_await l->Accept();
                               if (!c) co_return;
                               auto s = co_await (*c)->AcceptStream();
                               if (!s) co_return;
                               const size_t want = kTransfer + (moved ? kFirst : 0);
                               (void)co_await total->Send(co_await Drain(*s, want, moved ? first : nullptr));
                             }(*l, first, total, moved));
    Relay relay = Relay::Start((*udp)->LocalAddr().Port(), moved ? 0 : 25, 25);
    auto client_udp = common::socket::ListenUdp(netip::AddrPort(kLoopback, 0));
    const int worker = (*client_udp)->Worker();
    quic::ClientTls tls;
    tls.server_name = "localhost";
    tls.ca_file = p.cert;
    tls.alpn = {"bench"};
    const net::SocketAddr to("udp", netip::AddrPort(kLoopback, relay.port));
    if (!moved) state.ResumeTiming();
    auto c = BlockOn(quic::Dial(*client_udp, to, tls, {}));
    if (!c) std::abort();
    (*c)->SetCongestionSender(transport::congestion::NewCubicSender(reno, kPacket, 32 * kPacket, 20000 * kPacket));
    auto s = (*c)->OpenStream();
    if (!s) std::abort();
    if (moved) {
      if (!BlockOn(WriteBytes(*s, kFirst)) || !BlockOn(first->Recv())) std::abort();
      relay.Switch();
      state.ResumeTiming();
    }
    auto sent = std::make_shared<Chan<bool>>(1);
    harlix::testing::SpawnOn(worker, [](quic::StreamPtr s, std::shared_ptr<Chan<bool>> sent) -> Task<void> {
      const bool ok = co_await WriteBytes(s, kTransfer);
      (void)s->CloseWrite();
      (void)co_await sent->Send(ok);
    }(*s, sent));
    if (!BlockOn(sent->Recv()).value_or(false) || BlockOn(total->Recv()).value_or(0) < kTransfer) std::abort();
    state.PauseTiming();
    (void)(*c)->CloseWithError(0, "");
    (void)(*l)->Close();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kTransfer));
}

BENCHMARK(BM_SampleCubic)->UseRealTime()->Iterations(2);
BENCHMARK(BM_Ours)->UseRealTime()->Iterations(2)->ArgsProduct({{0, 1}, {0, 1}});

}  // namespace
}  // namespace harlix

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double base = reporter.Rate("BM_SampleCubic", "", 1);
  std::printf("Mbit/s over the 50 ms path: ngtcp2 sample CUBIC %.1f\n", base * 8 / 1e6);
  for (const char* cc : {"0", "1"}) {
    for (const char* when : {"0", "1"}) {
      const std::string args = std::string(cc) + "/" + when;
      const double r = reporter.Rate("BM_Ours", args, 1);
      std::printf("ours %-8s %-17s %6.1f Mbit/s, %.2f x the sample\n", *cc == '0' ? "cubic" : "new_reno",
                  *when == '0' ? "fresh" : "after a fast path", r * 8 / 1e6, base > 0 ? r / base : 0);
    }
  }
  benchmark::Shutdown();
  return 0;
}
