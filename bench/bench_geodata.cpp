// GEOSITE lookups through the perfect-hash matcher group over a list of
// about 100,000 domain rules, against the succinct domain set built from the
// same list in the same run.
//  - "mph_lookup" / "succinct_lookup": one name per iteration from a fixed
//    mix of hits (names below listed domains, exact names) and misses; the
//    nanoseconds per lookup and the perfect-hash rate over the succinct
//    rate are printed at the end.
//  - "mph_cache_lookup": the same with the matcher looked up in the cache
//    by its selector each time (what a GEOSITE rule pays per match between a
//    cache clear and the next rule rebuild).
//  - "mph_load": the whole path a GEOSITE rule takes at start: scan the list
//    file for the entry, decode it, build the group; counter "load_ms".
//  - memory: bytes per rule of the perfect-hash table and of the succinct
//    set, printed once.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "Harlix/component/geodata/geodata.h"
#include "Harlix/component/geodata/router/matchers.h"
#include "Harlix/component/geodata/settings.h"
#include "Harlix/component/geodata/strmatcher/mph_matcher.h"
#include "Harlix/component/settings/settings.h"
#include "Harlix/component/trie/domain_set.h"
#include "Harlix/constant/path.h"
#include "ratio_reporter.h"

namespace harlix {
namespace {

namespace geodata = component::geodata;
namespace router = geodata::router;

constexpr int kRules = 100'000;
constexpr int kNames = 4096;

std::string Label(std::mt19937& rng, int min, int max) {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::uniform_int_distribution<int> len(min, max), ch(0, 35);
  std::string s(len(rng), 'a');
  for (char& c : s) c = kChars[ch(rng)];
  return s;
}

// Domain and full rules in the proportions of a real country list, a few
// keywords and regular expressions.
struct Fixture {
  std::vector<router::Domain> rules;
  std::vector<std::string> names;  // the lookup mix
  std::string home;

