// The plain upstream clients and the resolver against real nameservers on
// 127.0.0.1: dnsmasq answers over UDP and TCP (a name with many addresses
// makes its UDP answer truncated, so the client asks again over TCP), and
// unbound answers over TLS with a certificate the test makes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "Harlix/component/ca/trust.h"
#include "Harlix/dns/client.h"
#include "Harlix/dns/resolver.h"
#include "Harlix/dns/util.h"
#include "Harlix/testing/testing.h"
#include "tests/dns_e2e/dnsmasq.h"
#include "tests/tunnel_e2e/child.h"

namespace harlix::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using harlix::testing::RunTask;

constexpr const char* kName = "e2e.test";
constexpr const char* kAnswer = "192.0.2.55";
constexpr const char* kBigName = "big.test";
// With name compression an A record takes 16 bytes, so 60 of them plus the 12-byte header and the
// 14-byte question come to 986 bytes. The number also becomes the last octet of an address, so it
// must stay at or below 255.
constexpr int kBigCount = 60;  // about a kilobyte of A records: more than a 512-byte UDP answer holds
constexpr const char* kTlsName = "tls.test";
constexpr const char* kTlsAnswer = "192.0.2.66";

// Builds a fresh A query and runs the client's coroutine to its end, so a test gets the result
// synchronously and can pass a client that lives only for the calling expression.
Result<dns::MsgPtr> Ask(dns::dnsClient& c, const char* name) {
  auto query = std::make_shared<dns::Msg>(dns::Msg::Query(name, dns::type::kA));
  return RunTask(c.ExchangeContext(Context::Background(), query));
}

// Runs a command line to the end; true for exit status 0.
bool RunToEnd(const std::vector<std::string>& argv, const TempDir& dir) {
  // Output goes to files in `dir`, which lets a failed assertion show what the program wrote to
  // run.err. A child that could not be started counts as failure, just like a nonzero exit status.
  auto child = Child::Start(argv, dir.path(), dir.path() / "run.out", dir.path() / "run.err");
  return child && child->Wait(30s) == 0;
}

// Googletest builds a new fixture for every test, so each one has its own dnsmasq process, port
// and directory, and a test may kill the server without affecting the others.
class Dnsmasq : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string dnsmasq = FindProgram({"/usr/sbin/dnsmasq", "/sbin/dnsmasq", "/usr/bin/dnsmasq"});
    if (dnsmasq.empty()) GTEST_SKIP() << "dnsmasq is not installed (Debian package dnsmasq-base)";
    std::ofstream hosts(dir_.path() / "big.hosts");
    for (int i = 1; i <= kBigCount; ++i) hosts << "10.0.0." << i << " " << kBigName << "\n";
    // The file has to be flushed and closed before dnsmasq starts, because the server reads it at
    // startup and could otherwise miss some of the addresses.
    hosts.close();
    // The explicit 60-second TTL matters to the cache test: dnsmasq gives local data a TTL of zero
    // by default. The extra hosts file is still read although StartDnsmasq passes --no-hosts,
    // which only leaves out the system's own file.
    auto started = StartDnsmasq(dnsmasq, dir_,
                                {"--local-ttl=60", "--addn-hosts=" + (dir_.path() / "big.hosts").string(),
                                 "--address=/" + std::string(kName) + "/" + kAnswer});
    server_ = std::move(started.child);
    port_ = started.port;
    ASSERT_TRUE(server_) << "dnsmasq did not answer: " << ReadFile(dir_.path() / "dnsmasq.err");
  }

  // An empty `net` selects UDP and "tcp" selects TCP. The port is read at the time of the call, so
  // this works only after SetUp has stored it.
  std::shared_ptr<dns::client> Client(const std::string& net) {
    return dns::newClient("127.0.0.1:" + std::to_string(port_), nullptr, net, {}, nullptr, "");
  }

  // Members are destroyed in reverse order, so the child goes before the directory that holds its
  // files.
  TempDir dir_;
  std::uint16_t port_ = 0;
  std::unique_ptr<Child> server_;
};

TEST_F(Dnsmasq, AnswersOverUdpAndTcpAndATruncatedAnswerComesWholeOverTcp) {
  for (const std::string net : {"", "tcp"}) {
    SCOPED_TRACE(net.empty() ? "udp" : net);
    auto c = Client(net);
    auto small = Ask(*c, kName);
    ASSERT_TRUE(small) << small.error().Text();
    EXPECT_EQ(dns::msgToIP(**small), std::vector<netip::Addr>{*netip::Addr::Parse(kAnswer)});
    auto big = Ask(*c, kBigName);
    ASSERT_TRUE(big) << big.error().Text();
    // Over UDP, a clear flag together with all 60 addresses shows that the client replaced the
    // truncated reply instead of returning the part that fitted.
    EXPECT_FALSE((*big)->truncated);
    EXPECT_EQ(dns::msgToIP(**big).size(), static_cast<size_t>(kBigCount));
  }
}

TEST_F(Dnsmasq, ResolverKeepsTheCachedAnswerOfAKilledUpstreamAndFailsWithoutIt) {
  auto r = dns::NewResolver(dns::Config{.Main = {dns::NameServer{.Addr = "127.0.0.1:" + std::to_string(port_)}}});
  auto ips = RunTask(r->LookupIPv4(Context::Background(), kName));
  ASSERT_TRUE(ips) << ips.error().Text();
  server_.reset();  // killed
  auto cached = RunTask(r->LookupIPv4(Context::Background(), kName));
  ASSERT_TRUE(cached) << cached.error().Text();
  EXPECT_EQ(*cached, *ips);
  // Until here the dead upstream was hidden by the entry cached from the first lookup. Emptying
  // the cache forces a real exchange, which now has nobody to answer it.
  r->ClearCache();
  auto failed = RunTask(r->LookupIPv4(Context::Background(), kName));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Is(dns::ErrAllDNSRequestsFailed())) << failed.error().Text();
}

