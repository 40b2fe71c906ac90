// Throughput of the engine's LRU cache against a plain std::unordered_map +
// std::list behind one std::mutex: lookups over a key space twice the cache's
// size, storing the key on a miss, from 1 and from 8 threads. Prints the
// ratio of the two rates measured in this run for each thread count.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

#include "Harlix/common/lru/cache.h"
#include "ratio_reporter.h"

namespace {

constexpr std::int64_t kCapacity = 4096;
constexpr std::uint64_t kKeys = 2 * kCapacity;

// The baseline: least recent at the front, size-bounded, no ages. It hashes
// keys like the engine's cache, so that the ratio measures the structure.
class PlainLru {
 public:
  bool Get(std::uint64_t k, std::uint64_t& v) {
    std::lock_guard lock(mu_);
    auto it = index_.find(k);
    if (it == index_.end()) return false;
    list_.splice(list_.end(), list_, it->second);
    v = it->second->second;
    return true;
  }
  void Set(std::uint64_t k, std::uint64_t v) {
    std::lock_guard lock(mu_);
    if (auto it = index_.find(k); it != index_.end()) {
      list_.splice(list_.end(), list_, it->second);
      it->second->second = v;
      return;
    }
    index_.emplace(k, list_.insert(list_.end(), {k, v}));
    if (static_cast<std::int64_t>(list_.size()) > kCapacity) {
      index_.erase(list_.front().first);
      list_.pop_front();
    }
  }

 private:
  std::mutex mu_;
  std::list<std::pair<std::uint64_t, std::uint64_t>> list_;
  std::unordered_map<std::uint64_t, std::list<std::pair<std::uint64_t, std::uint64_t>>::iterator,
                     harlix::common::xsync::StdHash<std::uint64_t>>
      index_;
};

class EngineLru {
 public:
  bool Get(std::uint64_t k, std::uint64_t& v) {
    auto [value, ok] = cache_.Get(k);
    v = value;
    return ok;
  }
  void Set(std::uint64_t k, std::uint64_t v) { cache_.Set(k, v); }

 private:
  harlix::common::lru::LruCache<std::uint64_t, std::uint64_t> cache_{{harlix::common::lru::WithSize(kCapacity)}};
};

// One fresh cache per run, made before its threads start.
template <class C>
C* shared = nullptr;

template <class C>
void MakeShared(const benchmark::State&) {
  shared<C> = new C;
}

template <class C>
void DropShared(const benchmark::State&) {
  delete shared<C>;
  shared<C> = nullptr;
}

template <class C>
void BM_GetOrSet(benchmark::State& state) {
  C& c = *shared<C>;
  std::uint64_t x = 0x9e3779b97f4a7c15ULL * (state.thread_index() + 1);
  std::uint64_t v = 0;
  for (auto _ : state) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    const std::uint64_t k = x % kKeys;
    if (!c.Get(k, v)) c.Set(k, k);
  }
  benchmark::DoNotOptimize(v);
  state.SetItemsProcessed(state.iterations());
}

// Baseline and cache alternate, so that both see the same machine state.
BENCHMARK(BM_GetOrSet<PlainLru>)
    ->Name("plain_lru")
    ->Threads(1)
    ->UseRealTime()
    ->Setup(MakeShared<PlainLru>)
    ->Teardown(DropShared<PlainLru>);
BENCHMARK(BM_GetOrSet<EngineLru>)
    ->Name("lru_cache")
    ->Threads(1)
    ->UseRealTime()
    ->Setup(MakeShared<EngineLru>)
    ->Teardown(DropShared<EngineLru>);
BENCHMARK(BM_GetOrSet<PlainLru>)
    ->Name("plain_lru")
    ->Threads(8)
    ->UseRealTime()
    ->Setup(MakeShared<PlainLru>)
    ->Teardown(DropShared<PlainLru>);
BENCHMARK(BM_GetOrSet<EngineLru>)
    ->Name("lru_cache")
    ->Threads(8)
    ->UseRealTime()
    ->Setup(MakeShared<EngineLru>)
    ->Teardown(DropShared<EngineLru>);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (int threads : {1, 8}) {
    std::printf("threads %d: lru_cache / plain_lru throughput ratio: %.2f\n", threads,
                reporter.Ratio("lru_cache", "plain_lru", "", threads));
  }
  benchmark::Shutdown();
}
