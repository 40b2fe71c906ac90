// Queries per second of the DNS-over-HTTPS upstream client against the plain
// UDP client, both asking the same unbound (one process serving UDP on one
// port and DNS over HTTPS, HTTP/2 with a test certificate, on another) in
// the same run. Each round sends kQueries queries, kParallel at a time, of
// distinct names that unbound answers from local data; the two clients take
// turns, the order rotating per round. Counters: "udp_qps", "doh_qps" and
// "doh_ratio" (DoH's rate over UDP's).
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/runtime/sync.h"
#include "Harlix/component/settings/settings.h"
#include "Harlix/dns/client.h"
#include "Harlix/dns/doh.h"
#include "Harlix/log/level.h"
#include "tests/tunnel_e2e/child.h"

namespace harlix {
namespace {

using namespace std::chrono_literals;
using e2e::Child;
using e2e::FindProgram;

constexpr int kQueries = 4000;
constexpr int kParallel = 32;

std::string Name(int round, int i) { return "n" + std::to_string(round) + "-" + std::to_string(i) + ".bench.test"; }

// `count` queries of names `first`, `first + step`, ..., one after the other.
Task<void> Ask(dns::dnsClientPtr c, int round, int first, int step, int count, std::shared_ptr<Chan<bool>> done) {
  bool ok = true;
  for (int i = 0; i < count && ok; ++i) {
    auto q = std::make_shared<dns::Msg>(dns::Msg::Query(Name(round, first + i * step), dns::type::kA));
    auto answer = co_await c->ExchangeContext(Context::Background(), q);
    ok = answer.has_value() && (*answer)->answer.size() == 1;
  }
  done->TrySend(ok);
}

Task<bool> Round(dns::dnsClientPtr c, int round, int queries = kQueries) {
  auto done = std::make_shared<Chan<bool>>(kParallel);
  for (int k = 0; k < kParallel; ++k) Spawn(Ask(c, round, k, kParallel, queries / kParallel, done));
  bool ok = true;
  for (int k = 0; k < kParallel; ++k) ok = (co_await done->Recv()).value_or(false) && ok;
  co_return ok;
}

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
    auto cert = Child::Start(
        {openssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
         "-subj", "/CN=127.0.0.1", "-keyout", (dir / "key.pem").string(), "-out", (dir / "cert.pem").string()},
        dir, dir / "openssl.out", dir / "openssl.err");
    if (!cert || cert->Wait(30s) != 0) {
      error_ = "openssl failed";
      return;
    }
    for (int attempt = 0; attempt < 3 && !server_; ++attempt) Start(unbound);
    if (!server_) error_ = "unbound did not answer: " + e2e::ReadFile(dir / "unbound.err");
  }

  const std::string& error() const { return error_; }
  dns::dnsClientPtr udp() const { return udp_; }
  dns::dnsClientPtr doh() const { return doh_; }

 private:
  void Start(const std::string& program) {
    const auto dir = dir_.path();
    const auto udp_port = e2e::FreeLoopbackPort(), doh_port = e2e::FreeLoopbackPort();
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
    auto child = Child::Start({program, "-d", "-c", (dir / "unbound.conf").string()}, dir, dir / "unbound.out",
                              dir / "unbound.err");
    if (!child) return;
    udp_ = dns::newClient("127.0.0.1:" + std::to_string(udp_port), nullptr, "", {}, nullptr, "");
    doh_ = dns::newDoHClient("https://127.0.0.1:" + std::to_string(doh_port) + "/dns-query", nullptr, false,
                             {{"skip-cert-verify", "true"}}, nullptr, "");
    bool answered = false;
    e2e::WaitUntil(
        [&] {
          return child->Exited() ||
                 (answered = BlockOn(Round(doh_, -1, kParallel)) && BlockOn(Round(udp_, -1, kParallel)));
        },
        15s);
    if (answered) server_ = std::move(child);
  }

  e2e::TempDir dir_;
  std::string error_;
  std::unique_ptr<Child> server_;
  dns::dnsClientPtr udp_, doh_;
};

std::unique_ptr<Upstreams> shared_upstreams;

void BM_UpstreamQps(benchmark::State& state) {
  if (!shared_upstreams) shared_upstreams = std::make_unique<Upstreams>();
  Upstreams& u = *shared_upstreams;
  if (!u.error().empty()) return state.SkipWithError(u.error().c_str());
  double seconds[2] = {0, 0};  // UDP, DoH
  int round = 0;
  for (auto _ : state) {
    double spent = 0;
    for (int k = 0; k < 2; ++k) {
      const int which = (round + k) % 2;
      const auto start = std::chrono::steady_clock::now();
      if (!BlockOn(Round(which == 0 ? u.udp() : u.doh(), round))) return state.SkipWithError("a query failed");
      const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      seconds[which] += s;
      spent += s;
    }
    ++round;
    state.SetIterationTime(spent);
  }
  const double n = static_cast<double>(state.iterations()) * kQueries;
  state.counters["udp_qps"] = n / seconds[0];
  state.counters["doh_qps"] = n / seconds[1];
  state.counters["doh_ratio"] = seconds[0] / seconds[1];
}
BENCHMARK(BM_UpstreamQps)->UseManualTime()->Iterations(5)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace harlix

int main(int argc, char** argv) {
  harlix::component::settings::Engine().SetLevel(harlix::log::LogLevel::kWarning);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  harlix::shared_upstreams.reset();
  harlix::Runtime::Shutdown();
  return 0;
}
