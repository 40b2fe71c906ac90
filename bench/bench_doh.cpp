// Queries per second of the DNS-over-HTTPS (HTTP/2), DNS-over-QUIC and
// DNS-over-HTTP/3 upstream clients against the plain UDP client, all asking
// the same unbound (one process serving UDP on one port and DNS over HTTPS,
// HTTP/2 with a test certificate, on another) in the same run. No Debian
// server speaks DoQ or DoH3: those two go through the test-only servers on
// our QUIC endpoint, which pass each query on to unbound over UDP (one more
// loopback exchange per query than the others). Each round sends kQueries
// queries, kParallel at a time, of distinct names that unbound answers from
// local data; the clients take turns, the order rotating per round.
// Counters: "<kind>_qps" and "<kind>_ratio" (the kind's rate over UDP's).
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/runtime/sync.h"
#include "Harlix/common/socket/udp.h"
#include "Harlix/component/settings/settings.h"
#include "Harlix/dns/client.h"
#include "Harlix/dns/doh.h"
#include "Harlix/dns/doq.h"
#include "Harlix/log/level.h"
#include "Harlix/testing/testing.h"
#include "tests/dns_e2e/quic_dns_servers.h"
#include "tests/tunnel_e2e/child.h"

namespace harlix {
namespace {

using namespace std::chrono_literals;
using e2e::Child;
using e2e::FindProgram;

// Times equal batches of DNS queries over several upstream clients and reports each client's rate,
// with UDP as the base. Upstreams prepares a certificate, unbound and the QUIC servers, and
// publishes the clients only after all of them have answered a trial round. BM_UpstreamQps then
// runs one Round per client in each iteration, and a Round splits its names among concurrent Ask
// tasks that report back over a shared channel.
constexpr int kQueries = 4000;
// Has to divide kQueries: 4000 / 32 gives each task 125 queries. A remainder would be dropped by
// the integer division in Round while the rate still counted all of kQueries.
constexpr int kParallel = 32;

// Round 2, query 7 asks n2-7.bench.test. Clients in the same round ask the same names, and a later
// round asks new ones.
std::string Name(int round, int i) { return "n" + std::to_string(round) + "-" + std::to_string(i) + ".bench.test"; }

// `count` queries of names `first`, `first + step`, ..., one after the other.
Task<void> Ask(dns::dnsClientPtr c, int round, int first, int step, int count, std::shared_ptr<Chan<bool>> done) {
  bool ok = true;
  for (int i = 0; i < count && ok; ++i) {
    auto q = std::make_shared<dns::Msg>(dns::Msg::Query(Name(round, first + i * step), dns::type::kA));
    auto answer = co_await c->ExchangeContext(Context::Background(), q);
    // Exactly one record is expected, so a refusal or an empty answer fails the task and ends its
    // loop.
    ok = answer.has_value() && (*answer)->answer.size() == 1;
  }
  // One result is sent on success and failure alike, because Round waits for one per task. The
  // channel has room for kParallel results, so TrySend finds space.
  done->TrySend(ok);
}

// Task k asks names k, k + 32, k + 64 and so on. With 4000 queries task 31 ends at 31 + 124 * 32 =
// 3999, so the tasks together cover each index once.
Task<bool> Round(dns::dnsClientPtr c, int round, int queries = kQueries) {
  auto done = std::make_shared<Chan<bool>>(kParallel);
  for (int k = 0; k < kParallel; ++k) harlix::testing::Spawn(Ask(c, round, k, kParallel, queries / kParallel, done));
  bool ok = true;
  // Recv stands before the && so that it runs even after a failure; the other way round, Round
  // would return while tasks were still asking. A receive without a value counts as a failure.
  for (int k = 0; k < kParallel; ++k) ok = (co_await done->Recv()).value_or(false) && ok;
  co_return ok;
}

// The constructor reports failure through error(); when that is not empty, clients() is empty.
class Upstreams {
 public:
  Upstreams() {
    const std::string unbound = FindProgram({"/usr/sbin/unbound", "/usr/bin/unbound"});
    const std::string openssl = FindProgram({"/usr/bin/openssl"});
    if (unbound.empty() || openssl.empty()) {
      error_ = "unbound and openssl are needed (Debian packages unbound, openssl)";
      return;
    }
    const auto dir = dir_.path();
    // A self-signed P-256 certificate with an unencrypted key, valid for two days. Unbound and
    // both QUIC servers load these same two files.
    auto cert = Child::Start(
        {openssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
         "-subj", "/CN=127.0.0.1", "-keyout", (dir / "key.pem").string(), "-out", (dir / "cert.pem").string()},
        dir, dir / "openssl.out", dir / "openssl.err");
    if (!cert || cert->Wait(30s) != 0) {
      error_ = "openssl failed";
      return;
    }
    // A port found free can be taken before unbound binds it, so each attempt picks new ports.
    // Start leaves server_ null when it fails, which keeps the loop going.
    for (int attempt = 0; attempt < 3 && !server_; ++attempt) Start(unbound);
    if (!server_) error_ = "unbound did not answer: " + e2e::ReadFile(dir / "unbound.err");
  }

