// The network diagnosis: what the user typed read as a host name, the
// private and reserved address blocks, the run's steps and progress
// reports, the report text, and the HTTPS probe against a loopback TLS
// server (a success below 500, a failure from 500 on, refused and silent
// servers) and through a loopback HTTP proxy.
#include "app/panel/network_diagnostics.h"

#include <gtest/gtest.h>

#include <QHostAddress>
#include <QTemporaryDir>

#include "app/panel/https_test_server.h"
#include "app/panel/test_wait.h"
#include "app/testing/loopback_peers.h"

namespace norvane::panel {
namespace {

namespace peers = ::norvane::testing;

// The macro must expand to a string literal, because the path is joined to it by literal
// concatenation at compile time.
const QString kScript = QStringLiteral(NORVANE_PANEL_TESTDATA "/https_status.py");

TEST(DiagnosticDomain, WhatTheUserTypedBecomesTheLowerCasedHostName) {
  // The first row puts every part to be dropped into one text: blanks, scheme, upper case, port,
  // path, query and fragment. The next two have no scheme, so the host must be cut at the first
  // slash or question mark without a URL parser's help from "://".
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"  HTTPS://WWW.Example.COM:8443/path/x?q=1#f  ", "www.example.com"},
      {"Example.org/some/path?q=2", "example.org"},
      {"example.net?x=1", "example.net"},
      {"plain.test", "plain.test"},
      {"", ""},
      {"   ", ""},
  };
  for (const auto& [text, host] : cases) EXPECT_EQ(normalizeDiagnosticDomain(QString::fromUtf8(text)), host) << text;
}

TEST(DiagnosticAddresses, PrivateAndReservedBlocksAreFlaggedAndTheirNeighboursAreNot) {
  for (const char* address : {"198.18.0.5",
                              "198.19.255.255",
                              "10.1.2.3",
                              "100.64.0.1",
                              "127.0.0.1",
                              "0.1.2.3",
                              "169.254.1.1",
                              "172.16.0.1",
                              "172.31.255.255",
                              "192.0.0.8",
                              "192.0.2.1",
                              "192.168.1.1",
                              "198.51.100.7",
                              "203.0.113.9",
                              "224.0.0.251",
                              "255.255.255.255",
                              "fd00::1",
                              "fc00::1",
                              "fe80::1",
                              "febf::1",
                              "ff02::1",
                              "::",
                              "::1",
                              "::ffff:192.168.1.1",
                              "2001:db8::1"})
    EXPECT_TRUE(isPrivateOrReservedAddress(QString::fromLatin1(address))) << address;
  for (const char* address : {"172.32.0.1", "100.128.0.1", "198.20.0.1", "8.8.8.8", "fec0::1", "2001:db9::1",
                              "::ffff:8.8.8.8", "::2", "not an address"})
    EXPECT_FALSE(isPrivateOrReservedAddress(QString::fromLatin1(address))) << address;
  // Wrong byte counts are never private.
  EXPECT_FALSE(isPrivateOrReservedIpv4(QByteArray("\x0a\x00\x00", 3)));
  // Four bytes would be a whole IPv4 address, and as zeros they would be in a reserved block; the
  // IPv6 rule must still turn them down by their count.
  EXPECT_FALSE(isPrivateOrReservedIpv6(QByteArray(4, '\0')));
}

// The texts are matched to the struct's fields by position, and all of them are QString, so a
// field moved or inserted in the struct shifts the labels without a compile error.
NetworkDiagnosisReportLabels labels() {
  return {"Network Diagnostic Report",
          "Time",
          "Domain",
          "VPN Status",
          "Connected",
          "Disconnected",
          "DNS Resolution",
          "Direct HTTPS",
          "Proxy HTTPS",
          "VPN is disconnected; skipped",
          "No available Harlix local proxy port",
          "No HTTPS probe targets",
          "No DNS result",
          "Request failed"};
}

// Stands in for the clock, the engine, the resolver and the network. The service's callbacks hold
// a pointer to this object, so it must outlive the service and must not be moved. They read the
// fields when called, so a value set before the run takes effect.
struct Fakes {
  bool vpn = true;
  int port = 7890;
  // One address of each family, so the run must sort them into an A and an AAAA record.
  LookupResult lookup = QList<QHostAddress>{QHostAddress("198.18.0.5"), QHostAddress("2001:db8::1")};
  // Every probe in call order: the bare host for a direct one, "host via port" for a proxied one.
  QStringList probed;

