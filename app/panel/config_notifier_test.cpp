/*
 * Runs a ConfigNotifier against a local test panel over real HTTP and checks which route each load
 * settles on: direct, through the fallback engine or another proxy, or offline on a cached
 * configuration. A test publishes a configuration at the panel, waits for a load to finish and
 * then reads the notifier's state. The routes set up at the start must outlast each publish, which
 * sends only its own route. The tests share one movable clock, and the order of publish, save and
 * load decides what a load finds.
 */
#include "app/panel/config_notifier.h"

#include <gtest/gtest.h>

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QTemporaryDir>

#include "app/panel/config_service.h"
#include "app/panel/dns_txt_service.h"
#include "app/panel/domain_racing_service.h"
#include "app/panel/panel_server_fixture.h"
#include "app/panel/storage_service.h"
#include "app/testing/loopback_peers.h"

namespace norvane::panel {
namespace {

namespace peers = ::norvane::testing;

// The answer of a working API host: JSON whose "data" is an object. It is served at the notifier's
// health path below a host prefix such as /p1.
Json health() { return {{"json", {{"data", Json::object()}}}}; }

class ConfigNotifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here also keeps the test body from running, so the whole fixture depends on this
    // program, even for tests that do not start it themselves.
    if (!QFile::exists("/usr/bin/microsocks")) GTEST_SKIP() << "microsocks is not installed";
    ASSERT_TRUE(server.start()) << "the test panel did not start";
    // The clock reads the member at each call, so a test moves time by assigning `now`, without
    // building the services again.
    services = std::make_unique<RouteServices>(server, [this] { return now; });
    // No peer is started on this port, so a host with this address can be configured but should
    // not win a race.
    closedHost = QStringLiteral("http://127.0.0.1:%1").arg(peers::freePort());
    // The /hidden host answers only requests from 127.0.0.2. A direct request does not come from
    // there, so this host needs a proxy that binds to that address.
    server.control(
        {{"routes",
          {{"/p1/guest/comm/config", health()},
           {"/p2/guest/comm/config", health()},
           {"/hidden/guest/comm/config", {{"json", {{"data", Json::object()}}}, {"only_from", "127.0.0.2"}}}}}});
  }
  // Publishes `config` at the configuration source.
  void publish(const Json& config) { server.control({{"routes", {{"/config.json", {{"json", config}}}}}}); }
  ConfigNotifier& notifier() { return services->notifier(); }
  // Blocks until the load is done. With one attempt, a failing load reports at once instead of
  // waiting 3 s for a retry.
  void load(bool allowTemporaryFallback = true, int attempts = 1) {
    QCoro::waitFor(notifier().loadConfig(allowTemporaryFallback, attempts));
  }
  std::string error() { return services->error(); }

  TestPanelServer server;
  QString closedHost;
  QDateTime now = QDateTime::currentDateTime();
  // Declared last and so destroyed first, while the server and the clock it uses still exist.
  std::unique_ptr<RouteServices> services;
};

TEST_F(ConfigNotifierTest, TheFirstHealthyConfiguredHostIsTheDirectRouteAndTheConfigurationIsCached) {
  // The closed host stands first, which shows that answering the health request decides, not the
  // place in the list.
  publish({{"hosts", {closedHost.toStdString(), server.url("/p1").toStdString()}}});
  load();
  const ConfigState& state = notifier().state();
  EXPECT_FALSE(state.offlineMode);
  EXPECT_FALSE(state.isLoading);
  EXPECT_EQ(state.activeApiUrl, server.url("/p1"));
  EXPECT_EQ(state.apiBaseUrl(), server.url("/p1"));
  EXPECT_FALSE(state.activeProxyUrl);
  EXPECT_FALSE(state.apiNeedsProxy);
  EXPECT_EQ(services->fallback.inits, 0);
  const auto cached = services->storage.getCachedAppConfigEntry();
  ASSERT_TRUE(cached);
  EXPECT_EQ(AppConfig::fromJson(cached->config)->hosts, state.config->hosts);
}

TEST_F(ConfigNotifierTest, HostsNamedByDnsTxtRecordsComeFirst) {
  // The record's value is itself JSON text, with the hosts listed under "h".
  server.control(
      {{"txt", {{"hosts.example", Json::array({Json({{"h", {server.url("/p2").toStdString()}}}).dump()})}}}});
  // The spaces and capitals must not keep the name from finding the record stored under
  // hosts.example.
  publish({{"hosts", {closedHost.toStdString()}}, {"dns_txt_domains", {" HOSTS.example "}}});
  load();
  EXPECT_EQ(notifier().state().activeApiUrl, server.url("/p2"));
  EXPECT_EQ(QCoro::waitFor(notifier().getEffectiveApiHosts()), QStringList({server.url("/p2"), closedHost}));
  // The memo answers for 30 s: the resolvers are not asked again.
  EXPECT_EQ(server.requestsTo("/resolve").size(), 1u);
}

