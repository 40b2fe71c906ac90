// Queries per second of our DNS server against unbound and dnsmasq, all
// measured in the same run by dnsperf (Debian's load generator, a separate
// process like any client), and the resolver's cached-lookup latency. Three
// jobs, each at three loads (1 query in flight; 8 clients with one each;
// 8 clients with 50 each, which saturates every server):
//  - cache: 1000 names answered from memory: dnsmasq from its cache (an
//    addn-hosts file; dnsmasq keeps hosts entries in its cache), unbound
//    from local data, our server from its resolver's cache, warmed once
//    from that dnsmasq;
//  - fakeip: names never asked before, each answered with a new address:
//    our server from its fake-IP pool, unbound from a redirect zone and
//    dnsmasq from an address rule (the same answer for every name);
//  - forward: names never asked before, forwarded to dnsmasq (which answers
//    them from an address rule) by our server and by unbound.
// Every run of a unique-name job asks names no earlier run asked. Each
// iteration runs every server on every job at every load, the servers'
// order rotating per iteration. Counters: each rate (queries/s) and our
// rate over unbound's and over dnsmasq's. With --relay_cpus and
// --load_cpus (bench/cpu_sets.h) the three servers (unbound with as many
// threads as the engine has workers) share the first processors and
// dnsperf runs on the second.
// The lookup benchmark asks the resolver for a cached name in a loop on one
// worker; "ns_per_lookup" is the mean time per lookup.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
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
#include "cpu_sets.h"
#include "tests/dns_e2e/dnsmasq.h"
#include "tests/tunnel_e2e/child.h"

namespace harlix {
namespace {

using namespace std::chrono_literals;
using e2e::Child;
using e2e::FindProgram;

constexpr int kNames = 1000;
constexpr int kUniqueNames = 400000;  // more than any server answers in one run
constexpr int kSeconds = 2;           // each dnsperf run

std::string CacheName(int i) { return "n" + std::to_string(i) + ".cache.bench"; }

enum Server { kDnsmasq, kUnbound, kOurs };
constexpr int kServers = 3;
enum Job { kCache, kFakeIP, kForward };
constexpr int kJobs = 3;
constexpr const char* kServerNames[] = {"dnsmasq", "unbound", "ours"};
constexpr const char* kJobNames[] = {"cache", "fakeip", "forward"};
// dnsperf's clients and queries in flight of each load.
struct Load {
  const char* name;
  int clients, in_flight;
};
constexpr Load kLoads[] = {{"1x1", 1, 1}, {"8x1", 8, 8}, {"8x50", 8, 400}};
constexpr int kLoadCount = sizeof kLoads / sizeof kLoads[0];

// The zone of each unique-name job.
const char* ZoneOf(Job job) { return job == kFakeIP ? "fake.bench" : "fwd.bench"; }

// dnsmasq with the cached names and the unique-name zones, unbound with the
// same names as local data and the forward zone sent to that dnsmasq, and
// our server in front of it.
class Servers {
 public:
  Servers(int unbound_threads) {
    dnsperf_ = FindProgram({"/usr/bin/dnsperf"});
    const std::string dnsmasq = FindProgram({"/usr/sbin/dnsmasq", "/sbin/dnsmasq", "/usr/bin/dnsmasq"});
    if (dnsperf_.empty() || dnsmasq.empty()) {
      error_ = "dnsperf and dnsmasq are needed (Debian packages dnsperf, dnsmasq-base)";
      return;
    }
    const auto dir = dir_.path();
    std::ofstream hosts(dir / "bench.hosts"), cached(dir / "cache.queries");
    for (int i = 0; i < kNames; ++i) {
      hosts << Address(i) << " " << CacheName(i) << "\n";
      cached << CacheName(i) << " A\n";
    }
    hosts.close(), cached.close();
    upstream_ =
        e2e::StartDnsmasq(dnsmasq, dir_,
                          {"--local-ttl=3600", "--cache-size=10000", "--addn-hosts=" + (dir / "bench.hosts").string(),
                           "--address=/fake.bench/198.18.0.2", "--address=/fwd.bench/10.9.9.9"});
    if (!upstream_.child) {
      error_ = "dnsmasq did not start: " + e2e::ReadFile(dir / "dnsmasq.err");
      return;
    }
    StartUnbound(unbound_threads);
    resolvers_ =
        dns::NewResolver(dns::Config{.Main = {dns::NameServer{.Addr = "127.0.0.1:" + std::to_string(upstream_.port)}}});
    // Fake addresses for the fakeip job's zone only: the cached names and
    // the forwarded ones go to the resolver.
    auto skipper = std::make_shared<component::fakeip::Skipper>();
    skipper->Host.push_back(std::make_shared<dns::testing::SuffixMatcher>(".cache.bench"));
    skipper->Host.push_back(std::make_shared<dns::testing::SuffixMatcher>(".fwd.bench"));
    enhancer_ = dns::NewEnhancer(false, constant::DNSMode::kFakeIP,
                                 *component::fakeip::New(*netip::Prefix::Parse("198.18.0.1/16"), 65536), nullptr,
                                 skipper, false);
    port_ = e2e::FreeLoopbackPort();
    BlockOn(dns::ReCreateServer("127.0.0.1:" + std::to_string(port_),
                                dns::NewService(resolvers_->GeneralResolver, *enhancer_)));
    // Every cached name into our resolver's cache.
    for (int i = 0; i < kNames; ++i) {
      if (!BlockOn(resolvers_->GeneralResolver->LookupIPv4(Context::Background(), CacheName(i)))) {
        error_ = "our resolver could not warm its cache";
        return;
      }
    }
  }
  ~Servers() {
    BlockOn(dns::ReCreateServer("", nullptr));
    if (unbound_) {
      ::kill(unbound_->pid(), SIGTERM);
      unbound_->Wait(std::chrono::seconds(5));
    }
  }

