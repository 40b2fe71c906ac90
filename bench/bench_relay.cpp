// Relay throughput against a direct loopback transfer of the same bytes in
// the same run (counter "ratio"), and the resident memory an idle relayed
// connection pair costs with 1,000 pairs open (counter "rss_per_pair").
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "Harlix/common/net/relay.h"
#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/runtime/sync.h"
#include "Harlix/common/socket/tcp.h"
#include "Harlix/testing/testing.h"

namespace harlix {
namespace {

using common::socket::TcpConn;
using common::socket::TcpListener;
using net::NetConnPtr;
using namespace std::chrono_literals;

// 268,435,456 bytes, exactly 1,024 of the sender's 256 KiB chunks. It must stay a multiple of the
// chunk size: the sender writes whole chunks, so any other value would overshoot and fail the
// exact count check in Transfer.
constexpr size_t kTransfer = 256u << 20;

// Returns the dialed end first and the accepted end second. Nothing else dials the listener
// meanwhile, so the connection accepted is the one dialed here.
std::pair<NetConnPtr, NetConnPtr> TcpPair(TcpListener& ln) {
  // The lambdas capture nothing and take what they need as parameters, which live in the coroutine
  // frame; captures would die with the temporary closure.
  return BlockOn([](TcpListener& ln) -> Task<std::pair<NetConnPtr, NetConnPtr>> {
    // Room for one item lets the accepting task finish its send even while this coroutine is still
    // dialing.
    auto accepted = std::make_shared<Chan<NetConnPtr>>(1);
    harlix::testing::Spawn([](TcpListener& ln, std::shared_ptr<Chan<NetConnPtr>> out) -> Task<void> {
      auto c = co_await ln.Accept();
      // A failed accept sends null rather than nothing, so the Recv below wakes and the check can
      // abort instead of hanging.
      NetConnPtr conn = c ? NetConnPtr(*c) : nullptr;
      co_await out->Send(std::move(conn));
    }(ln, accepted));
    netip::AddrPort to = ln.Addr().AddrPort();
    auto dialed = co_await common::socket::DialTcp(Context::Background(), to);
    auto server = co_await accepted->Recv();
    if (!dialed || !server || !*server) std::abort();
    co_return std::pair<NetConnPtr, NetConnPtr>{*dialed, *server};
  }(ln));
}

std::unique_ptr<TcpListener> Listen() {
  // Port 0 has the kernel pick a free port, which TcpPair reads back through Addr().
  auto ln = TcpListener::Listen(netip::AddrPort(netip::Addr::From4({127, 0, 0, 1}), 0));
  if (!ln) std::abort();
  return std::move(*ln);
}

// Sends kTransfer bytes into `from` and reads them all from `to`; seconds taken.
double Transfer(NetConnPtr from, NetConnPtr to) {
  auto start = Clock::now();
  BlockOn([](NetConnPtr from, NetConnPtr to) -> Task<void> {
    auto sent = std::make_shared<Event>();
    // Writing runs as its own task because the socket buffers cannot hold 256 MiB: without a
    // concurrent reader the writer would stall.
    harlix::testing::Spawn([](NetConnPtr from, std::shared_ptr<Event> sent) -> Task<void> {
      std::vector<std::byte> chunk(256 * 1024, std::byte{0x5a});
      for (size_t done = 0; done < kTransfer; done += chunk.size()) {
        if (co_await net::WriteAll(*from, chunk)) break;
      }
      // Ends the stream so that the read loop stops. It also runs after a failed write, which then
      // shows up as a short count.
      from->CloseWrite();
      sent->Set();
    }(from, sent));
    std::vector<std::byte> buf(256 * 1024);
    size_t got = 0;
    Error end;
    for (;;) {
      auto n = co_await to->Read(buf);
      if (!n) {
        end = n.error();
        break;
      }
      got += *n;
    }
    // Keeps the caller from closing the connections while the sender still uses one.
    co_await sent->Wait();
    if (got != kTransfer) {
      std::fprintf(stderr, "transfer ended after %zu bytes: %s\n", got, end.Text().c_str());
      std::abort();
    }
  }(from, to));
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_RelayVsDirect(benchmark::State& state) {
  auto ln = Listen();
  double direct = 0, relayed = 0;
  for (auto _ : state) {
    {
      auto [a, b] = TcpPair(*ln);
      direct += Transfer(a, b);
      a->Close();
      b->Close();
    }
    {
      auto [peer_l, left] = TcpPair(*ln);
      auto [right, peer_r] = TcpPair(*ln);
      // The bytes go peer_l, left, relay, right, peer_r, so two loopback connections are crossed
      // instead of one.
      harlix::testing::Spawn(net::Relay(left, right));
      relayed += Transfer(peer_l, peer_r);
      peer_l->Close();
      peer_r->Close();
    }
    state.SetIterationTime(relayed);
  }
  double mb = static_cast<double>(kTransfer) * static_cast<double>(state.iterations()) / (1 << 20);
  state.counters["direct_MiBps"] = mb / direct;
  state.counters["relay_MiBps"] = mb / relayed;
  // Seconds over seconds for equal bytes, so this is relay throughput as a share of direct: 2 s
  // direct and 4 s relayed give 0.5.
  state.counters["ratio"] = direct / relayed;
}
BENCHMARK(BM_RelayVsDirect)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// The second field of statm is the resident size in pages, hence the page size factor. Returns 0
// if the file cannot be opened or parsed.
size_t ResidentBytes() {
  long pages = 0, resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(f);
  return static_cast<size_t>(resident) * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

void BM_IdleRelayMemory(benchmark::State& state) {
  const int pairs = static_cast<int>(state.range(0));
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
  // Each relayed pair takes two TcpPair calls, so four descriptors, plus 64 to spare: 1,000 pairs
  // need 4,064.
  if (lim.rlim_cur < static_cast<rlim_t>(pairs) * 4 + 64) {
    state.SkipWithError("not enough file descriptors");
    return;
  }
  auto ln = Listen();
  for (auto _ : state) {
    std::vector<NetConnPtr> conns;
    std::vector<std::pair<NetConnPtr, NetConnPtr>> relays;
    for (int i = 0; i < pairs; ++i) {
      auto [peer_l, left] = TcpPair(*ln);
      auto [right, peer_r] = TcpPair(*ln);
      conns.insert(conns.end(), {peer_l, peer_r});
      relays.emplace_back(left, right);
    }
    BlockOn(Sleep(200ms));
    // Sampled with all the connections already open, so the difference counts what starting the
    // relays adds, not the sockets.
    size_t before = ResidentBytes();
    for (auto& [l, r] : relays) harlix::testing::Spawn(net::Relay(l, r));
    // Drops this function's references to the inner ends; conns keeps just the outer ones, which
    // hold the relays idle and open.
    relays.clear();
    BlockOn(Sleep(500ms));
    size_t after = ResidentBytes();
    state.counters["rss_per_pair"] =
        static_cast<double>(after > before ? after - before : 0) / static_cast<double>(pairs);
    for (auto& c : conns) c->Close();
    BlockOn(Sleep(200ms));
  }
}
// One iteration, since memory freed by an earlier round could be reused and hide the growth.
BENCHMARK(BM_IdleRelayMemory)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace harlix

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  harlix::Runtime::Shutdown();
  return 0;
}
