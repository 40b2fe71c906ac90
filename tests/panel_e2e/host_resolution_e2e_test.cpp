// Where the panel is, found by the app's panel library with real peers on
// loopback: the configured address refused (a closed port), further hosts
// published as DNS TXT records by dnsmasq and read over DNS over HTTPS
// through unbound (the test panel turns unbound's RFC 8484 answer into the
// JSON answer public resolvers give), a host that only the SOCKS5 fallback
// engine reaches, and offline mode when nothing answers.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QTemporaryDir>

#include "app/panel/config_notifier.h"
#include "app/panel/config_service.h"
#include "app/panel/core_fallback_fixture.h"
#include "app/panel/dns_txt_service.h"
#include "app/panel/domain_racing_service.h"
#include "app/panel/panel_api.h"
#include "app/panel/panel_server_fixture.h"
#include "app/panel/storage_service.h"

namespace norvane::panel {
namespace {

namespace peers = ::norvane::testing;

// dnsmasq publishing TXT records, behind unbound, which serves DNS over
// HTTPS (cleartext HTTP/2) and forwards the zone "panel.test" to it.
class TxtResolvers {
 public:
  // `records`: name and text of each TXT record.
  bool start(const QString& dir, const std::vector<std::pair<QString, QString>>& records) {
    if (!QFile::exists("/usr/sbin/dnsmasq") || !QFile::exists("/usr/sbin/unbound")) return false;
    const quint16 dnsmasqPort = peers::freePort();
    QStringList arguments{"--no-daemon",
                          "--port=" + QString::number(dnsmasqPort),
                          "--listen-address=127.0.0.1",
                          "--bind-interfaces",
                          "--no-resolv",
                          "--no-hosts",
                          "--pid-file=" + dir + "/dnsmasq.pid"};
    for (const auto& [name, text] : records) arguments << "--txt-record=" + name + "," + text;
    if (!dnsmasq_.start("/usr/sbin/dnsmasq", arguments)) return false;
    const quint16 udpPort = peers::freePort();
    dohPort_ = peers::freePort();
    QFile conf(dir + "/unbound.conf");
    if (!conf.open(QIODevice::WriteOnly)) return false;
    conf.write(QStringLiteral("server:\n  interface: 127.0.0.1@%1\n  interface: 127.0.0.1@%2\n  https-port: %2\n"
                              "  http-notls-downstream: yes\n  http-endpoint: \"/dns-query\"\n"
                              "  do-daemonize: no\n  username: \"\"\n  chroot: \"\"\n  directory: \"%3\"\n"
                              "  pidfile: \"%3/unbound.pid\"\n  use-syslog: no\n  logfile: \"\"\n  do-ip6: no\n"
                              "  access-control: 127.0.0.0/8 allow\n  module-config: \"iterator\"\n"
                              "  do-not-query-localhost: no\n  local-zone: \".\" refuse\n"
                              "  local-zone: \"panel.test.\" transparent\n"
                              "forward-zone:\n  name: \"panel.test.\"\n  forward-addr: 127.0.0.1@%4\n"
                              "remote-control:\n  control-enable: no\n")
                   .arg(udpPort)
                   .arg(dohPort_)
                   .arg(dir)
                   .arg(dnsmasqPort)
                   .toUtf8());
    conf.close();
    if (!unbound_.start("/usr/sbin/unbound", {"-d", "-c", conf.fileName()})) return false;
    return peers::waitUntil([this] { return peers::accepts(dohPort_); });
  }
  quint16 dohPort() const { return dohPort_; }