class Unbound : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string unbound = FindProgram({"/usr/sbin/unbound", "/usr/bin/unbound"});
    const std::string openssl = FindProgram({"/usr/bin/openssl"});
    if (unbound.empty()) GTEST_SKIP() << "unbound is not installed (Debian package unbound)";
    if (openssl.empty()) GTEST_SKIP() << "openssl is not installed";
    cert_ = dir_.path() / "cert.pem";
    const fs::path key = dir_.path() / "key.pem";
    ASSERT_TRUE(RunToEnd({openssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                          "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
                          key.string(), "-out", cert_.string()},
                         dir_))
        << ReadFile(dir_.path() / "run.err");
    // A port found free can be taken before unbound binds it, hence the new attempts. Start leaves
    // `server_` null unless the server answered, and that ends or continues the loop.
    for (int attempt = 0; attempt < 3 && !server_; ++attempt) Start(unbound, key);
    ASSERT_TRUE(server_) << "unbound did not answer: " << ReadFile(dir_.path() / "unbound.err");
  }
  // Trusted certificates are state of the whole process. Without the reset, a later test would
  // already trust a certificate added here.
  void TearDown() override { component::ca::ResetCertificate(); }

  // unbound serving DNS over TLS from local data only: it never asks anyone.
  void Start(const std::string& program, const fs::path& key) {
    // Stored in the member before anything else because Client, used for the probe below, builds
    // its address from it.
    port_ = FreeLoopbackPort();
    const fs::path conf = dir_.path() / "unbound.conf";
    // The unnamed stream is destroyed at the end of this statement, so the file is complete before
    // unbound starts. Giving tls-port the interface's own port makes that port speak TLS. The
    // static zone answers unknown names below it without recursion, and the plain iterator module
    // leaves out DNSSEC validation.
    std::ofstream(conf) << "server:\n"
                        << "  interface: 127.0.0.1@" << port_ << "\n"
                        << "  tls-port: " << port_ << "\n"
                        << "  tls-service-key: \"" << key.string() << "\"\n"
                        << "  tls-service-pem: \"" << cert_.string() << "\"\n"
                        << "  do-daemonize: no\n  username: \"\"\n  chroot: \"\"\n"
                        << "  directory: \"" << dir_.path().string() << "\"\n"
                        << "  pidfile: \"" << (dir_.path() / "unbound.pid").string() << "\"\n"
                        << "  use-syslog: no\n  logfile: \"\"\n  do-ip6: no\n"
                        << "  access-control: 127.0.0.0/8 allow\n"
                        << "  module-config: \"iterator\"\n"
                        << "  local-zone: \"" << kTlsName << ".\" static\n"
                        << "  local-data: \"" << kTlsName << ". 60 IN A " << kTlsAnswer << "\"\n"
                        << "remote-control:\n  control-enable: no\n";
    auto child = Child::Start({program, "-d", "-c", conf.string()}, dir_.path(), dir_.path() / "unbound.out",
                              dir_.path() / "unbound.err");
    if (!child) return;
    // The certificate is self-signed and not yet trusted, so the readiness probe skips
    // verification. This leaves the trust store untouched for the test that checks the untrusted
    // case.
    auto tls = Client({{"skip-cert-verify", "true"}});
    bool answered = false;
    // Stops early if the process exits, for example when its port is taken. `answered` is set only
    // by a successful exchange, so an exit leaves it false and the child is dropped on return.
    WaitUntil([&] { return child->Exited() || (answered = Ask(*tls, kTlsName).has_value()); }, 15s);
    if (answered) server_ = std::move(child);
  }

  std::shared_ptr<dns::client> Client(const dns::Params& params) {
    return dns::newClient("127.0.0.1:" + std::to_string(port_), nullptr, "tcp-tls", params, nullptr, "");
  }

  TempDir dir_;
  fs::path cert_;
  std::uint16_t port_ = 0;
  std::unique_ptr<Child> server_;
};

TEST_F(Unbound, AnswersOverTlsOnceItsCertificateIsTrusted) {
  // SetUp has already had an answer from this server, so a failure here comes from the certificate
  // check and not from a server that is still starting.
  auto untrusted = Ask(*Client({}), kTlsName);
  ASSERT_FALSE(untrusted);
  EXPECT_NE(untrusted.error().Text().find("tls: failed to verify certificate"), std::string::npos)
      << untrusted.error().Text();

  // The call returns an error value, so false means the certificate was added. The client used
  // next is created afterwards.
  ASSERT_FALSE(component::ca::AddCertificate(ReadFile(cert_)));
  auto c = Client({});
  EXPECT_EQ(c->Address(), "tls://127.0.0.1:" + std::to_string(port_));
  auto answer = Ask(*c, kTlsName);
  ASSERT_TRUE(answer) << answer.error().Text();
  EXPECT_EQ(dns::msgToIP(**answer), std::vector<netip::Addr>{*netip::Addr::Parse(kTlsAnswer)});
}

}  // namespace
}  // namespace harlix::e2e
