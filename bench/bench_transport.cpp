// Bulk throughput of the stream transports against a direct loopback TCP
// transfer of the same bytes in the same run: 64 MiB one way per iteration
// through (a) a plain TCP pair, (b) a WebSocket over TCP (our client, our
// server side) and (c) one gRPC tunnel stream over cleartext HTTP/2 (our
// client transport, our server handler). The end prints websocket/direct
// and grpc/direct; nothing is asserted.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/runtime/sync.h"
#include "Harlix/common/socket/tcp.h"
#include "Harlix/testing/testing.h"
#include "Harlix/transport/gun/gun.h"
#include "Harlix/transport/vmess/h2_client.h"
#include "Harlix/transport/vmess/websocket.h"
#include "ratio_reporter.h"

namespace harlix {
namespace {

using common::socket::TcpListener;
using net::NetConnPtr;

// A whole multiple of kChunk: SendAll makes 64 MiB / 32 KiB = 2048 writes and sends exactly
// kTransfer. With an uneven chunk it would overshoot, and Sink would carry the excess into the
// next iteration's count.
constexpr size_t kTransfer = 64u << 20;
constexpr size_t kChunk = 32u << 10;

// Reads forever, reporting on `done` each time another kTransfer bytes arrived.
Task<void> Sink(NetConnPtr c, std::shared_ptr<Chan<int>> done) {
  std::vector<std::byte> buf(64 << 10);
  size_t got = 0;
  for (;;) {
    auto n = co_await c->Read(buf);
    if (!n) break;
    got += *n;
    // The remainder stays in `got`, so a transfer may end in the middle of a read without losing
    // bytes.
    while (got >= kTransfer) {
      got -= kTransfer;
      co_await done->Send(1);
    }
  }
  // 0 marks the end of the stream, as opposed to 1 for a full transfer. Transfer aborts if it
  // receives this while waiting.
  co_await done->Send(0);
}

Task<void> SendAll(NetConnPtr c) {
  std::vector<std::byte> chunk(kChunk, std::byte{0x5a});
  for (size_t sent = 0; sent < kTransfer; sent += kChunk) {
    // A failed write just ends the loop. Transfer waits only on `done`, so it hears of a broken
    // stream from Sink, not from here.
    if (!co_await c->Write(chunk)) break;
  }
}

// One connection through the transport under test, its far end drained by Sink.
struct Path {
  NetConnPtr client;
  // Shared, because the spawned server task holds it too and may still be finishing when Transfer
  // returns and the Path is destroyed.
  std::shared_ptr<Chan<int>> done = std::make_shared<Chan<int>>(4);
  std::unique_ptr<TcpListener> listener;
  // Set for kGrpc only, null for the other kinds.
  transport::gun::TransportWrapPtr transport;
};

enum class Kind { kDirect, kWebsocket, kGrpc };

Task<void> ServeWebsocket(NetConnPtr c, std::shared_ptr<Chan<int>> done) {
  auto req = co_await transport::vmess::ReadServerRequest(c);
  if (!req) co_return;
  auto up = co_await transport::vmess::StreamUpgradedWebsocketConn(*req);
  if (!up) co_return;
  co_await Sink(*up, done);
}

Task<void> ServeGrpc(NetConnPtr c, std::shared_ptr<Chan<int>> done) {
  // The service name must match cfg.ServiceName in OpenClient. The lambda holds its own reference
  // to `done` for the streams it drains.
  auto handler = transport::gun::NewServerHandler(
      "Bench", [done](NetConnPtr tunnel) { return Sink(std::move(tunnel), done); }, nullptr);
  co_await transport::vmess::ServeH2Conn(std::move(c), std::move(handler));
}

// Serves a single connection, so each Transfer call needs its own listener and task. `l` is a
// reference into Transfer's Path and is not touched once Accept has returned.
Task<void> AcceptOne(TcpListener& l, Kind kind, std::shared_ptr<Chan<int>> done) {
  auto c = co_await l.Accept();
  if (!c) co_return;
  switch (kind) {
    case Kind::kDirect:
      co_await Sink(*c, done);
      break;
    case Kind::kWebsocket:
      co_await ServeWebsocket(*c, done);
      break;
    case Kind::kGrpc:
      co_await ServeGrpc(*c, done);
      break;
  }
}

Task<NetConnPtr> Dial(netip::AddrPort to) {
  auto c = co_await common::socket::DialTcp(Context::Background(), to);
  if (!c) std::abort();
  co_return NetConnPtr(*c);
}

// Dial in the Result form that the gRPC DialFunc returns. A failed dial aborts inside Dial, so no
// error comes back this way.
Task<Result<NetConnPtr>> DialResult(netip::AddrPort to) { co_return co_await Dial(to); }

Task<NetConnPtr> OpenClient(Kind kind, netip::AddrPort to, Path& p) {
  if (kind == Kind::kGrpc) {
    // Ignores the requested network and address strings and dials `to`, so the "bench" host below
    // is never looked up by this function.
    transport::gun::DialFunc dial = [to](ContextPtr, std::string, std::string) { return DialResult(to); };
    p.transport = transport::gun::NewHTTP2Client(std::move(dial), nullptr, "", nullptr, nullptr);
    transport::gun::Config cfg;
    cfg.ServiceName = "Bench";
    cfg.Host = "bench";
    co_return transport::gun::StreamGunWithTransport(p.transport, cfg);
  }
  NetConnPtr raw = co_await Dial(to);
  if (kind == Kind::kDirect) co_return raw;
  transport::vmess::WebsocketConfig cfg;
  cfg.Host = "127.0.0.1";
  cfg.Port = std::to_string(to.port());
  cfg.Path = "/bench";
  auto ws = co_await transport::vmess::StreamWebsocketConn(Context::Background(), raw, cfg);
  if (!ws) std::abort();
  co_return *ws;
}

void Transfer(benchmark::State& state, Kind kind) {
  Path p;
  auto l = TcpListener::Listen(netip::AddrPort(netip::Addr::From4({127, 0, 0, 1}), 0));
  if (!l) std::abort();
  p.listener = std::move(*l);
  // Spawned before the client opens: the WebSocket client waits for an upgrade reply that only
  // this task can produce.
  harlix::testing::Spawn(AcceptOne(*p.listener, kind, p.done));
  p.client = BlockOn(OpenClient(kind, p.listener->Addr().AddrPort(), p));
  for (auto _ : state) {
    // The lambda captures nothing and takes its pointers as parameters, which the coroutine frame
    // keeps. SendAll runs alongside, and the iteration ends when Sink has counted the last byte,
    // not when the last write returns.
    BlockOn([](NetConnPtr c, std::shared_ptr<Chan<int>> done) -> Task<void> {
      harlix::testing::Spawn(SendAll(c));
      auto r = co_await done->Recv();
      if (!r || *r != 1) std::abort();
    }(p.client, p.done));
  }
  // One item is one byte: 10 iterations give 671088640 items, so the reported rate is in bytes per
  // second.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kTransfer));
  // Closing the client ends Sink's read loop; the 0 it then sends has no receiver.
  p.client->Close();
  if (p.transport) transport::gun::CloseTransport(p.transport);
  p.listener->Close();
}

void BM_Direct(benchmark::State& state) { Transfer(state, Kind::kDirect); }
void BM_Websocket(benchmark::State& state) { Transfer(state, Kind::kWebsocket); }
void BM_Grpc(benchmark::State& state) { Transfer(state, Kind::kGrpc); }

// Wall time sets the rate, since this thread waits in BlockOn while spawned tasks move the bytes.
BENCHMARK(BM_Direct)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_Websocket)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_Grpc)->UseRealTime()->MinTime(1.0);

}  // namespace
}  // namespace harlix

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double direct = reporter.Rate("BM_Direct", "", 1);
  // Dividing by 1 << 20 turns the bytes per second into MiB/s.
  std::printf("bulk MiB/s: direct %.0f, websocket %.0f, grpc %.0f\n", direct / (1 << 20),
              reporter.Rate("BM_Websocket", "", 1) / (1 << 20), reporter.Rate("BM_Grpc", "", 1) / (1 << 20));
  std::printf("websocket/direct %.3f\ngrpc/direct %.3f\n", reporter.Ratio("BM_Websocket", "BM_Direct", "", 1),
              reporter.Ratio("BM_Grpc", "BM_Direct", "", 1));
  benchmark::Shutdown();
  return 0;
}
