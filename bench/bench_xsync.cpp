// Throughput of the engine's concurrent map against std::unordered_map behind
// a std::shared_mutex: 8 threads, 90% lookups, 5% stores, 5% deletions over a
// half-full key space of 4096 keys (fits the caches) and of 65536 keys (most
// lookups miss the caches). Prints the ratio of the two rates for each size.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "Harlix/common/xsync/map.h"
#include "ratio_reporter.h"

namespace {

constexpr int kThreads = 8;

struct LockedMap {
  std::shared_mutex mu;
  std::unordered_map<std::uint64_t, std::uint64_t> map;

  bool Load(std::uint64_t k) {
    std::shared_lock lock(mu);
    return map.find(k) != map.end();
  }
  void Store(std::uint64_t k, std::uint64_t v) {
    std::unique_lock lock(mu);
    map[k] = v;
  }
  void Delete(std::uint64_t k) {
    std::unique_lock lock(mu);
    map.erase(k);
  }
};

struct EngineMap {
  harlix::common::xsync::Map<std::uint64_t, std::uint64_t> map;

  bool Load(std::uint64_t k) { return map.Load(k).second; }
  void Store(std::uint64_t k, std::uint64_t v) { map.Store(k, v); }
  void Delete(std::uint64_t k) { map.Delete(k); }
};

// One map per type and key-space size, filled to half before the threads run.
template <class M>
M& Shared(std::uint64_t keys) {
  static std::mutex mu;
  static std::map<std::uint64_t, M*> maps;
  std::lock_guard lock(mu);
  M*& m = maps[keys];
  if (m == nullptr) {
    m = new M;
    for (std::uint64_t k = 0; k < keys; k += 2) m->Store(k, k);
  }
  return *m;
}

template <class M>
void BM_Mixed(benchmark::State& state) {
  const auto keys = static_cast<std::uint64_t>(state.range(0));
  M& m = Shared<M>(keys);
  std::uint64_t x = 0x9e3779b97f4a7c15ULL * (state.thread_index() + 1);
  std::uint64_t hits = 0;
  for (auto _ : state) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    const std::uint64_t k = x % keys;
    const unsigned op = (x >> 32) % 100;
    if (op < 90) {
      hits += m.Load(k);
    } else if (op < 95) {
      m.Store(k, x);
    } else {
      m.Delete(k);
    }
  }
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(state.iterations());
}

constexpr std::int64_t kSizes[] = {1 << 12, 1 << 16};

BENCHMARK(BM_Mixed<LockedMap>)
    ->Name("locked_unordered_map")
    ->Arg(kSizes[0])
    ->Arg(kSizes[1])
    ->Threads(kThreads)
    ->UseRealTime();
BENCHMARK(BM_Mixed<EngineMap>)->Name("xsync_map")->Arg(kSizes[0])->Arg(kSizes[1])->Threads(kThreads)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (std::int64_t size : kSizes) {
    std::printf("keys %lld: xsync_map / locked_unordered_map throughput ratio: %.2f\n", static_cast<long long>(size),
                reporter.Ratio("xsync_map", "locked_unordered_map", std::to_string(size), kThreads));
  }
  benchmark::Shutdown();
}