  const std::string& error() const { return error_; }
  // The clients in counter order; UDP first.
  const std::vector<std::pair<std::string, dns::dnsClientPtr>>& clients() const { return clients_; }

 private:
  void Start(const std::string& program) {
    const auto dir = dir_.path();
    const auto udp_port = e2e::FreeLoopbackPort(), doh_port = e2e::FreeLoopbackPort();
    // The temporary stream closes at the end of this statement, so the file is complete before
    // unbound reads it. The redirect zone answers any name under bench.test from its single
    // record, and the root zone refuses everything else, so no query goes out to other servers.
    std::ofstream(dir / "unbound.conf") << "server:\n  interface: 127.0.0.1@" << udp_port << "\n  interface: 127.0.0.1@"
                                        << doh_port << "\n  https-port: " << doh_port << "\n  tls-service-key: \""
                                        << (dir / "key.pem").string() << "\"\n  tls-service-pem: \""
                                        << (dir / "cert.pem").string() << "\"\n  http-endpoint: \"/dns-query\"\n"
                                        << "  do-daemonize: no\n  username: \"\"\n  chroot: \"\"\n"
                                        << "  directory: \"" << dir.string() << "\"\n"
                                        << "  pidfile: \"" << (dir / "unbound.pid").string() << "\"\n"
                                        << "  use-syslog: no\n  logfile: \"\"\n  do-ip6: no\n  verbosity: 0\n"
                                        << "  access-control: 127.0.0.0/8 allow\n  module-config: \"iterator\"\n"
                                        << "  local-zone: \".\" refuse\n"
                                        << "  local-zone: \"bench.test.\" redirect\n"
                                        << "  local-data: \"bench.test. 60 IN A 192.0.2.99\"\n"
                                        << "remote-control:\n  control-enable: no\n";
    // With -d unbound stays in the foreground, so the child process is the server itself and
    // Exited() below tells its real state.
    auto child = Child::Start({program, "-d", "-c", (dir / "unbound.conf").string()}, dir, dir / "unbound.out",
                              dir / "unbound.err");
    if (!child) return;
    // The certificate is self-signed, so the clients could not verify it.
    const dns::Params skip{{"skip-cert-verify", "true"}};
    std::vector<std::pair<std::string, dns::dnsClientPtr>> clients = {
        {"udp", dns::newClient("127.0.0.1:" + std::to_string(udp_port), nullptr, "", {}, nullptr, "")},
        {"doh", dns::newDoHClient("https://127.0.0.1:" + std::to_string(doh_port) + "/dns-query", nullptr, false, skip,
                                  nullptr, "")}};
    const net::SocketAddr upstream("udp", *netip::AddrPort::Parse("127.0.0.1:" + std::to_string(udp_port)));
    // Servers left from an earlier attempt forward to that attempt's UDP port, so they are dropped
    // first.
    quic_servers_.clear();
    for (bool doh3 : {false, true}) {
      auto udp = common::socket::ListenUdp(*netip::AddrPort::Parse("127.0.0.1:0"));
      if (!udp) return;
      auto server = dnsquictest::QuicDnsServer::Start(*udp, (dir / "cert.pem").string(), (dir / "key.pem").string(),
                                                      doh3, upstream, dnsquictest::Behaviour::kAnswer);
      if (!server) return;
      // The socket was bound to port 0, so the real port is known only from the running server.
      const std::string at = "127.0.0.1:" + std::to_string((*server)->Port());
      dns::Params params = skip;
      if (doh3) params["h3"] = "true";
      clients.emplace_back(doh3 ? "doh3" : "doq",
                           doh3 ? dns::dnsClientPtr(dns::newDoHClient("https://" + at + "/dns-query", nullptr, false,
                                                                      params, nullptr, ""))
                                : dns::newDoQ(at, nullptr, params, nullptr, ""));
      quic_servers_.push_back(std::move(*server));
    }
    bool answered = false;
    e2e::WaitUntil(
        [&] {
          // Ends the wait early when unbound has died. answered is false at this point, since a
          // successful trial would already have ended the wait.
          if (child->Exited()) return true;
          answered = true;
          // The trial sends 32 queries per client, one per task, under round -1, whose names no
          // timed round uses. After the first failure the && skips the remaining clients until the
          // next try.
          for (auto& [name, c] : clients) answered = answered && BlockOn(Round(c, -1, kParallel));
          return answered;
        },
        15s);
    if (answered) {
      server_ = std::move(child);
      clients_ = std::move(clients);
    }
  }

