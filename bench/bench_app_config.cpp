// Building the engine configuration for a large profile (10,000 proxies,
// 100,000 rules): the assembly that forces the user's overrides onto the
// profile's tree, and the YAML text written to "config.yaml". The baseline is
// a copy of the same tree dumped as JSON, measured in the same run.
#include <benchmark/benchmark.h>

#include <string>

#include "app/builder/assembly.h"
#include "app/builder/config_builder.h"

namespace {

using norvane::Json;

// Builds the tree in memory with names and values derived from the loop index, so each run
// measures the same input.
Json largeProfile() {
  Json tree = Json::object();
  Json proxies = Json::array();
  for (int i = 0; i < 10000; ++i) {
    proxies.push_back({{"name", "node-" + std::to_string(i)},
                       {"type", "ss"},
                       {"server", "127.0.0.1"},
                       {"port", 10000 + i % 50000},
                       {"cipher", "aes-128-gcm"},
                       {"password", "password-" + std::to_string(i)}});
  }
  tree["proxies"] = std::move(proxies);
  Json groups = Json::array();
  for (int g = 0; g < 20; ++g) {
    Json members = Json::array();
    // Deals the nodes out in steps of 20: group 3 gets node-3, node-23 and so on up to node-9983,
    // which makes 500 members per group and puts each node in exactly one.
    for (int i = g; i < 10000; i += 20) members.push_back("node-" + std::to_string(i));
    groups.push_back({{"name", "group-" + std::to_string(g)}, {"type", "select"}, {"proxies", std::move(members)}});
  }
  tree["proxy-groups"] = std::move(groups);
  Json rules = Json::array();
  // Rule i points at group i % 20, so rule 45 names group-5, which exists. The MATCH rule added
  // after the loop brings the total to 100,000.
  for (int i = 0; i < 99999; ++i)
    rules.push_back("DOMAIN-SUFFIX,site-" + std::to_string(i) + ".test,group-" + std::to_string(i % 20));
  rules.push_back("MATCH,group-0");
  tree["rules"] = std::move(rules);
  tree["dns"] = {{"enable", true}, {"nameserver", {"127.0.0.1"}}};
  return tree;
}

// Built once, on first use, and shared by the benchmarks; callers that need to change the tree
// must work on a copy.
const Json& profile() {
  static const Json tree = largeProfile();
  return tree;
}

norvane::AssemblyInputs inputs() {
  norvane::AssemblyInputs in;
  in.tree = profile();
  in.addedRules = {norvane::Rule{"1", "DOMAIN,added.test,MATCH"}, norvane::Rule{"2", "DOMAIN,direct.test,DIRECT"}};
  // The target group is looked up in in.tree, so the tree has to be set before this call. The
  // hosts cover both a full URL and a bare IP address.
  in.apiRules = norvane::buildHostRoutingRules({"https://api.example.test/v1", "203.0.113.7"},
                                               norvane::resolveApiProxyTargetGroup(in.tree));
  in.profileId = "bench";
  in.profilesPath = "/tmp/profiles";
  return in;
}

void BM_BaselineCopyAndJsonDump(benchmark::State& state) {
  for (auto _ : state) {
    Json copy = profile();
    benchmark::DoNotOptimize(copy.dump());
  }
}
BENCHMARK(BM_BaselineCopyAndJsonDump)->Unit(benchmark::kMillisecond);

// inputs() runs inside the timed loop, so the figure includes copying the profile, as the
// baseline's does.
void BM_AssembleAndEncodeYaml(benchmark::State& state) {
  for (auto _ : state) {
    Json tree = norvane::assembleConfig(inputs());
    benchmark::DoNotOptimize(norvane::ConfigBuilder::encodeYaml(tree));
  }
}
BENCHMARK(BM_AssembleAndEncodeYaml)->Unit(benchmark::kMillisecond);

// The same work without the YAML step; the difference between the two results is roughly the cost
// of encoding.
void BM_AssembleOnly(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(norvane::assembleConfig(inputs()));
}
BENCHMARK(BM_AssembleOnly)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