  const std::string& error() const { return error_; }
  const dns::ResolverPtr& resolver() const { return resolvers_->GeneralResolver; }
  bool HasUnbound() const { return unbound_port_ != 0; }

  // dnsperf's queries per second of `server` on `job` at `load`; 0 when the
  // server does not do the job (dnsmasq forwards nothing here), negative
  // when the run failed.
  double Qps(Server server, Job job, const Load& load) {
    if (server == kDnsmasq && job == kForward) return 0;
    const std::uint16_t port = server == kDnsmasq ? upstream_.port : server == kUnbound ? unbound_port_ : port_;
    if (port == 0) return 0;
    const auto dir = dir_.path();
    std::string queries = (dir / "cache.queries").string();
    if (job != kCache) {
      // Names no run asked before.
      queries = (dir / "unique.queries").string();
      std::ofstream out(queries);
      const std::string suffix = ".r" + std::to_string(run_++) + "." + ZoneOf(job) + " A\n";
      for (int i = 0; i < kUniqueNames; ++i) out << "n" << i << suffix;
    }
    auto child =
        Child::Start({dnsperf_, "-s", "127.0.0.1", "-p", std::to_string(port), "-d", queries, "-l",
                      std::to_string(kSeconds), "-c", std::to_string(load.clients), "-T",
                      std::to_string(std::min(load.clients, 2)), "-q", std::to_string(load.in_flight), "-t", "2"},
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
  static std::string Address(int i) { return "10.7." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1); }

  // unbound on a free port of 127.0.0.1, with `threads` threads, each with
  // a socket of its own on the port; left out when it does not answer.
  void StartUnbound(int threads) {
    const std::string program = FindProgram({"/usr/sbin/unbound"});
    if (program.empty()) return;
    const auto dir = dir_.path();
    const std::uint16_t port = e2e::FreeLoopbackPort();
    std::ofstream conf(dir / "unbound.conf");
    conf << "server:\n  interface: 127.0.0.1\n  port: " << port << "\n  num-threads: " << threads
         << "\n  so-reuseport: yes\n  do-ip6: no\n  do-tcp: no\n  chroot: \"\"\n  username: \"\"\n"
         << "  directory: \"" << dir.string() << "\"\n  pidfile: \"" << (dir / "unbound.pid").string()
         << "\"\n  use-syslog: no\n  logfile: \"\"\n  verbosity: 0\n  access-control: 127.0.0.0/8 allow\n"
         << "  do-not-query-localhost: no\n  module-config: \"iterator\"\n  msg-cache-size: 64m\n"
         << "  rrset-cache-size: 128m\n  outgoing-range: 8192\n  num-queries-per-thread: 4096\n"
         << "  local-zone: \"cache.bench.\" static\n"
         << "  local-zone: \"fake.bench.\" redirect\n  local-data: \"fake.bench. 3600 IN A 198.18.0.2\"\n";
    for (int i = 0; i < kNames; ++i)
      conf << "  local-data: \"" << CacheName(i) << ". 3600 IN A " << Address(i) << "\"\n";
    conf << "forward-zone:\n  name: \"fwd.bench.\"\n  forward-addr: 127.0.0.1@" << upstream_.port << "\n";
    conf.close();
    unbound_ = Child::Start({program, "-d", "-c", (dir / "unbound.conf").string()}, dir, dir / "unbound.out",
                            dir / "unbound.err");
    if (!unbound_) return;
    auto udp = dns::newClient("127.0.0.1:" + std::to_string(port), nullptr, "", {}, nullptr, "");
    auto query = std::make_shared<dns::Msg>(dns::Msg::Query(CacheName(0), dns::type::kA));
    bool answered = false;
    e2e::WaitUntil(
        [&] {
          if (unbound_->Exited()) return true;
          auto answer = BlockOn(udp->ExchangeContext(Context::Background(), query));
          if (!answer) return false;
          answered = !dns::msgToIP(**answer).empty();
          return true;
        },
        15s);
    if (answered) {
      unbound_port_ = port;
    } else {
      std::fprintf(stderr, "unbound did not answer: %s\n", e2e::ReadFile(dir / "unbound.err").c_str());
    }
  }

  e2e::TempDir dir_;
  std::string dnsperf_, error_;
  e2e::DnsmasqProcess upstream_;
  std::unique_ptr<Child> unbound_;
  std::uint16_t unbound_port_ = 0;
  std::shared_ptr<dns::Resolvers> resolvers_;
  dns::ResolverEnhancerPtr enhancer_;
  std::uint16_t port_ = 0;
  int run_ = 0;
};

// Made by main on the servers' processors, ended by main before the runtime stops.
std::unique_ptr<Servers> shared_servers;
Servers& Shared() { return *shared_servers; }

void BM_ServerQps(benchmark::State& state) {
  bench::PinToLoadCpus();
  Servers& s = Shared();
  if (!s.error().empty()) return state.SkipWithError(s.error().c_str());
  double qps[kJobs][kLoadCount][kServers] = {};
  int round = 0;
  for (auto _ : state) {
    for (int k = 0; k < kServers; ++k) {
      const auto server = static_cast<Server>((round + k) % kServers);
      for (int job = 0; job < kJobs; ++job) {
        for (int load = 0; load < kLoadCount; ++load) {
          const double q = s.Qps(server, static_cast<Job>(job), kLoads[load]);
          if (q < 0) return state.SkipWithError("a dnsperf run failed");
          qps[job][load][server] += q;
        }
      }
    }
    ++round;
    state.SetIterationTime(static_cast<double>(kServers * kJobs * kLoadCount * kSeconds));
  }
  const double n = static_cast<double>(state.iterations());
  std::printf("\nqueries/s (mean of %d runs); ours over unbound, ours over dnsmasq\n", static_cast<int>(n));
  for (int job = 0; job < kJobs; ++job) {
    for (int load = 0; load < kLoadCount; ++load) {
      const double* q = qps[job][load];
      const std::string key = std::string(kJobNames[job]) + "_" + kLoads[load].name;
      for (int server = 0; server < kServers; ++server) {
        state.counters[key + "_" + kServerNames[server]] = q[server] / n;
      }
      const double over_unbound = q[kUnbound] > 0 ? q[kOurs] / q[kUnbound] : 0;
      const double over_dnsmasq = q[kDnsmasq] > 0 ? q[kOurs] / q[kDnsmasq] : 0;
      state.counters[key + "_over_unbound"] = over_unbound;
      std::printf("%-8s %-5s dnsmasq %9.0f  unbound %9.0f  ours %9.0f   ours/unbound %.2f  ours/dnsmasq %.2f\n",
                  kJobNames[job], kLoads[load].name, q[kDnsmasq] / n, q[kUnbound] / n, q[kOurs] / n, over_unbound,
                  over_dnsmasq);
    }
  }
}
BENCHMARK(BM_ServerQps)->UseManualTime()->Iterations(2)->Unit(benchmark::kSecond);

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
  // The servers' processors before anything starts a thread.
  if (!harlix::bench::TakeCpuOptions(argc, argv)) return 1;
  // The server's per-query lines would be measured too.
  harlix::component::settings::Engine().SetLevel(harlix::log::LogLevel::kWarning);
  benchmark::Initialize(&argc, argv);
  harlix::shared_servers = std::make_unique<harlix::Servers>(harlix::Runtime::Default().workers());
  harlix::bench::PinToLoadCpus();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  harlix::shared_servers.reset();
  harlix::Runtime::Shutdown();
  return 0;
}