  NetworkDiagnosticsService service(QStringList direct, QStringList proxied) {
    // Both passes share this coroutine and differ only in whether a port is given. It awaits
    // nothing and QCoro starts a task at once, so the body is over before the call returns.
    auto answer = [this](QString host, std::optional<int> port) -> QCoro::Task<NetworkHttpsProbeResult> {
      probed << (port ? QStringLiteral("%1 via %2").arg(host).arg(*port) : host);
      // Thrown inside a coroutine, this is kept in the task and comes out where the service awaits
      // it. The run of blanks and the line break are there to be folded into single blanks.
      if (host == QLatin1String("throws")) throw std::runtime_error("probe   broke\n down");
      // A status of 500 or more fails without an error text, which makes the report fall back to
      // its general failure label.
      if (host == QLatin1String("busy")) co_return NetworkHttpsProbeResult{host, false, 12, 503, std::nullopt};
      if (host == QLatin1String("down"))
        co_return NetworkHttpsProbeResult{host, false, 5000, std::nullopt, QStringLiteral("Connection refused")};
      co_return NetworkHttpsProbeResult{host, true, 34, 404, std::nullopt};
    };
    // The clock is fixed, milliseconds included, so the report's time line can be compared as
    // exact text.
    return NetworkDiagnosticsService(
        [this] { return vpn; }, [] { return QDateTime(QDate(2026, 3, 4), QTime(5, 6, 7, 89)); },
        [this](QString) -> QCoro::Task<LookupResult> { co_return lookup; },
        [answer](QString host) { return answer(std::move(host), std::nullopt); }, std::move(direct),
        [this] { return port; }, [answer](QString host, int port) { return answer(std::move(host), port); },
        std::move(proxied));
  }
};

TEST(DiagnosisRun, ProgressComesAfterEveryStepAndTheReportListsEveryResult) {
  Fakes fakes;
  auto service = fakes.service({"ok.test", "busy", "throws"}, {"ok.test", "down", "busy"});
  std::vector<NetworkDiagnosisProgress> reports;
  const auto result = wait(service.run(" HTTPS://Check.Test/x?y ", [&](const auto& p) { reports.push_back(p); }));
  // One report at the start, one after the lookup, one per direct probe and one closing that pass,
  // then the same for the proxied pass: 2 + 3 + 1 + 3 + 1 = 10. The indexes below follow from this
  // order.
  ASSERT_EQ(reports.size(), 2u + 3u + 1u + 3u + 1u);
  EXPECT_FALSE(reports[0].dnsCompleted);
  EXPECT_FALSE(reports[0].proxyHttpsCompleted);
  EXPECT_TRUE(reports[1].dnsCompleted);
  EXPECT_EQ(reports[3].directHttps.size(), 2u);
  // The third direct result is already in this report, yet the pass counts as completed only in
  // the next one.
  EXPECT_FALSE(reports[4].directHttpsCompleted);
  EXPECT_TRUE(reports[5].directHttpsCompleted);
  EXPECT_EQ(reports[6].proxyHttps.size(), 1u);
  EXPECT_TRUE(reports[2].proxyHttps.empty()) << "a snapshot, not the list as it grows";
  EXPECT_TRUE(reports[9].proxyHttpsCompleted);
  // The probes run one after another in list order, all direct ones first, and the one that throws
  // does not keep the later ones from running.
  EXPECT_EQ(fakes.probed,
            (QStringList{"ok.test", "busy", "throws", "ok.test via 7890", "down via 7890", "busy via 7890"}));
  EXPECT_EQ(result.domain, "check.test");
  ASSERT_EQ(result.directHttps.size(), 3u);
  // An exception becomes an ordinary failed result with no status and an elapsed time of 0, its
  // text folded to one line.
  EXPECT_EQ(result.directHttps[2], (NetworkHttpsProbeResult{"throws", false, 0, std::nullopt, "probe broke down"}));

  // The whole text is compared, including the missing line break at the end. A failed line shows
  // the time and the error but not the status, so the 503 of "busy" appears only as "Request
  // failed".
  EXPECT_EQ(toReport(result, labels()), QString::fromUtf8("=== Network Diagnostic Report ===\n"
                                                          "Time: 2026-03-04T05:06:07.089\n"
                                                          "Domain: check.test\n"
                                                          "\n"
                                                          "▶ VPN Status: Connected\n"
                                                          "\n"
                                                          "▶ DNS Resolution:\n"
                                                          "  ✓ A: 198.18.0.5\n"
                                                          "  ✓ AAAA: 2001:db8::1\n"
                                                          "\n"
                                                          "▶ Direct HTTPS:\n"
                                                          "  ✓ ok.test: HTTP 404 (34ms)\n"
                                                          "  ✗ busy: 12ms — Request failed\n"
                                                          "  ✗ throws: 0ms — probe broke down\n"
                                                          "\n"
                                                          "▶ Proxy HTTPS:\n"
                                                          "  ✓ ok.test: HTTP 404 (34ms)\n"
                                                          "  ✗ down: 5000ms — Connection refused\n"
                                                          "  ✗ busy: 12ms — Request failed"));
}

