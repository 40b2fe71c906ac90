// Bulk throughput of one QUIC stream on loopback, 32 MiB one way per
// iteration, against baselines measured in the same run:
//   Tcp         a plain loopback TCP transfer of the same bytes;
//   Samples     ngtcp2's own sample programs, gtlsclient fetching a
//               generated body from gtlsserver (a process and a handshake
//               per iteration besides the transfer);
//   Ours        our client writing one stream to our listener;
//   OursFromSampleServer  our client fetching the generated body from
//               gtlsserver.
// The end prints each rate and ours/samples and ours/tcp; nothing is
// asserted.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "Harlix/common/runtime/context.h"
#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/runtime/sync.h"
#include "Harlix/common/socket/tcp.h"
#include "Harlix/common/socket/udp.h"
#include "Harlix/testing/testing.h"
#include "Harlix/transport/quic/h3_testing.h"
#include "Harlix/transport/quic/transport.h"
#include "ngtcp2_samples.h"
#include "ratio_reporter.h"
#include "tests/tunnel_e2e/child.h"

namespace harlix {
namespace {

using namespace std::chrono_literals;
namespace quic = transport::quic;

// Must stay a whole multiple of kChunk (here 512 chunks of 64 KiB): WriteTransfer sends only full
// chunks, so any remainder would overshoot and fail the exact byte checks in BM_Tcp and BM_Ours.
constexpr size_t kTransfer = 32u << 20;
constexpr size_t kChunk = 64u << 10;
const netip::Addr kLoopback = netip::Addr::From4({127, 0, 0, 1});

// The certificate, and ngtcp2's server, shared by the benchmarks.
struct Peers : bench::Ngtcp2Samples {
  // Declared before sample_server, so it is destroyed after it: the directory with the certificate
  // and output files outlives the child handle.
  e2e::TempDir dir;
  std::uint16_t sample_port = 0;
  std::unique_ptr<e2e::Child> sample_server;
  // True only once the sample server has started. BM_Ours tests `cert` instead, since it needs the
  // certificate but none of the sample programs.
  bool ok = false;

  Peers() {
    const auto d = dir.path();
    if (!Prepare(d)) return;
    sample_port = e2e::FreeLoopbackPort();
    // The length limit equals the size that both fetching benchmarks request, as the path
    // /33554432.
    sample_server = e2e::Child::Start({server, "-q", "--max-dyn-length=" + std::to_string(kTransfer), "127.0.0.1",
                                       std::to_string(sample_port), key, cert},
                                      d, d / "server.out", d / "server.err");
    ok = sample_server != nullptr;
  }
  // The servers' own certificate serves as the CA file, and the name to verify is "localhost"
  // although the dials go to 127.0.0.1. `alpn` must match the peer: "bench" for our listener, "h3"
  // for gtlsserver.
  quic::ClientTls Tls(std::vector<std::string> alpn) const {
    quic::ClientTls t;
    t.server_name = "localhost";
    t.ca_file = cert;
    t.alpn = std::move(alpn);
    return t;
  }
};

// Built on the first call, which each caller makes before its timed loop, and kept until the
// process exits. BM_Tcp never calls it.
Peers& Shared() {
  static Peers p;
  return p;
}

// Reads `c` until `want` bytes came or it ends; the count.
Task<size_t> Drain(net::NetConnPtr c, size_t want) {
  std::vector<std::byte> buf(kChunk);
  size_t got = 0;
  while (got < want) {
    auto n = co_await c->Read(buf);
    if (!n) break;
    got += *n;
  }
  co_return got;
}

Task<bool> WriteTransfer(net::NetConnPtr c) {
  const std::vector<std::byte> chunk(kChunk, std::byte{0x5a});
  for (size_t sent = 0; sent < kTransfer; sent += kChunk) {
    if (!(co_await c->Write(chunk))) co_return false;
  }
  co_return true;
}

void BM_Tcp(benchmark::State& state) {
  auto made = common::socket::TcpListener::Listen(netip::AddrPort(kLoopback, 0));
  if (!made) std::abort();
  std::shared_ptr<common::socket::TcpListener> l = std::move(*made);
  // The one slot lets the receiver post the short count it gets after the final Close, when nobody
  // is receiving any more.
  auto got = std::make_shared<Chan<size_t>>(1);
  // The lambda captures nothing and takes its state as parameters, which are copied into the
  // coroutine frame; captures would die with the temporary closure while the task still runs.
  harlix::testing::Spawn(
      [](std::shared_ptr<common::socket::TcpListener> l, std::shared_ptr<Chan<size_t>> got) -> Task<void> {
        auto c = co_await l->Accept();
        if (!c) co_return;
        for (;;) {
          // TCP has no mark between iterations, so the byte count alone separates them. This works
          // because the next transfer starts only after this count is received.
          const size_t n = co_await Drain(*c, kTransfer);
          if (!(co_await got->Send(n)) || n < kTransfer) co_return;
        }
      }(l, got));
  auto c = BlockOn(common::socket::DialTcp(Context::Background(), l->Addr().AddrPort()));
  if (!c) std::abort();
  for (auto _ : state) {
    // Waiting for the receiver's count puts the reading of the last byte inside the timed
    // iteration, not just its hand-over to the socket.
    if (!BlockOn(WriteTransfer(*c)) || BlockOn(got->Recv()).value_or(0) != kTransfer) std::abort();
  }
  // Items are bytes, so the reported item rate is bytes per second.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kTransfer));
  (void)(*c)->Close();
  (void)l->Close();
}

void BM_Ours(benchmark::State& state) {
  Peers& p = Shared();
  if (p.cert.empty()) return state.SkipWithError("openssl made no certificate");
  auto udp = common::socket::ListenUdp(netip::AddrPort(kLoopback, 0));
  if (!udp) std::abort();
  auto l = quic::Listen(*udp, {p.cert, p.key, {"bench"}}, {});
  if (!l) std::abort();
  auto got = std::make_shared<Chan<size_t>>(1);
  // Each side's tasks run on its socket's worker, as the engine's
  // listeners and dialers keep a connection on one worker.
  harlix::testing::SpawnOn((*udp)->Worker(),
                           [](std::shared_ptr<quic::Listener> l, std::shared_ptr<Chan<size_t>> got) -> Task<void> {
                             auto c = co_await l->Accept();
                             if (!c) co_return;
                             for (;;) {
                               // One connection serves the whole run and each iteration is one
                               // stream, so the handshake stays outside the timing. The loop ends
                               // when accepting fails.
                               auto s = co_await (*c)->AcceptStream();
                               if (!s) co_return;
                               (void)co_await got->Send(co_await Drain(*s, SIZE_MAX));
                             }
                           }(*l, got));
  auto client_udp = common::socket::ListenUdp(netip::AddrPort(kLoopback, 0));
  auto c = BlockOn(quic::Dial(*client_udp, (*udp)->LocalAddr(), p.Tls({"bench"}), {}));
  if (!c) std::abort();
  const int client_worker = (*client_udp)->Worker();
  for (auto _ : state) {
    auto s = (*c)->OpenStream();
    if (!s) std::abort();
    auto sent = std::make_shared<Chan<bool>>(1);
    harlix::testing::SpawnOn(client_worker, [](quic::StreamPtr s, std::shared_ptr<Chan<bool>> sent) -> Task<void> {
      // The listener drains to the end of the stream, so the CloseWrite after this is what
      // releases its count; without it the iteration would hang. The result is sent even on
      // failure, so that the waiting side wakes and aborts.
      const bool ok = co_await WriteTransfer(s);
      (void)s->CloseWrite();
      (void)co_await sent->Send(ok);
    }(*s, sent));
    if (!BlockOn(sent->Recv()).value_or(false) || BlockOn(got->Recv()).value_or(0) != kTransfer) std::abort();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kTransfer));
  (void)(*c)->CloseWithError(0, "");
  (void)(*l)->Close();
}

void BM_Samples(benchmark::State& state) {
  Peers& p = Shared();
  if (!p.ok) return state.SkipWithError("ngtcp2's sample programs are not installed");
  const std::string url = "https://127.0.0.1:" + std::to_string(p.sample_port) + "/" + std::to_string(kTransfer);
  for (auto _ : state) {
    auto c = e2e::Child::Start({p.client, "-q", "--exit-on-all-streams-close", "--no-http-dump", "127.0.0.1",
                                std::to_string(p.sample_port), url},
                               p.dir.path(), p.dir.path() / "client.out", p.dir.path() / "client.err");
    // A timeout or nonzero exit drops the whole benchmark as skipped, so a partial transfer never
    // counts towards the rate.
    if (!c || c->Wait(60s) != 0) return state.SkipWithError("gtlsclient failed");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kTransfer));
}