 private:
  peers::Peer dnsmasq_;
  peers::Peer unbound_;
  quint16 dohPort_ = 0;
};

Json health() { return {{"json", {{"data", Json::object()}}}}; }

class HostResolutionE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.start()) << "the test panel did not start";
    closedHost = QStringLiteral("http://127.0.0.1:%1").arg(peers::freePort());
    const QString hidden = server.url("/hidden");
    const QString open = server.url("/api");
    if (!resolvers.start(dir.path(), {{"open.panel.test", R"({"h":[")" + open + R"("]})"},
                                      {"hidden.panel.test", R"({"h":[")" + hidden + R"("]})"}})) {
      GTEST_SKIP() << "dnsmasq or unbound is not installed or did not start";
    }
    // Both resolver endpoints of the discovery are bridged to unbound.
    const Json bridge = {{"doh_port", resolvers.dohPort()}};
    server.control({{"resolvers", {{"/resolve", bridge}, {"/dns-query", bridge}}},
                    {"routes", {{"/api/guest/comm/config", health()}, {"/hidden/guest/comm/config", health()}}},
                    {"restricted", {{"/hidden", "127.0.0.2"}}}});
    services = std::make_unique<RouteServices>(server);
    notifier = &services->notifier();
  }
  void publish(const Json& config) { server.control({{"routes", {{"/config.json", {{"json", config}}}}}}); }
  void load(bool allowTemporaryFallback = true) { QCoro::waitFor(notifier->loadConfig(allowTemporaryFallback, 1)); }

  // `api`, on the route's proxy, signs in and reads the subscription; the
  // same host refuses a direct request.
  void signInThroughTheRouteOnly(const ConfigState& state, PanelApi& api) {
    api.setProxyUrl(state.activeProxyUrl);
    const auto login = QCoro::waitFor(api.login("user@example.com", "secret-pass"));
    ASSERT_TRUE(login) << login.error().message.toStdString();
    api.setAuthData(QString::fromStdString(login->authData));
    const auto subscribe = QCoro::waitFor(api.getSubscribe());
    ASSERT_TRUE(subscribe) << subscribe.error().message.toStdString();
    EXPECT_EQ(subscribe->planName(), "Basic");
    PanelApi direct(*state.apiBaseUrl(), PanelType::v2board, {}, &services->client);
    EXPECT_EQ(QCoro::waitFor(direct.login("user@example.com", "secret-pass")).error().statusCode, 403);
  }

  TestPanelServer server;
  TxtResolvers resolvers;
  QTemporaryDir dir;
  QString closedHost;
  std::unique_ptr<RouteServices> services;
  ConfigNotifier* notifier = nullptr;
};

TEST_F(HostResolutionE2eTest, ARefusedMainAddressGivesWayToAHostFromDnsTxtRecordsOverDoh) {
  publish({{"hosts", {closedHost.toStdString()}}, {"dns_txt_domains", {"open.panel.test"}}});
  QElapsedTimer clock;
  clock.start();
  load();
  const ConfigState& state = notifier->state();
  EXPECT_FALSE(state.offlineMode) << state.error.value_or("").toStdString();
  EXPECT_EQ(state.activeApiUrl, server.url("/api"));
  EXPECT_FALSE(state.apiNeedsProxy);
  EXPECT_LT(clock.elapsed(), 5000);
  // Asked through the bridge to unbound, and the found host was raced.
  EXPECT_FALSE(server.requestsTo("/resolve").empty());
  EXPECT_EQ(server.requestsTo("/api/guest/comm/config").size(), 1u);
  EXPECT_EQ(QCoro::waitFor(notifier->getEffectiveApiHosts()), QStringList({server.url("/api"), closedHost}));
}

TEST_F(HostResolutionE2eTest, AHostFromTxtThatOnlyTheFallbackEngineReachesIsUsedThroughIt) {
  if (!QFile::exists("/usr/bin/microsocks")) GTEST_SKIP() << "microsocks is not installed";
  publish({{"hosts", {closedHost.toStdString()}},
           {"dns_txt_domains", {"hidden.panel.test"}},
           {"fallback_proxies", {"trojan://secret@127.0.0.1:9#fallback"}}});
  load();
  const ConfigState& state = notifier->state();
  EXPECT_FALSE(state.offlineMode) << state.error.value_or("").toStdString();
  EXPECT_EQ(state.activeApiUrl, server.url("/hidden"));
  EXPECT_EQ(state.activeProxyUrl, notifier->fallbackProxyUrl());
  EXPECT_TRUE(state.apiNeedsProxy);
  EXPECT_TRUE(services->fallback.active());

  // The API client made from the route signs in and reads the subscription
  // through the fallback engine (the host refuses everyone else).
  PanelApi api(*state.apiBaseUrl(), panelTypeFromText(state.config->panelType), {}, &services->client);
  signInThroughTheRouteOnly(state, api);
}

