#include "app/panel/domain_racing_service.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>

#include "app/panel/panel_server_fixture.h"
#include "app/testing/loopback_peers.h"

namespace norvane::panel {
namespace {

using namespace std::chrono_literals;

std::optional<DomainRacingResult> race(DomainRacingService& service, const QStringList& candidates,
                                       RaceOptions options = {}) {
  return QCoro::waitFor(service.raceSelectFastestDomain(candidates, options));
}

Json health(const Json& body, double delay = 0, const char* type = "application/json") {
  return {{"json", body}, {"delay", delay}, {"content_type", type}};
}

class DomainRacingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.start()) << "the test panel did not start";
    server.control({{"routes",
                     {{"/empty/guest/comm/config", health({{"data", Json::array()}})},
                      {"/good/guest/comm/config", health({{"data", Json::object()}}, 0.05)},
                      {"/slow/guest/comm/config", health({{"data", Json::object()}}, 0.6)},
                      {"/html/guest/comm/config", health({{"data", Json::object()}}, 0, "text/html")},
                      {"/gone/guest/comm/config", {{"status", 404}, {"json", {{"data", Json::object()}}}}},
                      {"/config.json", health({{"hosts", Json::array()}})}}}});
  }
  QString host(const char* path) const { return server.url(path); }

  TestPanelServer server;
  DomainRacingService service{[] { return QStringLiteral(" Norvane-Client "); }};
};

TEST(DomainRacingUrlTest, ProbeUrlsAndRaceKeys) {
  EXPECT_EQ(DomainRacingService::buildTestUrl("panel.example/", "guest/comm/config"),
            "https://panel.example/guest/comm/config");
  EXPECT_EQ(DomainRacingService::buildTestUrl("http://127.0.0.1:8/api/v1//", "/guest/comm/config"),
            "http://127.0.0.1:8/api/v1//guest/comm/config");
  EXPECT_EQ(DomainRacingService::buildTestUrl("https://c.example/config.json", ""), "https://c.example/config.json");
  EXPECT_EQ(DomainRacingService::raceKey({"B.example", " a.example", "b.example", ""}, {}),
            DomainRacingService::raceKey({"a.example", "b.example"}, {}));
  EXPECT_NE(DomainRacingService::raceKey({"a.example"}, {}),
            DomainRacingService::raceKey({"a.example"}, {.includeDirect = false, .proxyUrls = {"socks5://1.2.3.4:1"}}));
}

TEST_F(DomainRacingTest, TheFastestHealthyPanelWinsAndAWrongHealthAnswerNeverDoes) {
  QElapsedTimer clock;
  clock.start();
  const auto winner = race(service, {host("/empty"), host("/slow/"), host("/good/"), host("/gone")},
                           {.testPath = "/guest/comm/config"});
  ASSERT_TRUE(winner);
  EXPECT_EQ(winner->domain, host("/good/"));
  EXPECT_FALSE(winner->viaProxy);
  EXPECT_FALSE(winner->proxyUrl);
  EXPECT_GE(winner->latencyMs, 40);
  EXPECT_LT(clock.elapsed(), 500);
  const auto probes = server.requestsTo("/good/guest/comm/config");
  ASSERT_EQ(probes.size(), 1u);
  EXPECT_EQ(probes[0]["headers"]["user-agent"], "Norvane-Client");
  EXPECT_EQ(probes[0]["headers"]["accept"], "*/*");

  // A web page's media type with a JSON body passes; {"data": []} never does.
  EXPECT_EQ(race(service, {host("/html")}, {.testPath = "/guest/comm/config"})->domain, host("/html"));
  EXPECT_FALSE(race(service, {host("/empty")}, {.testPath = "/guest/comm/config"}));
  // Without a health path any 2xx answer wins.
  EXPECT_EQ(race(service, {host("/config.json"), host("/nothing.json")})->domain, host("/config.json"));
}

TEST_F(DomainRacingTest, WinnersAreCachedForAMinuteLosersAreProbedAgain) {
  const RaceOptions options{.testPath = "/guest/comm/config"};
  ASSERT_TRUE(race(service, {host("/good"), host("/empty")}, options));
  EXPECT_EQ(race(service, {host("/EMPTY"), host("/good")}, options)->domain, host("/good"));
  EXPECT_EQ(server.requestsTo("/good/guest/comm/config").size(), 1u);
  EXPECT_FALSE(race(service, {host("/empty")}, options));
  EXPECT_FALSE(race(service, {host("/empty")}, options));
  EXPECT_EQ(server.requestsTo("/empty/guest/comm/config").size(), 3u);
  service.clearCache();
  ASSERT_TRUE(race(service, {host("/good")}, options));
  EXPECT_EQ(server.requestsTo("/good/guest/comm/config").size(), 2u);
}

TEST_F(DomainRacingTest, EqualRacesInProgressAreShared) {
  auto first = service.raceSelectFastestDomain({host("/slow")}, {.testPath = "/guest/comm/config"});
  auto second = service.raceSelectFastestDomain({host("/SLOW")}, {.testPath = "/guest/comm/config"});
  EXPECT_EQ(QCoro::waitFor(std::move(first))->domain, host("/slow"));
  EXPECT_EQ(QCoro::waitFor(std::move(second))->domain, host("/slow"));
  EXPECT_EQ(server.requestsTo("/slow/guest/comm/config").size(), 1u);
}

TEST_F(DomainRacingTest, NoRouteMeansNoRequest) {
  EXPECT_FALSE(race(service, {host("/good")}, {.includeDirect = false}));
  EXPECT_FALSE(race(service, {}));
  EXPECT_TRUE(server.log().empty());
}

TEST_F(DomainRacingTest, ProbesThroughASocks5ProxyWithLoginAndAnUnusableProxyFailsOnlyItsOwnProbes) {
  const quint16 port = ::norvane::testing::freePort();
  ::norvane::testing::Peer socks;
  if (!QFile::exists("/usr/bin/microsocks")) GTEST_SKIP() << "microsocks is not installed";
  ASSERT_TRUE(socks.start("/usr/bin/microsocks",
                          {"-i", "127.0.0.1", "-p", QString::number(port), "-u", "panel user", "-P", "p:ss@1"}));
  ASSERT_TRUE(::norvane::testing::waitUntil([&] { return ::norvane::testing::accepts(port); }));
  const QString proxy = QStringLiteral("socks5://panel%20user:p%3Ass%401@127.0.0.1:%1").arg(port);
  const auto viaProxy =
      race(service, {host("/good")}, {.includeDirect = false, .proxyUrls = {proxy}, .testPath = "/guest/comm/config"});
  ASSERT_TRUE(viaProxy);
  EXPECT_TRUE(viaProxy->viaProxy);
  EXPECT_EQ(viaProxy->proxyUrl, proxy);

  const QString wrongLogin = QStringLiteral("socks5://panel%20user:wrong@127.0.0.1:%1").arg(port);
  for (const QString& unusable :
       {QStringLiteral("socks5://127.0.0.1"), QStringLiteral("socks5://localhost:1080"), wrongLogin}) {
    EXPECT_FALSE(race(service, {host("/slow")},
                      {.includeDirect = false, .proxyUrls = {unusable}, .testPath = "/guest/comm/config"}))
        << unusable.toStdString();
    const auto direct = race(service, {host("/good")}, {.proxyUrls = {unusable}, .testPath = "/guest/comm/config"});
    ASSERT_TRUE(direct) << unusable.toStdString();
    EXPECT_FALSE(direct->viaProxy);
    service.clearCache();
  }
}

}  // namespace
}  // namespace norvane::panel