void BM_OursFromSampleServer(benchmark::State& state) {
  Peers& p = Shared();
  if (!p.ok) return state.SkipWithError("ngtcp2's sample programs are not installed");
  auto client_udp = common::socket::ListenUdp(netip::AddrPort(kLoopback, 0));
  auto c = BlockOn(
      quic::Dial(*client_udp, net::SocketAddr("udp", netip::AddrPort(kLoopback, p.sample_port)), p.Tls({"h3"}), {}));
  if (!c) return state.SkipWithError("no connection to gtlsserver");
  // HTTP/3 wants a control stream from each side, once per connection, hence before the loop of
  // requests.
  if (!quic::h3::OpenControl(**c)) std::abort();
  for (auto _ : state) {
    auto s = (*c)->OpenStream();
    if (!s || !BlockOn((*s)->Write(quic::h3::Get("localhost", "/" + std::to_string(kTransfer))))) std::abort();
    (void)(*s)->CloseWrite();
    // The count is of raw stream bytes, HTTP/3 headers and framing included, so a complete reply
    // exceeds kTransfer and equality would be wrong. Only the body is credited in the rate below.
    if (BlockOn(Drain(*s, SIZE_MAX)) < kTransfer) std::abort();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kTransfer));
  (void)(*c)->CloseWithError(0x100, "");
}

// Wall time is needed because much of the work happens in other threads or processes, which the
// benchmark thread's CPU time would miss.
BENCHMARK(BM_Tcp)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_Samples)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_Ours)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_OursFromSampleServer)->UseRealTime()->MinTime(1.0);

}  // namespace
}  // namespace harlix

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double mib = 1 << 20;
  // Rates come in as bytes per second; 1073741824 prints as 1024.
  std::printf("bulk MiB/s: tcp %.0f, ngtcp2 samples %.0f, ours %.0f, ours from the sample server %.0f\n",
              reporter.Rate("BM_Tcp", "", 1) / mib, reporter.Rate("BM_Samples", "", 1) / mib,
              reporter.Rate("BM_Ours", "", 1) / mib, reporter.Rate("BM_OursFromSampleServer", "", 1) / mib);
  std::printf("ours/samples %.3f\nours/tcp %.3f\n", reporter.Ratio("BM_Ours", "BM_Samples", "", 1),
              reporter.Ratio("BM_Ours", "BM_Tcp", "", 1));
  benchmark::Shutdown();
  return 0;
}