TEST_F(ConfigNotifierTest, AHostOnlyTheFallbackEngineReachesIsUsedThroughIt) {
  publish({{"hosts", {server.url("/hidden").toStdString()}}, {"fallback_proxies", {"ss://YWVzOnB3@1.2.3.4:8388#a"}}});
  load(false);
  // Without permission for the temporary engine: offline on the fresh
  // configuration, which is not saved.
  EXPECT_TRUE(notifier().state().offlineMode);
  EXPECT_EQ(error(), "API hosts unavailable");
  EXPECT_EQ(services->fallback.inits, 0);
  EXPECT_TRUE(notifier().state().cachedConfig);
  EXPECT_FALSE(services->storage.getCachedAppConfigEntry());

  load(true);
  const ConfigState& state = notifier().state();
  EXPECT_FALSE(state.offlineMode) << error();
  EXPECT_EQ(state.activeApiUrl, server.url("/hidden"));
  EXPECT_EQ(state.activeProxyUrl, notifier().fallbackProxyUrl());
  EXPECT_TRUE(state.apiNeedsProxy);
  EXPECT_EQ(services->fallback.inits, 1);
  EXPECT_TRUE(services->fallback.active());

  // The app's own proxy (another SOCKS5 port from 127.0.0.2) takes over.
  const quint16 ownPort = peers::freePort();
  peers::Peer own;
  ASSERT_TRUE(own.start("/usr/bin/microsocks", {"-i", "127.0.0.1", "-p", QString::number(ownPort), "-b", "127.0.0.2"}));
  // The process may be running before it listens, and a refresh started too early would find no
  // proxy.
  ASSERT_TRUE(peers::waitUntil([&] { return peers::accepts(ownPort); }));
  const QString ownUrl = QStringLiteral("socks5://127.0.0.1:%1").arg(ownPort);
  // The blanks test the trimming: the state must hold the bare URL afterwards.
  QCoro::waitFor(notifier().refreshApiRouteForProxy(" " + ownUrl + " "));
  EXPECT_EQ(notifier().state().activeProxyUrl, ownUrl);
  EXPECT_EQ(notifier().state().activeApiUrl, server.url("/hidden"));

  // A direct winner later stops the fallback engine.
  publish({{"hosts", {server.url("/p1").toStdString()}}, {"fallback_proxies", {"ss://YWVzOnB3@1.2.3.4:8388#a"}}});
  load(true);
  EXPECT_EQ(notifier().state().activeApiUrl, server.url("/p1"));
  EXPECT_FALSE(notifier().state().activeProxyUrl);
  EXPECT_FALSE(services->fallback.active());
  // The count covers the whole test, so the takeover and the direct winner together stop the
  // engine once, not twice.
  EXPECT_EQ(services->fallback.stops, 1);
}

TEST_F(ConfigNotifierTest, NothingReachableMeansOfflineOnTheCacheAndAStaleCacheSaysSo) {
  publish({{"hosts", Json::array()}});
  load();
  EXPECT_TRUE(notifier().state().offlineMode);
  EXPECT_EQ(error(), "No API hosts available");
  EXPECT_FALSE(notifier().state().apiBaseUrl());

  AppConfig cached;
  cached.hosts = {closedHost};
  cached.authentication = "Cached";
  services->storage.saveCachedAppConfig(cached.toJson());
  // Moved after the save, so the entry is eight days old when the next load reads it.
  now = now.addDays(8);
  services->resetNotifier();
  // The source answers here, but its only host is closed: the configuration arrives and the route
  // fails.
  publish({{"hosts", {closedHost.toStdString()}}});
  load();
  EXPECT_TRUE(notifier().state().offlineMode);
  EXPECT_TRUE(notifier().state().cachedConfigStale);
  EXPECT_EQ(error(), "panelCachedConfigStale:7");
  // Only the saved entry has this value, so the stored configuration is preferred to the one just
  // fetched.
  EXPECT_EQ(notifier().state().cachedConfig->authentication, "Cached");
}

TEST_F(ConfigNotifierTest, AFailedLoadGoesOfflineWithACacheAndFailsWithoutOne) {
  // Zero attempts fail before any request is made, so this test needs no published configuration.
  load(true, 0);
  EXPECT_FALSE(notifier().state().offlineMode);
  EXPECT_EQ(error(), "Invalid retry count: 0");
  AppConfig cached;
  // This host would answer, yet the load must still end offline, because the download itself
  // failed.
  cached.hosts = {server.url("/p1")};
  services->storage.saveCachedAppConfig(cached.toJson());
  load(true, 0);
  EXPECT_TRUE(notifier().state().offlineMode);
  EXPECT_EQ(error(), "Invalid retry count: 0");
  EXPECT_FALSE(notifier().state().config);
}

TEST_F(ConfigNotifierTest, TheActiveHostStaysWhileItWorks) {
  // The delay makes p1 lose any race against p2, so the second load can keep it only by favouring
  // the active host.
  server.control({{"routes", {{"/p1/guest/comm/config", {{"json", {{"data", Json::object()}}}, {"delay", 0.3}}}}}});
  publish({{"hosts", {server.url("/p1").toStdString()}}});
  load();
  ASSERT_EQ(notifier().state().activeApiUrl, server.url("/p1"));
  // p2 is faster now, but p1 still answers: it stays active.
  publish({{"hosts", {server.url("/p1").toStdString(), server.url("/p2").toStdString()}}});
  load();
  EXPECT_EQ(notifier().state().activeApiUrl, server.url("/p1"));
}

TEST_F(ConfigNotifierTest, RouteRefreshesNeedAUrlAndAProxiedRoute) {
  publish({{"hosts", {server.url("/p1").toStdString()}}});
  load();
  // A copy, since state() returns a reference that would be compared with itself. Configurations
  // compare by identity, so equality also rules out a silent reload.
  const ConfigState before = notifier().state();
  QCoro::waitFor(notifier().refreshApiRouteForProxy("  "));
  // This URL is usable, but the active route is direct, so there is no proxied route to move.
  QCoro::waitFor(notifier().refreshApiRouteForProxy("socks5://127.0.0.1:9"));
  EXPECT_EQ(notifier().state(), before);
  // The arguments are next and previous. Going from 2 to 1 is neither a start nor a stop of the
  // proxy, and neither is none to none.
  notifier().onRuntimeStateChanged(1, 2);
  notifier().onRuntimeStateChanged(std::nullopt, std::nullopt);
  EXPECT_EQ(notifier().state(), before);
}

}  // namespace
}  // namespace norvane::panel
