// Queries per second of our DNS server against dnsmasq, measured in the same
// run by dnsperf (Debian's load generator, a separate process like any
// client), and the resolver's cached-lookup latency.
//  - dnsmasq answers 1000 names from its cache (an addn-hosts file; dnsmasq
//    keeps hosts entries in its cache);
//  - our server (one address served by every worker) answers the same names
//    from its resolver's cache, warmed once from that dnsmasq ("cache"), and
//    1000 other names with fake IPs ("fakeip").
// Each iteration runs dnsperf against the three in turn, the order rotating
// per iteration. Counters: the three rates in queries/s, and "cache_ratio"
// and "fakeip_ratio", our rate over dnsmasq's.
// The lookup benchmark asks the resolver for a cached name in a loop on one
// worker; "ns_per_lookup" is the mean time per lookup.
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Harlix/common/runtime/runtime.h"
#include "Harlix/component/settings/settings.h"
#include "Harlix/dns/dns_testing.h"
#include "Harlix/dns/enhancer.h"
#include "Harlix/dns/middleware.h"
#include "Harlix/dns/resolver.h"
#include "Harlix/dns/server.h"
#include "Harlix/log/level.h"
#include "tests/dns_e2e/dnsmasq.h"
#include "tests/tunnel_e2e/child.h"

namespace harlix {
namespace {

using namespace std::chrono_literals;
using e2e::Child;
using e2e::FindProgram;

constexpr int kNames = 1000;
constexpr int kSeconds = 2;  // each dnsperf run

std::string CacheName(int i) { return "n" + std::to_string(i) + ".cache.bench"; }
std::string FakeName(int i) { return "n" + std::to_string(i) + ".fake.bench"; }

// dnsmasq with the cached names, and our server in front of it.
class Servers {
 public:
  Servers() {
    dnsperf_ = FindProgram({"/usr/bin/dnsperf"});
    const std::string dnsmasq = FindProgram({"/usr/sbin/dnsmasq", "/sbin/dnsmasq", "/usr/bin/dnsmasq"});
    if (dnsperf_.empty() || dnsmasq.empty()) {
      error_ = "dnsperf and dnsmasq are needed (Debian packages dnsperf, dnsmasq-base)";
      return;
    }
    const auto dir = dir_.path();
    std::ofstream hosts(dir / "bench.hosts"), cached(dir / "cache.queries"), fake(dir / "fake.queries");
    for (int i = 0; i < kNames; ++i) {
      hosts << "10.7." << i / 250 << "." << i % 250 + 1 << " " << CacheName(i) << "\n";
      cached << CacheName(i) << " A\n";
      fake << FakeName(i) << " A\n";
    }
    hosts.close(), cached.close(), fake.close();
    upstream_ = e2e::StartDnsmasq(
        dnsmasq, dir_, {"--local-ttl=3600", "--cache-size=10000", "--addn-hosts=" + (dir / "bench.hosts").string()});
    if (!upstream_.child) {
      error_ = "dnsmasq did not start: " + e2e::ReadFile(dir / "dnsmasq.err");
      return;
    }
    resolvers_ =
        dns::NewResolver(dns::Config{.Main = {dns::NameServer{.Addr = "127.0.0.1:" + std::to_string(upstream_.port)}}});
    auto skipper = std::make_shared<component::fakeip::Skipper>();
    skipper->Host.push_back(std::make_shared<dns::testing::SuffixMatcher>(".cache.bench"));
    enhancer_ = dns::NewEnhancer(false, constant::DNSMode::kFakeIP,
                                 *component::fakeip::New(*netip::Prefix::Parse("198.18.0.1/16"), 1000), nullptr,
                                 skipper, false);
    port_ = e2e::FreeLoopbackPort();
    BlockOn(dns::ReCreateServer("127.0.0.1:" + std::to_string(port_),
                                dns::NewService(resolvers_->GeneralResolver, *enhancer_)));
    // Every cached name into our resolver's cache, every fake name bound.
    for (int i = 0; i < kNames; ++i) {
      if (!BlockOn(resolvers_->GeneralResolver->LookupIPv4(Context::Background(), CacheName(i)))) {
        error_ = "our resolver could not warm its cache";
        return;
      }
      enhancer_->fakeIPPool()->Lookup(FakeName(i));
    }
  }
  ~Servers() { BlockOn(dns::ReCreateServer("", nullptr)); }

