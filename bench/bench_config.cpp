// Reading a large profile: 10,000 proxy entries and 100,000 rules. The
// stages (YAML text to values, values to the raw record, the whole parse)
// are measured against the YAML library's own load of the same text, so
// the ratios show what the engine adds on top of reading YAML.
#include <benchmark/benchmark.h>
#include <yaml-cpp/yaml.h>

#include <cstdio>
#include <string>

#include "Harlix/common/structure/yaml.h"
#include "Harlix/component/settings/settings.h"
#include "Harlix/config/config.h"
#include "Harlix/log/log.h"
#include "ratio_reporter.h"

namespace harlix {
namespace {

// Builds one synthetic profile as a string on first use and hands that same string to four
// readers, each timed as its own benchmark. Main silences logging, runs the benchmarks through a
// RatioReporter, then looks the results up by name and prints each stage's time relative to the
// plain library load. The names given in the BENCHMARK lines are the keys for that lookup, so the
// two must change together.
constexpr int kProxies = 10'000;
constexpr int kRules = 100'000;

const std::string& Document() {
  static const std::string doc = [] {
    std::string d = "mixed-port: 7890\nmode: rule\nlog-level: silent\nproxies:\n";
    for (int i = 0; i < kProxies; ++i) {
      // Types cycle by index: 4 % 3 is 1, so p4 is a "dns" entry with only a name and a type. Only
      // the "direct" third carries the extra fields.
      const char* type = i % 3 == 0 ? "direct" : i % 3 == 1 ? "dns" : "reject";
      d += "  - {name: \"p" + std::to_string(i) + "\", type: " + type;
      if (i % 3 == 0) d += ", ip-version: ipv4, interface-name: eth0, routing-mark: " + std::to_string(i);
      d += "}\n";
    }
    d += "rules:\n";
    for (int i = 0; i < kRules; ++i) {
      // Targets wrap around the proxy list, so each rule names an entry defined above: rule 10,001
      // points at p1.
      const std::string target = "p" + std::to_string(i % kProxies);
      switch (i % 4) {
        case 0:
          d += "  - DOMAIN-SUFFIX,s" + std::to_string(i) + ".example.com," + target + "\n";
          break;
        case 1:
          d += "  - DOMAIN," + std::to_string(i) + ".example.org," + target + "\n";
          break;
        case 2:
          d += "  - IP-CIDR," + std::to_string(10 + i % 200) + "." + std::to_string(i % 256) + ".0.0/16," + target +
               ",no-resolve\n";
          break;
        default:
          d += "  - DOMAIN-KEYWORD,kw" + std::to_string(i) + "," + target + "\n";
          break;
      }
    }
    // The closing rule comes on top of the kRules generated ones.
    d += "  - MATCH,DIRECT\n";
    return d;
  }();
  return doc;
}

void BM_YamlLibraryLoad(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(YAML::Load(Document()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_YamlLibraryLoad)->Name("yaml_library_load")->Unit(benchmark::kMillisecond);

void BM_ReadValues(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(structure::ReadYAML(Document()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadValues)->Name("read_values")->Unit(benchmark::kMillisecond);

void BM_RawConfig(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(config::UnmarshalRawConfig(Document()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawConfig)->Name("raw_config")->Unit(benchmark::kMillisecond);

void BM_Parse(benchmark::State& state) {
  for (auto _ : state) {
    auto cfg = config::Parse(Document());
    // A rejected document could return early and look fast, so a failure is reported with the
    // parser's own text.
    if (!cfg) state.SkipWithError(cfg.error().Text().c_str());
    benchmark::DoNotOptimize(cfg);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Parse)->Name("parse")->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace harlix

int main(int argc, char** argv) {
  harlix::component::settings::Engine().SetLevel(harlix::log::LogLevel::kSilent);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("document: %zu bytes, %d proxies, %d rules\n", harlix::Document().size(), harlix::kProxies,
              harlix::kRules);
  for (const char* stage : {"read_values", "raw_config", "parse"}) {
    // The ratio compares rates, so its inverse compares times: 0.25 prints as 4.00x. A ratio of
    // zero or less prints 0 and avoids the division.
    const double ratio = reporter.Ratio(stage, "yaml_library_load", "", 1);
    std::printf("%s: %.2fx the time of the YAML library's own load\n", stage, ratio > 0 ? 1 / ratio : 0);
  }
  benchmark::Shutdown();
  return 0;
}
