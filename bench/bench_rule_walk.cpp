// Cost of choosing a connection's outbound by the tunnel's rule walk, for a
// list of 10,000 DOMAIN-SUFFIX, DOMAIN and IP-CIDR rules before "MATCH,DIRECT",
// against the same walk over "MATCH,DIRECT" alone in the same run. Each
// walk is 1,000 records (host and address) that no rule but MATCH takes (the
// worst case: every rule is passed). Variants:
//  - one_rule: the baseline list;
//  - indexed: the published list, whose domain and address runs are indexed;
//  - rule_by_rule: the same list with its index dropped;
//  - keywords: the same list with a DOMAIN-KEYWORD rule after every 50
//    domain rules (100 more), as profiles interleave them;
//  - rule_sets: two RULE-SET rules instead, a domain set and an address set
//    of 100,000 entries each, found through the tunnel's provider view.
// Prints ns per match and each variant's time over the baseline's.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "Harlix/common/runtime/runtime.h"
#include "Harlix/component/settings/settings.h"
#include "Harlix/constant/engine_services.h"
#include "Harlix/log/level.h"
#include "Harlix/rules/parser.h"
#include "Harlix/rules/provider/provider.h"
#include "Harlix/rules/provider/rule_set.h"
#include "Harlix/tunnel/road/match.h"
#include "Harlix/tunnel/road/road_testing.h"
#include "Harlix/tunnel/road/tunnel.h"
#include "Harlix/tunnel/state.h"
#include "ratio_reporter.h"
#include "rule_lists.h"

namespace harlix::tunnel::road {
namespace {

constexpr int kWalk = 1000;

constexpr int kSetEntries = 100000;

// The rule-set list: names and prefixes that none of the walk's records hold.
RuleList RuleSets(RuleProviders& providers) {
  std::vector<std::string> names, nets;
  for (int i = 0; i < kSetEntries; ++i) {
    const std::string n = std::to_string(i);
    names.push_back((i % 2 ? "+.site" : "site") + n + ".example" + std::to_string(i % 97));
    nets.push_back("10." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256) + ".0/24");
  }
  using B = constant::provider::RuleBehavior;
  providers["names"] = rules::provider::NewInlineProvider("names", B::kDomain, names, rules::ParseRule);
  providers["nets"] = rules::provider::NewInlineProvider("nets", B::kIPCIDR, nets, rules::ParseRule);
  static const constant::ServicesOverride rule_sets([](constant::EngineServices& s) {
    s.provider_tunnel = &DefaultState().ProviderView();
    s.make_rule_set = rules::provider::RuleSetMaker(s.provider_tunnel);
  });
  return {testing::Rule("RULE-SET", "names", "REJECT"), testing::Rule("RULE-SET", "nets", "REJECT")};
}

// The large list with a DOMAIN-KEYWORD rule after every 50 domain rules.
RuleList WithKeywords() {
  RuleList list;
  int domains = 0;
  for (constant::RulePtr& rule : bench::ManyRules()) {
    const bool domain = rule->RuleType() != constant::RuleType::kIPCIDR;
    list.push_back(std::move(rule));
    if (domain && ++domains % 50 == 0) {
      list.push_back(testing::Rule("DOMAIN-KEYWORD", "kw" + std::to_string(domains), "REJECT"));
    }
  }
  return list;
}

enum class List { kOne, kMany, kKeywords, kRuleSets };

LiveSetsPtr Sets(List which, bool indexed) {
  RuleList list;
  RuleProviders providers;
  if (which == List::kMany) list = bench::ManyRules();
  if (which == List::kKeywords) list = WithKeywords();
  if (which == List::kRuleSets) list = RuleSets(providers);
  list.push_back(testing::Rule("MATCH", "", "DIRECT"));
  DefaultState().UpdateProxies(testing::Builtins());
  DefaultState().UpdateRules(std::move(list), {}, std::move(providers));
  auto sets = std::make_shared<LiveSets>(*DefaultState().Live());
  if (!indexed) sets->rule_index = nullptr;
  return sets;
}

void Walk(benchmark::State& state, List which, bool indexed) {
  const LiveSetsPtr sets = Sets(which, indexed);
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

void BM_OneRule(benchmark::State& state) { Walk(state, List::kOne, true); }
void BM_Indexed(benchmark::State& state) { Walk(state, List::kMany, true); }
void BM_RuleByRule(benchmark::State& state) { Walk(state, List::kMany, false); }
void BM_Keywords(benchmark::State& state) { Walk(state, List::kKeywords, true); }
void BM_RuleSets(benchmark::State& state) { Walk(state, List::kRuleSets, true); }
BENCHMARK(BM_OneRule)->Name("one_rule")->UseRealTime();
BENCHMARK(BM_Indexed)->Name("indexed")->UseRealTime();
BENCHMARK(BM_RuleByRule)->Name("rule_by_rule")->UseRealTime();
BENCHMARK(BM_Keywords)->Name("keywords")->UseRealTime();
BENCHMARK(BM_RuleSets)->Name("rule_sets")->UseRealTime();

}  // namespace
}  // namespace harlix::tunnel::road

int main(int argc, char** argv) {
  harlix::component::settings::Engine().SetLevel(harlix::log::LogLevel::kSilent);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double base = reporter.Rate("one_rule", "", 1);
  for (const char* name : {"indexed", "rule_by_rule", "keywords", "rule_sets"}) {
    const double rate = reporter.Rate(name, "", 1);
    if (rate <= 0 || base <= 0) continue;
    const std::string many = std::to_string(harlix::bench::kManyRules);
    const std::string rules = std::string(name) == "rule_sets"  ? "2 rule sets of 100,000 entries"
                              : std::string(name) == "keywords" ? many + " rules and 100 keyword rules among them"
                                                                : many + " rules";
    std::printf("%s: %.0f ns per match with %s, %.2fx the time of one rule (%.0f ns)\n", name, 1e9 / rate,
                rules.c_str(), base / rate, 1e9 / base);
  }
  benchmark::Shutdown();
  harlix::Runtime::Shutdown();
  return 0;
}