TEST(DiagnosisRun, AStoppedEngineOrNoPortSkipsTheProxiedPassAndAFailedLookupIsReported) {
  struct Case {
    bool vpn;
    int port;
    NetworkProxyHttpsSkipReason reason;
    const char* lastLine;
  };
  // In the first case the port is usable, so only the stopped engine can be the reason for the
  // skip; in the second the engine runs and port 0 means there is none.
  for (const Case& c :
       {Case{false, 7890, NetworkProxyHttpsSkipReason::vpnDisconnected, "  - VPN is disconnected; skipped"},
        Case{true, 0, NetworkProxyHttpsSkipReason::noProxyPort, "  - No available Harlix local proxy port"}}) {
    Fakes fakes;
    fakes.vpn = c.vpn;
    fakes.port = c.port;
    fakes.lookup = std::unexpected(QStringLiteral("Host   not found"));
    // The proxied target is there to be noticed: had the pass run, "never.test" would stand in the
    // list of probes, which must stay empty.
    auto service = fakes.service({}, {"never.test"});
    std::vector<NetworkDiagnosisProgress> reports;
    const auto result = wait(service.run("x.test", [&](const auto& p) { reports.push_back(p); }));
    // With no direct targets these are the start, the end of the lookup and the end of the empty
    // direct pass. The failed lookup does not stop the run, and the skipped pass adds no report,
    // being marked completed from the first one.
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_TRUE(reports[0].proxyHttpsCompleted);
    EXPECT_EQ(reports[0].proxyHttpsSkipReason, c.reason);
    EXPECT_TRUE(fakes.probed.isEmpty());
    const QString report = toReport(result, labels());
    EXPECT_TRUE(report.contains(QString::fromUtf8("▶ DNS Resolution:\n  ✗ Host not found\n"))) << report.toStdString();
    EXPECT_TRUE(report.contains(QString::fromUtf8("▶ Direct HTTPS:\n  - No HTTPS probe targets\n")));
    EXPECT_TRUE(report.endsWith(QString::fromLatin1("\n") + QString::fromUtf8(c.lastLine))) << report.toStdString();
  }
}

// Gives each test its own certificate directory and probe options that trust that certificate.
class HttpsProbeTest : public ::testing::Test {
 protected:
  // A skip raised in SetUp also keeps the test body from running, so the bodies may rely on the
  // certificate being there.
  void SetUp() override {
    if (!dir.isValid() || !peers::HttpsTestServer::makeCertificate(dir.path()))
      GTEST_SKIP() << "openssl is needed to make the test certificate";
  }
  HttpsProbeOptions options(quint16 port) const {
    HttpsProbeOptions o;
    o.port = port;
    o.tls = peers::HttpsTestServer::trusting(dir.path());
    // Well below the default of 5000 ms, so the silent server costs the test less than a second
    // per limit.
    o.openLimit = std::chrono::milliseconds(800);
    o.headLimit = std::chrono::milliseconds(800);
    return o;
  }
  QTemporaryDir dir;
};

