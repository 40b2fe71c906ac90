// The buffer allocator's Get/Put against malloc/free of the same sizes, on
// one and four threads. The last lines print "ratio alloc/malloc = x" for each
// size and thread count (below 1: the allocator is faster).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>

#include "Harlix/common/pool/alloc.h"

namespace pool = harlix::common::pool;

namespace {

// A few buffers in flight at once, as a relay or a packet reader holds them.
constexpr int kInFlight = 4;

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
}

#define SIZES ->Arg(64)->Arg(1500)->Arg(16384)->Arg(65536)->Threads(1)->Threads(4)->UseRealTime()
BENCHMARK(BM_PoolGetPut) SIZES;
BENCHMARK(BM_MallocFree) SIZES;
#undef SIZES

// Prints the usual table, then the allocator's time over malloc's for each
// run that has both.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      std::string name = r.benchmark_name();
      auto slash = name.find('/');
      std::string kind = name.substr(0, slash), rest = name.substr(slash);
      (kind == "BM_PoolGetPut" ? pool_ : malloc_)[rest] = r.GetAdjustedRealTime();
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const auto& [rest, t] : pool_) {
      auto it = malloc_.find(rest);
      if (it == malloc_.end() || it->second <= 0) continue;
      std::printf("%s: ratio alloc/malloc = %.3g\n", rest.c_str(), t / it->second);
    }
  }

 private:
  std::map<std::string, double> pool_, malloc_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
}
