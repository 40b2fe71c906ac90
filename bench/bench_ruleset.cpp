// Rule sets at 100,000 entries: a domain RULE-SET (compact domain set) and an
// address set (merged ranges, binary search). Measures lookups per second and
// time per lookup of the bare sets, of a RULE-SET rule as the rule walk asks
// it and through the awaited Match, and prints the load time of each content
// form and the memory per entry. Baseline in the same run: a hash set of the names asked suffix by
// suffix, the obvious structure without wildcards. Figures are printed,
// never asserted.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "Harlix/common/atomic/shared_value.h"
#include "Harlix/common/runtime/runtime.h"
#include "Harlix/component/cidr/ipcidr_set.h"
#include "Harlix/component/trie/domain_set.h"
#include "Harlix/rules/parser.h"
#include "Harlix/rules/provider/provider.h"
#include "Harlix/rules/provider/rule_set.h"
#include "Harlix/rules/provider/rules_parse.h"
#include "Harlix/rules/provider/vrs.h"
#include "ratio_reporter.h"

namespace {

using namespace harlix;
using rules::provider::RuleBehavior;
using rules::provider::RuleFormat;
using Clock = std::chrono::steady_clock;

constexpr int kEntries = 100000;
constexpr int kQueries = 4096;

const char* const kWords[] = {"cloud", "cdn", "static", "api", "img", "video", "mail", "shop", "news", "app"};
const char* const kTlds[] = {"com", "net", "org", "io", "cn", "de", "co.uk", "jp"};

struct Data {
  std::vector<std::string> domains;  // as written in the list ("+." for half of them)
  std::vector<std::string> cidrs;
  std::vector<std::string> names;  // queries: half covered, half not
  std::vector<netip::Addr> addrs;  // queries: half inside, half outside
  std::string domain_text, domain_yaml, cidr_text;
};

const Data& Get() {
  static const Data d = [] {
    Data d;
    std::mt19937_64 rng(42);
    for (int i = 0; i < kEntries; ++i) {
      std::string base = std::string(kWords[rng() % 10]) + std::to_string(i) + "." + kWords[rng() % 10] + "-" +
                         std::to_string(rng() % 1000) + "." + kTlds[rng() % 8];
      d.domains.push_back(i % 2 ? "+." + base : base);
      const std::uint32_t v4 = static_cast<std::uint32_t>(rng());
      d.cidrs.push_back(std::to_string(v4 >> 24) + "." + std::to_string((v4 >> 16) & 255) + "." +
                        std::to_string((v4 >> 8) & 255) + ".0/" + std::to_string(20 + rng() % 5));
    }
    for (int i = 0; i < kQueries; ++i) {
      const std::string& p = d.domains[rng() % kEntries];
      const std::string bare = p.starts_with("+.") ? p.substr(2) : p;
      d.names.push_back(i % 2 ? (p.starts_with("+.") ? "www." + bare : bare) : "miss" + std::to_string(i) + "." + bare);
      d.addrs.push_back(netip::Addr::From4({static_cast<std::uint8_t>(rng()), static_cast<std::uint8_t>(rng()),
                                            static_cast<std::uint8_t>(rng()), static_cast<std::uint8_t>(rng())}));
    }
    d.domain_yaml = "payload:\n";
    for (const auto& s : d.domains) {
      d.domain_text += s + "\n";
      d.domain_yaml += "  - '" + s + "'\n";
    }
    for (const auto& s : d.cidrs) d.cidr_text += s + "\n";
    return d;
  }();
  return d;
}

std::span<const std::uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

component::trie::DomainSetPtr DomainSet() {
  static const auto set = [] {
    component::trie::DomainTrie<component::trie::Empty> trie;
    for (const auto& s : Get().domains) (void)trie.Insert(s, {});
    return component::trie::NewDomainSet(trie);
  }();
  return set;
}

const component::cidr::IpCidrSet& CidrSet() {
  static const auto set = [] {
    component::cidr::IpCidrSet s;
    for (const auto& c : Get().cidrs) (void)s.AddIpCidrForString(c);
    (void)s.Merge();
    return s;
  }();
  return set;
}

void BM_DomainSetHas(benchmark::State& state) {
  const auto set = DomainSet();
  const auto& names = Get().names;
  std::size_t i = 0, hits = 0;
  for (auto _ : state) {
    hits += set->Has(names[i++ % names.size()]);
  }
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DomainSetHas)->Name("domain_set");

// Exact names plus every parent suffix looked up in a hash set.
void BM_HashSuffix(benchmark::State& state) {
  static const auto set = [] {
    std::unordered_set<std::string> s;
    for (const auto& d : Get().domains) s.insert(d.starts_with("+.") ? d.substr(2) : d);
    return s;
  }();
  const auto& names = Get().names;
  std::size_t i = 0, hits = 0;
  for (auto _ : state) {
    std::string_view n = names[i++ % names.size()];
    for (;;) {
      if (set.contains(std::string(n))) {
        ++hits;
        break;
      }
      const auto dot = n.find('.');
      if (dot == std::string_view::npos) break;
      n.remove_prefix(dot + 1);
    }
  }
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HashSuffix)->Name("hash_suffix");

void BM_IpCidrSet(benchmark::State& state) {
  const auto& set = CidrSet();
  const auto& addrs = Get().addrs;
  std::size_t i = 0, hits = 0;
  for (auto _ : state) hits += set.MatchIp(addrs[i++ % addrs.size()]);
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IpCidrSet)->Name("ipcidr_set");

// The provider view as the tunnel gives it: the map in a snapshot read
// under a lock, a provider found by name without copying the map.
class ProviderTunnel final : public constant::provider::Tunnel {
 public:
  using Map = std::map<std::string, constant::provider::RuleProviderPtr>;
  explicit ProviderTunnel(Map providers) : providers_(std::make_shared<const Map>(std::move(providers))) {}
  std::map<std::string, constant::provider::ProxyProviderPtr> Providers() const override { return {}; }
  Map RuleProviders() const override { return *providers_.LoadBox(); }
  constant::provider::RuleProviderPtr FindRuleProvider(const std::string& name) const override {
    const auto map = providers_.LoadBox();
    const auto it = map->find(name);
    return it == map->end() ? nullptr : it->second;
  }
  // Its providers never change after construction, like the engine's
  // between two publications.
  std::uint64_t RuleProvidersVersion() const override { return 1; }
  common::utils::Callback<constant::provider::RuleProviderPtr>& RuleUpdateCallback() override { return callback_; }

