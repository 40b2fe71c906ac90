// Cost of choosing a connection's outbound by the tunnel's rule walk, for a
// list of 10,000 DOMAIN-SUFFIX, DOMAIN and IP-CIDR rules before "MATCH,DIRECT",
// against the same walk over "MATCH,DIRECT" alone in the same run. Each
// walk is 1,000 records (host and address) that no rule but MATCH takes (the
// worst case: every rule is passed). Variants:
//  - one_rule: the baseline list;
//  - indexed: the published list, whose domain and address runs are indexed;
//  - rule_by_rule: the same list with its index dropped.
// Prints ns per match and each variant's time over the baseline's.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "Harlix/common/runtime/runtime.h"
#include "Harlix/log/level.h"
#include "Harlix/tunnel/road/match.h"
#include "Harlix/tunnel/road/road_testing.h"
#include "Harlix/tunnel/state.h"
#include "ratio_reporter.h"
#include "rule_lists.h"

namespace harlix::tunnel::road {
namespace {

constexpr int kWalk = 1000;

LiveSetsPtr Sets(bool many, bool indexed) {
  RuleList list;
  if (many) list = bench::ManyRules();
  list.push_back(testing::Rule("MATCH", "", "DIRECT"));
  UpdateProxies(testing::Builtins());
  UpdateRules(std::move(list), {}, {});
  auto sets = std::make_shared<LiveSets>(*Live());
  if (!indexed) sets->rule_index = nullptr;
  return sets;
}

void Walk(benchmark::State& state, bool many, bool indexed) {
  const LiveSetsPtr sets = Sets(many, indexed);
  std::vector<constant::Metadata> records(64);
  for (std::size_t i = 0; i < records.size(); ++i) {
    records[i].host = "www.host" + std::to_string(i) + ".other.example";
    records[i].dst_ip = *netip::Addr::Parse("192.0.2." + std::to_string(i));
    records[i].dst_port = 443;
  }
  auto walk = [&]() -> Task<int> {
    int direct = 0;
    for (int i = 0; i < kWalk; ++i) {
      Choice c = co_await Match(*sets, records[i % records.size()], {});
      direct += c.rule && c.proxy->Name() == "DIRECT";
    }
    co_return direct;
  };
  for (auto _ : state) {
    if (BlockOn(walk()) != kWalk) state.SkipWithError("a record was not taken by MATCH");
  }
  state.SetItemsProcessed(state.iterations() * kWalk);
}

void BM_OneRule(benchmark::State& state) { Walk(state, false, true); }
void BM_Indexed(benchmark::State& state) { Walk(state, true, true); }
void BM_RuleByRule(benchmark::State& state) { Walk(state, true, false); }
BENCHMARK(BM_OneRule)->Name("one_rule")->UseRealTime();
BENCHMARK(BM_Indexed)->Name("indexed")->UseRealTime();
BENCHMARK(BM_RuleByRule)->Name("rule_by_rule")->UseRealTime();

}  // namespace
}  // namespace harlix::tunnel::road

int main(int argc, char** argv) {
  harlix::log::SetLevel(harlix::log::LogLevel::kSilent);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double base = reporter.Rate("one_rule", "", 1);
  for (const char* name : {"indexed", "rule_by_rule"}) {
    const double rate = reporter.Rate(name, "", 1);
    if (rate <= 0 || base <= 0) continue;
    std::printf("%s: %.0f ns per match with %d rules, %.2fx the time of one rule (%.0f ns)\n", name, 1e9 / rate,
                harlix::bench::kManyRules, base / rate, 1e9 / base);
  }
  benchmark::Shutdown();
  harlix::Runtime::Shutdown();
  return 0;
}