// The same hidden host, reached through the fallback engine the app runs:
// the real NorvaneCore, set up by the fallback service from a Shadowsocks
// share link (ss-server connecting from 127.0.0.2); afterwards the user's
// engine configuration is back byte for byte and the listener is gone.
TEST_F(HostResolutionE2eTest, AHostOnlyTheFallbackReachesIsUsedThroughTheCoreTheFallbackServiceRuns) {
  CoreFallbackRig rig;
  if (const QString why = rig.start(); !why.isEmpty()) GTEST_SKIP() << why.toStdString();
  const auto link = rig.startShadowsocks(QStringLiteral("127.0.0.2"));
  if (!link) GTEST_SKIP() << "ss-server (shadowsocks-libev) is needed";
  const quint16 port = peers::freePort();
  CoreFallbackProxyService& fallback = rig.makeFallback(port);
  const QByteArray user = "mixed-port: 0\nmode: rule\n# the user's own\n";
  ASSERT_TRUE(writeFileAtomically(rig.paths->configFilePath(), user));
  ConfigNotifier notifier(
      ConfigNotifier::Services{services->configs, services->dnsTxt, services->racing, services->storage, fallback},
      port);
  publish({{"hosts", {closedHost.toStdString()}},
           {"dns_txt_domains", {"hidden.panel.test"}},
           {"fallback_proxies", {"  " + *link + "  "}}});
  QCoro::waitFor(notifier.loadConfig(true, 1));
  const ConfigState& state = notifier.state();
  EXPECT_FALSE(state.offlineMode) << state.error.value_or("").toStdString();
  EXPECT_EQ(state.activeApiUrl, server.url("/hidden"));
  ASSERT_EQ(state.activeProxyUrl, QStringLiteral("socks5://127.0.0.1:%1").arg(port));
  EXPECT_TRUE(state.apiNeedsProxy);
  EXPECT_TRUE(fallback.active());
  EXPECT_NE(rig.configBytes(), user);

  PanelApi api(*state.apiBaseUrl(), panelTypeFromText(state.config->panelType), {}, &services->client);
  signInThroughTheRouteOnly(state, api);
  ASSERT_FALSE(HasFatalFailure());

  // Without the Shadowsocks server the hidden host is out of reach: the
  // requests went through it.
  rig.ss.reset();
  EXPECT_FALSE(QCoro::waitFor(api.getSubscribe()));

  QCoro::waitFor(fallback.stopAndRestore());
  EXPECT_FALSE(fallback.active());
  EXPECT_EQ(rig.configBytes(), user);
  EXPECT_FALSE(peers::accepts(port));
}

TEST_F(HostResolutionE2eTest, NothingAnsweringMeansOfflineOnTheCachedConfigurationWithinTheTimeLimits) {
  AppConfig cached;
  cached.hosts = {closedHost};
  cached.authentication = "Cached service";
  services->storage.saveCachedAppConfig(cached.toJson());
  publish({{"hosts", {closedHost.toStdString()}}, {"dns_txt_domains", {"nothing.panel.test", "other.panel.test"}}});
  QElapsedTimer clock;
  clock.start();
  load();
  const ConfigState& state = notifier->state();
  EXPECT_TRUE(state.offlineMode);
  EXPECT_EQ(state.error, "API hosts unavailable");
  EXPECT_FALSE(state.apiBaseUrl());
  EXPECT_EQ(state.cachedConfig->authentication, "Cached service");
  // The TXT discovery ends within its 2 s; a refused port fails at once.
  EXPECT_LT(clock.elapsed(), 4000);
  EXPECT_FALSE(services->fallback.active());
}

}  // namespace
}  // namespace norvane::panel