 private:
  common::atomic::SharedValue<Map> providers_;
  common::utils::Callback<constant::provider::RuleProviderPtr> callback_;
};

// The provider view holding a domain set "big" and an address set "nets",
// each of 100,000 entries, that the RULE-SET rules look up.
ProviderTunnel* Providers() {
  static ProviderTunnel* tunnel = [] {
    ProviderTunnel::Map map;
    map["big"] = rules::provider::NewInlineProvider("big", RuleBehavior::kDomain, Get().domains, rules::ParseRule);
    map["nets"] = rules::provider::NewInlineProvider("nets", RuleBehavior::kIPCIDR, Get().cidrs, rules::ParseRule);
    return new ProviderTunnel(std::move(map));
  }();
  return tunnel;
}

// A RULE-SET rule as the tunnel's rule walk asks it (HitNow: provider by
// name, strategy snapshot, set lookup, no coroutine): names against the
// domain set, resolved addresses against the address set.
void BM_RuleSetHitNow(benchmark::State& state, const char* provider) {
  const bool domains = std::string_view(provider) == "big";
  auto rule = *rules::provider::NewRuleSet(Providers(), provider, "PROXY", {});
  const auto& d = Get();
  std::vector<constant::Metadata> records(kQueries);
  for (int i = 0; i < kQueries; ++i) {
    if (domains) {
      records[i].host = d.names[i];
    } else {
      records[i].dst_ip = d.addrs[i];
    }
  }
  std::size_t i = 0, hits = 0;
  for (auto _ : state) hits += rule->HitNow(records[i++ % records.size()]).value_or(false);
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_RuleSetHitNow, domain, "big")->Name("rule_set_hit_now");
BENCHMARK_CAPTURE(BM_RuleSetHitNow, ipcidr, "nets")->Name("rule_set_ip_hit_now");

// The RULE-SET rule through the awaited Match (what a caller without the
// walk's shortcut pays); 1,000 matches per task.
void BM_RuleSetMatch(benchmark::State& state) {
  auto rule = *rules::provider::NewRuleSet(Providers(), "big", "PROXY", {});
  auto walk = [](constant::RulePtr rule) -> Task<std::size_t> {
    std::size_t hits = 0;
    const auto& names = Get().names;
    constant::Metadata m;
    for (int i = 0; i < 1000; ++i) {
      m.host = names[i % names.size()];
      hits += (co_await rule->Match(m, {})).first;
    }
    co_return hits;
  };
  for (auto _ : state) benchmark::DoNotOptimize(BlockOn(walk(rule)));
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_RuleSetMatch)->Name("rule_set_match")->UseRealTime();

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

template <class F>
double Time(F&& f) {
  const auto start = Clock::now();
  f();
  return Millis(Clock::now() - start);
}

void PrintLoadAndMemory() {
  const Data& d = Get();
  auto load = [](const std::string& content, RuleBehavior b, RuleFormat f) {
    auto s = rules::provider::NewStrategy(b, rules::ParseRule);
    (void)rules::provider::RulesParse(Bytes(content), *s, f);
  };
  const double text_ms = Time([&] { load(d.domain_text, RuleBehavior::kDomain, RuleFormat::kTextRule); });
  const double yaml_ms = Time([&] { load(d.domain_yaml, RuleBehavior::kDomain, RuleFormat::kYamlRule); });
  const auto vrs = rules::provider::WriteVrsDomainSet(DomainSet().get(), kEntries);
  const double vrs_ms =
      Time([&] { load(std::string(vrs->begin(), vrs->end()), RuleBehavior::kDomain, RuleFormat::kVrsRule); });
  const double cidr_text_ms = Time([&] { load(d.cidr_text, RuleBehavior::kIPCIDR, RuleFormat::kTextRule); });
  const auto cidr_vrs = rules::provider::WriteVrsIpCidrSet(CidrSet(), kEntries);
  const double cidr_vrs_ms =
      Time([&] { load(std::string(cidr_vrs->begin(), cidr_vrs->end()), RuleBehavior::kIPCIDR, RuleFormat::kVrsRule); });
  std::printf("domain set, %d entries: load text %.1f ms, yaml %.1f ms, binary %.1f ms (%zu bytes compressed)\n",
              kEntries, text_ms, yaml_ms, vrs_ms, vrs->size());
  std::printf("domain set memory: %zu bytes, %.1f bytes per entry\n", DomainSet()->MemoryBytes(),
              static_cast<double>(DomainSet()->MemoryBytes()) / kEntries);
  std::printf("address set, %d prefixes (%zu merged ranges): load text %.1f ms, binary %.1f ms\n", kEntries,
              CidrSet().Size(), cidr_text_ms, cidr_vrs_ms);
  std::printf("address set memory: %zu bytes, %.1f bytes per prefix\n", CidrSet().MemoryBytes(),
              static_cast<double>(CidrSet().MemoryBytes()) / kEntries);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  PrintLoadAndMemory();
  for (const char* name :
       {"domain_set", "hash_suffix", "ipcidr_set", "rule_set_hit_now", "rule_set_ip_hit_now", "rule_set_match"}) {
    const double rate = reporter.Rate(name, "", 1);
    std::printf("%s: %.2f M lookups/s, %.0f ns per lookup\n", name, rate / 1e6, rate > 0 ? 1e9 / rate : 0.0);
  }
  std::printf("domain_set / hash_suffix throughput ratio: %.2f\n", reporter.Ratio("domain_set", "hash_suffix", "", 1));
  harlix::Runtime::Shutdown();
  return 0;
}