  Fixture() {
    std::mt19937 rng(7);
    static constexpr const char* kTlds[] = {"com", "cn", "net", "org", "com.cn", "io"};
    for (int i = 0; i < kRules; ++i) {
      router::Domain d;
      d.set_type(i % 5 == 0 ? router::Domain_Type_Full : router::Domain_Type_RootDomain);
      d.set_value(Label(rng, 4, 12) + "." + kTlds[i % 6]);
      rules.push_back(std::move(d));
    }
    for (const char* kw : {"ads", "tracker", "analytics"}) {
      router::Domain d;
      d.set_type(router::Domain_Type_Plain);
      d.set_value(kw);
      rules.push_back(std::move(d));
    }
    router::Domain re;
    re.set_type(router::Domain_Type_Regex);
    re.set_value("^cdn[0-9]+\\.example\\.net$");
    rules.push_back(std::move(re));

    std::uniform_int_distribution<int> pick(0, kRules - 1);
    for (int i = 0; i < kNames; ++i) {
      const std::string& v = rules[pick(rng)].value();
      switch (i % 4) {
        case 0:
          names.push_back("www." + v);
          break;
        case 1:
          names.push_back(v);
          break;
        default:
          names.push_back(Label(rng, 3, 10) + "." + Label(rng, 4, 12) + ".com");
          break;  // misses
      }
    }

    std::string tmpl = (std::filesystem::temp_directory_path() / "norvane-bench-geo-XXXXXX").string();
    home = mkdtemp(tmpl.data());
    constant::Paths().SetHomeDir(home);
    router::GeoSiteList list;
    for (const char* code : {"other", "cn"}) {
      auto* e = list.add_entry();
      e->set_country_code(code);
      for (const auto& r : rules) *e->add_domain() = r;
    }
    std::ofstream(home + "/GeoSite.dat", std::ios::binary) << list.SerializeAsString();
  }
  ~Fixture() { std::filesystem::remove_all(home); }
};

Fixture& F() {
  static Fixture f;
  return f;
}

void Lookups(benchmark::State& state, const router::DomainMatcher& m) {
  const auto& names = F().names;
  std::size_t i = 0, hits = 0;
  for (auto _ : state) {
    hits += m.ApplyDomain(names[i++ & (kNames - 1)]);
  }
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(state.iterations());
}

void BM_MphLookup(benchmark::State& state) {
  static const auto m = *router::NewMphMatcherGroup(F().rules);
  Lookups(state, *m);
}

void BM_SuccinctLookup(benchmark::State& state) {
  static const auto m = *router::NewSuccinctMatcherGroup(F().rules);
  Lookups(state, *m);
}

// The cached matcher looked up by its selector, then asked.
void BM_CacheLookup(benchmark::State& state) {
  component::settings::Engine().SetSiteMatcher("mph");
  geodata::ClearGeoSiteCache();
  if (!geodata::LoadGeoSiteMatcher("cn")) state.SkipWithError("load failed");
  const auto& names = F().names;
  std::size_t i = 0, hits = 0;
  for (auto _ : state) {
    auto m = geodata::LoadGeoSiteMatcher("cn");
    hits += (*m)->ApplyDomain(names[i++ & (kNames - 1)]);
  }
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(state.iterations());
}

void BM_MphLoad(benchmark::State& state) {
  F();
  component::settings::Engine().SetSiteMatcher("mph");
  component::settings::Engine().SetLoader("memconservative");
  double total_ms = 0;
  for (auto _ : state) {
    geodata::ClearGeoSiteCache();
    const auto start = std::chrono::steady_clock::now();
    auto m = geodata::LoadGeoSiteMatcher("cn");
    total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!m || (*m)->Count() != static_cast<int>(F().rules.size())) state.SkipWithError("load failed");
  }
  state.counters["load_ms"] = total_ms / static_cast<double>(state.iterations());
}

BENCHMARK(BM_SuccinctLookup)->Name("succinct_lookup");
BENCHMARK(BM_MphLookup)->Name("mph_lookup");
BENCHMARK(BM_CacheLookup)->Name("mph_cache_lookup");
BENCHMARK(BM_MphLoad)->Name("mph_load")->Unit(benchmark::kMillisecond)->Iterations(5);

void PrintMemory() {
  namespace sm = geodata::strmatcher;
  sm::MphMatcherGroup g;
  component::trie::DomainTrie<component::trie::Empty> t;
  int table_rules = 0;
  for (const auto& r : F().rules) {
    if (r.type() == router::Domain_Type_RootDomain || r.type() == router::Domain_Type_Full) {
      const bool domain = r.type() == router::Domain_Type_RootDomain;
      (void)g.AddPattern(r.value(), domain ? sm::Type::kDomain : sm::Type::kFull);
      (void)t.Insert(domain ? "+." + r.value() : r.value(), {});
      ++table_rules;
    }
  }
  (void)g.Build();
  const auto set = component::trie::NewDomainSet(t);
  std::printf("rules in the table: %d (%zu keys)\n", table_rules, g.Rules().size());
  std::printf("memory per rule: mph %.1f bytes, succinct %.1f bytes\n",
              static_cast<double>(g.MemoryBytes()) / table_rules,
              static_cast<double>(set->MemoryBytes()) / table_rules);
}

}  // namespace
}  // namespace harlix

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  harlix::PrintMemory();
  const double mph = reporter.Rate("mph_lookup", "", 1), succinct = reporter.Rate("succinct_lookup", "", 1);
  const double rule = reporter.Rate("mph_cache_lookup", "", 1);
  if (mph > 0 && succinct > 0 && rule > 0) {
    std::printf("mph lookup: %.1f ns; succinct lookup: %.1f ns; through the matcher cache: %.1f ns\n", 1e9 / mph,
                1e9 / succinct, 1e9 / rule);
  }
  std::printf("mph_lookup / succinct_lookup throughput ratio: %.2f\n",
              reporter.Ratio("mph_lookup", "succinct_lookup", "", 1));
  benchmark::Shutdown();
}