TEST_F(HttpsProbeTest, StatusesBelow500SucceedAndFailuresCarryTheirText) {
  struct Case {
    const char* mode;  // the server's answer; "" for no server at all
    bool success;
    std::optional<int> status;
    const char* errorPart;  // "" for no error text
  };
  for (const Case& c : {Case{"404", true, 404, ""}, Case{"204", true, 204, ""}, Case{"503", false, 503, ""},
                        Case{"", false, std::nullopt, "refused"}, Case{"silent", false, std::nullopt, "no response"}}) {
    SCOPED_TRACE(c.mode);
    peers::HttpsTestServer server;
    // With an empty mode nothing is started on this port, and the connection is refused. Otherwise
    // the server's own port replaces it, and the check for a value above 0 catches a server that
    // did not start.
    quint16 port = peers::freePort();
    if (*c.mode) port = server.start(kScript, dir.path(), QString::fromLatin1(c.mode));
    ASSERT_GT(port, 0);
    const auto result = wait(NetworkDiagnosticsService::defaultDirectHttpsProbe("127.0.0.1", options(port)));
    EXPECT_EQ(result.target, "127.0.0.1");
    EXPECT_EQ(result.success, c.success);
    EXPECT_EQ(result.statusCode, c.status);
    // Only a part of the text is compared, ignoring case, since the rest of the wording may differ
    // between systems.
    if (*c.errorPart) {
      ASSERT_TRUE(result.error);
      EXPECT_TRUE(result.error->contains(QLatin1String(c.errorPart), Qt::CaseInsensitive))
          << result.error->toStdString();
    } else {
      EXPECT_FALSE(result.error) << result.error->toStdString();
    }
  }
  // A certificate the client does not trust is a failure with its text.
  peers::HttpsTestServer server;
  const quint16 port = server.start(kScript, dir.path(), QStringLiteral("200"));
  HttpsProbeOptions untrusted = options(port);
  // Without TLS settings the probe uses the system's trust, which does not know the certificate
  // made for this test.
  untrusted.tls.reset();
  const auto refused = wait(NetworkDiagnosticsService::defaultDirectHttpsProbe("127.0.0.1", untrusted));
  EXPECT_FALSE(refused.success);
  // The TLS handshake fails before any request is sent, so there is no status to report.
  EXPECT_FALSE(refused.statusCode);
  EXPECT_TRUE(refused.error && !refused.error->isEmpty());
}

TEST_F(HttpsProbeTest, TheProxiedProbeGoesThroughTheHttpProxyOnTheLoopbackName) {
  if (QStandardPaths::findExecutable(QStringLiteral("tinyproxy")).isEmpty()) GTEST_SKIP() << "tinyproxy is needed";
  peers::HttpsTestServer server;
  const quint16 port = server.start(kScript, dir.path(), QStringLiteral("404"));
  ASSERT_GT(port, 0);
  // This variable hides the namespace alias of the same name, but a name before "::" is looked up
  // only among namespaces and types, so peers::Upstream below still resolves.
  QTemporaryDir peers;
  peers::Upstream proxy;
  ASSERT_TRUE(proxy.start(peers.path(), QStringLiteral("proxy")));
  const auto result = wait(NetworkDiagnosticsService::defaultProxyHttpsProbe("127.0.0.1", proxy.port(), options(port)));
  EXPECT_TRUE(result.success) << result.error.value_or(QString()).toStdString();
  EXPECT_EQ(result.statusCode, 404);
  // The target can also be reached directly on the loopback, so a successful result alone would
  // not prove that the proxy was used.
  EXPECT_EQ(proxy.carried(port), 1) << "the request went through the proxy";
}

// Only names the hosts file answers: no query leaves the machine.
TEST(DiagnosisLookup, TheSystemResolverAnswersLocalhost) {
  const auto local = wait(NetworkDiagnosticsService::systemLookup("localhost"));
  ASSERT_TRUE(local) << local.error().toStdString();
  // The resolver may also return ::1 for this name, so the test asks for the IPv4 address among
  // the results and not for an exact list.
  EXPECT_TRUE(local->contains(QHostAddress(QHostAddress::LocalHost)));
}

}  // namespace
}  // namespace norvane::panel
