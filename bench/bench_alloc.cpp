// The buffer allocator's Get/Put against malloc/free of the same sizes, on
// one and four threads. The last lines print "ratio alloc/malloc = x" for each
// size and thread count: the allocator's time over malloc's (below 1: the
// allocator is faster).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "Harlix/common/pool/alloc.h"
#include "ratio_reporter.h"

namespace pool = harlix::common::pool;

namespace {

// A few buffers in flight at once, as a relay or a packet reader holds them.
constexpr int kInFlight = 4;
constexpr const char* kSizes[] = {"64", "1500", "16384", "65536"};
constexpr int kThreads[] = {1, 4};

void BM_PoolGetPut(benchmark::State& state) {
  auto n = state.range(0);
  for (auto _ : state) {
    pool::Bytes held[kInFlight];
    for (auto& b : held) {
      b = pool::Get(n);
      b.data()[0] = std::byte{1};
      benchmark::DoNotOptimize(b.data());
    }
    for (auto& b : held) pool::Put(std::move(b));
  }
  state.SetItemsProcessed(state.iterations() * kInFlight);
}

void BM_MallocFree(benchmark::State& state) {
  auto n = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    void* held[kInFlight];
    for (auto& p : held) {
      p = std::malloc(n);
      static_cast<char*>(p)[0] = 1;
      benchmark::DoNotOptimize(p);
    }
    for (void* p : held) std::free(p);
  }
  state.SetItemsProcessed(state.iterations() * kInFlight);
}

#define SIZES ->Arg(64)->Arg(1500)->Arg(16384)->Arg(65536)->Threads(1)->Threads(4)->UseRealTime()
BENCHMARK(BM_PoolGetPut) SIZES;
BENCHMARK(BM_MallocFree) SIZES;
#undef SIZES

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Time of the allocator over time of malloc: the inverse ratio of rates.
  for (const char* size : kSizes) {
    for (int threads : kThreads) {
      double r = reporter.Ratio("BM_MallocFree", "BM_PoolGetPut", size, threads);
      if (r > 0) std::printf("size %s, %d thread(s): ratio alloc/malloc = %.3g\n", size, threads, r);
    }
  }
  benchmark::Shutdown();
}