  const std::string& error() const { return error_; }
  const dns::ResolverPtr& resolver() const { return resolvers_->GeneralResolver; }

  enum Target { kDnsmasq, kOurCache, kOurFakeIP };
  // dnsperf's queries per second against `t`, or a negative value.
  double Qps(Target t) {
    const auto dir = dir_.path();
    const std::uint16_t port = t == kDnsmasq ? upstream_.port : port_;
    const std::string queries = (dir / (t == kOurFakeIP ? "fake.queries" : "cache.queries")).string();
    auto child = Child::Start({dnsperf_, "-s", "127.0.0.1", "-p", std::to_string(port), "-d", queries, "-l",
                               std::to_string(kSeconds), "-c", "8", "-T", "2", "-q", "200", "-t", "2"},
                              dir, dir / "dnsperf.out", dir / "dnsperf.err");
    if (!child || child->Wait(std::chrono::seconds(kSeconds + 15)) != 0) return -1;
    std::istringstream lines(e2e::ReadFile(dir / "dnsperf.out"));
    for (std::string line; std::getline(lines, line);) {
      if (auto at = line.find("Queries per second:"); at != std::string::npos)
        return std::stod(line.substr(at + std::string("Queries per second:").size()));
    }
    return -1;
  }

 private:
  e2e::TempDir dir_;
  std::string dnsperf_, error_;
  e2e::DnsmasqProcess upstream_;
  std::shared_ptr<dns::Resolvers> resolvers_;
  dns::ResolverEnhancerPtr enhancer_;
  std::uint16_t port_ = 0;
};

// Made on first use, ended by main before the runtime stops.
std::unique_ptr<Servers> shared_servers;
Servers& Shared() {
  if (!shared_servers) shared_servers = std::make_unique<Servers>();
  return *shared_servers;
}

void BM_ServerQps(benchmark::State& state) {
  Servers& s = Shared();
  if (!s.error().empty()) return state.SkipWithError(s.error().c_str());
  double qps[3] = {0, 0, 0};
  int round = 0;
  for (auto _ : state) {
    for (int k = 0; k < 3; ++k) {
      const auto t = static_cast<Servers::Target>((round + k) % 3);
      const double q = s.Qps(t);
      if (q <= 0) return state.SkipWithError("a dnsperf run failed");
      qps[t] += q;
    }
    ++round;
    state.SetIterationTime(3.0 * kSeconds);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["dnsmasq_qps"] = qps[Servers::kDnsmasq] / n;
  state.counters["cache_qps"] = qps[Servers::kOurCache] / n;
  state.counters["fakeip_qps"] = qps[Servers::kOurFakeIP] / n;
  state.counters["cache_ratio"] = qps[Servers::kOurCache] / qps[Servers::kDnsmasq];
  state.counters["fakeip_ratio"] = qps[Servers::kOurFakeIP] / qps[Servers::kDnsmasq];
}
BENCHMARK(BM_ServerQps)->UseManualTime()->Iterations(3)->Unit(benchmark::kSecond);

// `count` lookups of one cached name, one after the other, in one task.
Task<bool> Lookups(dns::ResolverPtr r, int count) {
  for (int i = 0; i < count; ++i) {
    auto ips = co_await r->LookupIPv4(Context::Background(), CacheName(i % kNames));
    if (!ips) co_return false;
  }
  co_return true;
}

void BM_CachedLookup(benchmark::State& state) {
  Servers& s = Shared();
  if (!s.error().empty()) return state.SkipWithError(s.error().c_str());
  constexpr int kCount = 100000;
  std::chrono::nanoseconds spent{};
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (!BlockOn(Lookups(s.resolver(), kCount))) return state.SkipWithError("a cached lookup failed");
    spent += std::chrono::steady_clock::now() - start;
  }
  state.counters["ns_per_lookup"] =
      static_cast<double>(spent.count()) / (static_cast<double>(state.iterations()) * kCount);
}
BENCHMARK(BM_CachedLookup)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace harlix

int main(int argc, char** argv) {
  // The server's per-query lines would be measured too.
  harlix::component::settings::Engine().SetLevel(harlix::log::LogLevel::kWarning);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  harlix::shared_servers.reset();
  harlix::Runtime::Shutdown();
  return 0;
}