  // Members are destroyed in reverse order: clients, QUIC servers, unbound, and last the directory
  // that holds their files.
  e2e::TempDir dir_;
  std::string error_;
  std::unique_ptr<Child> server_;
  std::vector<std::shared_ptr<dnsquictest::QuicDnsServer>> quic_servers_;
  std::vector<std::pair<std::string, dns::dnsClientPtr>> clients_;
};

// Created inside the benchmark, so a run that filters it out starts no processes.
std::unique_ptr<Upstreams> shared_upstreams;

void BM_UpstreamQps(benchmark::State& state) {
  if (!shared_upstreams) shared_upstreams = std::make_unique<Upstreams>();
  Upstreams& u = *shared_upstreams;
  if (!u.error().empty()) return state.SkipWithError(u.error().c_str());
  const auto& clients = u.clients();
  const size_t kinds = clients.size();
  std::vector<double> seconds(kinds, 0.0);
  int round = 0;
  for (auto _ : state) {
    double spent = 0;
    for (size_t k = 0; k < kinds; ++k) {
      // With four clients, round 1 runs them as 1, 2, 3, 0, so no client always goes first.
      const size_t which = (round + k) % kinds;
      const auto start = std::chrono::steady_clock::now();
      if (!BlockOn(Round(clients[which].second, round))) return state.SkipWithError("a query failed");
      const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      seconds[which] += s;
      spent += s;
    }
    ++round;
    // Only the time spent inside the rounds is reported as the iteration's time.
    state.SetIterationTime(spent);
  }
  const double n = static_cast<double>(state.iterations()) * kQueries;
  for (size_t k = 0; k < kinds; ++k) {
    // Five iterations make 20,000 queries per client; 2 seconds in total would give 10,000 queries
    // a second.
    state.counters[clients[k].first + "_qps"] = n / seconds[k];
    // The query counts are equal, so the ratio of rates is the inverse ratio of times: UDP at 2 s
    // and another client at 4 s give 0.50. This relies on UDP being at index 0.
    if (k > 0) state.counters[clients[k].first + "_ratio"] = seconds[0] / seconds[k];
  }
}
BENCHMARK(BM_UpstreamQps)->UseManualTime()->Iterations(5)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace harlix

int main(int argc, char** argv) {
  harlix::component::settings::Engine().SetLevel(harlix::log::LogLevel::kWarning);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Released while the runtime still works; left to static destruction, the clients and servers
  // would outlive it.
  harlix::shared_upstreams.reset();
  harlix::Runtime::Shutdown();
  return 0;
}
