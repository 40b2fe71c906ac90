/*
 * Checks host discovery against a local HTTP server that plays both resolvers, with records,
 * delays and failures set per test. Cache lifetimes are crossed by moving `offset`, which the
 * service reads as part of its clock, while delays, hedging and the 2 s limit run in real time.
 * The server's request log and elapsed times show which resolver was asked, in what order and how
 * soon.
 */
#include "app/panel/dns_txt_service.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QSet>
#include <QUrlQuery>

#include "app/panel/panel_server_fixture.h"

namespace norvane::panel {
namespace {

using namespace std::chrono_literals;

void pause(std::chrono::milliseconds duration) { QCoro::waitFor(sleepFor(duration)); }

Json hostsRecord(std::initializer_list<const char*> hosts) {
  Json list = Json::array();
  for (const char* host : hosts) list.push_back(host);
  return Json::array({Json({{"h", list}}).dump()});
}

class DnsTxtServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.start()) << "the test panel did not start";
    // An application-wide proxy must not carry the loopback requests.
    client.setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
    service =
        std::make_unique<DnsTxtService>(&client, QStringList{server.url("/resolve"), server.url("/dns-query?ct=json")},
                                        [this] { return base + offset; });
  }
  std::vector<std::string> askedNames(const std::string& path) {
    std::vector<std::string> names;
    for (const Json& request : server.requestsTo(path)) {
      const QUrlQuery query(QString::fromStdString(request["query"].get<std::string>()));
      names.push_back(query.queryItemValue("name").toStdString());
    }
    return names;
  }

  // The service is declared last and so destroyed first, while the client and clock values it uses
  // still exist.
  TestPanelServer server;
  QNetworkAccessManager client;
  DnsTxtService::Clock::time_point base = DnsTxtService::Clock::now();
  std::chrono::seconds offset{0};
  std::unique_ptr<DnsTxtService> service;
};

TEST_F(DnsTxtServiceTest, OnlyTheFirstFiveDomainsAreAskedLastFirstThreeAtATime) {
  Json txt;
  // All seven have records, so d6 and d7 missing from the result shows the limit of five and not a
  // lack of data.
  for (int i = 1; i <= 7; ++i) {
    const std::string host = "https://h" + std::to_string(i) + ".example";
    txt["d" + std::to_string(i) + ".example"] = hostsRecord({host.c_str()});
  }
  // Each answer takes a while, so three are under way at once; well inside the
  // 220 ms before a backup would be asked, even on a loaded machine.
  server.control({{"txt", txt}, {"resolvers", {{"/resolve", {{"delay", 0.05}}}}}});
  // Trimming, the repeat and the blank leave d1 to d5 after the cut, and the queue is taken from
  // its end: d5, d4 and d3 first, then d2 and d1.
  const QStringList hosts = wait(service->resolveApiHosts({" d1.example", "d2.example", "d2.example", "", "d3.example",
                                                           "d4.example", "d5.example", "d6.example", "d7.example"}));
  // Hosts come in the order domains finish: the first three at once, then the
  // rest as workers come free.
  ASSERT_EQ(hosts.size(), 5);
  EXPECT_EQ(QSet<QString>(hosts.begin() + 3, hosts.end()), QSet<QString>({"https://h2.example", "https://h1.example"}));
  const auto names = askedNames("/resolve");
  ASSERT_EQ(names.size(), 5u);
  EXPECT_EQ(std::set<std::string>(names.begin(), names.begin() + 3),
            std::set<std::string>({"d3.example", "d4.example", "d5.example"}));
  EXPECT_EQ(std::set<std::string>(names.begin() + 3, names.end()), std::set<std::string>({"d1.example", "d2.example"}));
  EXPECT_TRUE(askedNames("/dns-query").empty());
}

TEST_F(DnsTxtServiceTest, ASlowPrimaryTimesOutAndTheBackupIsAskedAfterTheHedgeDelay) {
  // The first record is a quoted string with escaped quotes; the second has type 5 (CNAME), and
  // its data must not turn into a host. The 2 s delay outlasts the 1.2 s limit of one request.
  server.control({{"txt",
                   {{"api.example", Json::array({"\"{\\\"h\\\":[\\\"https://api1.example\\\"]}\"",
                                                 Json({{"type", 5}, {"data", "https://cname.example"}})})}}},
                  {"resolvers", {{"/resolve", {{"delay", 2.0}}}}}});
  QElapsedTimer clock;
  clock.start();
  EXPECT_EQ(wait(service->resolveApiHosts({"api.example"})), QStringList({"https://api1.example"}));
  // Below the primary's 1.2 s limit, so the answer cannot have waited for the primary to give up.
  EXPECT_LT(clock.elapsed(), 1000);
  const auto primary = server.requestsTo("/resolve");
  const auto backup = server.requestsTo("/dns-query");
  ASSERT_EQ(primary.size(), 1u);
  ASSERT_EQ(backup.size(), 1u);
  const double gap = backup[0]["at"].get<double>() - primary[0]["at"].get<double>();
  // An unmeasured primary gets 220 ms; the bounds leave room for scheduling on both sides.
  EXPECT_GT(gap, 0.15);
  EXPECT_LT(gap, 0.6);
  // The backup's own query parameters stay; name and type are the query's.
  const QUrlQuery query(QString::fromStdString(backup[0]["query"].get<std::string>()));
  EXPECT_EQ(query.queryItemValue("ct"), "json");
  EXPECT_EQ(query.queryItemValue("type"), "TXT");
  EXPECT_EQ(backup[0]["headers"]["accept"], "application/dns-json");
}

TEST_F(DnsTxtServiceTest, APrimaryThatFailsStartsTheBackupAtOnce) {
  server.control({{"txt", {{"api.example", hostsRecord({"https://b.example"})}}},
                  {"resolvers", {{"/resolve", {{"status", 500}}}}}});
  EXPECT_EQ(wait(service->resolveApiHosts({"api.example"})), QStringList({"https://b.example"}));
  ASSERT_EQ(server.requestsTo("/dns-query").size(), 1u);
  const double gap =
      server.requestsTo("/dns-query")[0]["at"].get<double>() - server.requestsTo("/resolve")[0]["at"].get<double>();
  // Less than the 220 ms hedge delay, so the failure and not the timer started the backup.
  EXPECT_LT(gap, 0.15);
}

TEST_F(DnsTxtServiceTest, ALateDiscoveryAnswersFromTheCacheInDomainOrderAndLateAnswersFillIt) {
  server.control({{"txt",
                   {{"x.example", hostsRecord({"https://x.example"})},
                    {"y1.example", hostsRecord({"https://y1.example"})},
                    {"y2.example", hostsRecord({"https://y2.example"})},
                    {"y3.example", hostsRecord({"https://y3.example"})},
                    {"y4.example", hostsRecord({"https://y4.example"})}}}});
  EXPECT_EQ(wait(service->resolveApiHosts({"x.example"})), QStringList({"https://x.example"}));
  server.control({{"resolvers", {{"/resolve", {{"delay", 1.1}}}, {"/dns-query", {{"delay", 1.1}}}}}});
  QElapsedTimer clock;
  clock.start();
  // y4, y3 and y2 answer after 1.1 s; y1 only after 2.2 s, past the limit.
  const QStringList domains{"x.example", "y1.example", "y2.example", "y3.example", "y4.example"};
  // The 2 s wait runs out, so the hosts come from the cache in the order of `domains`, with y1
  // absent.
  EXPECT_EQ(wait(service->resolveApiHosts(domains)),
            QStringList({"https://x.example", "https://y2.example", "https://y3.example", "https://y4.example"}));
  EXPECT_LT(clock.elapsed(), 2500);
  // The query for y1 runs on after the limit and ends within this pause.
  pause(1000ms);
  clock.restart();
  EXPECT_EQ(wait(service->resolveApiHosts(domains)).size(), 5);
  EXPECT_LT(clock.elapsed(), 300);
}

TEST_F(DnsTxtServiceTest, NothingFoundIsNotAskedAgainFor45sAndASuccessServesFor300s) {
  server.control({{"txt", {{"ok.example", hostsRecord({"https://ok.example"})}}}});
  EXPECT_TRUE(wait(service->resolveApiHosts({"none.example"})).isEmpty());
  EXPECT_TRUE(wait(service->resolveApiHosts({"none.example"})).isEmpty());
  EXPECT_EQ(askedNames("/resolve").size() + askedNames("/dns-query").size(), 2u);  // both resolvers, once
  // One second past the 45 s mark, so the primary is asked a second time.
  offset = 46s;
  EXPECT_TRUE(wait(service->resolveApiHosts({"none.example"})).isEmpty());
  EXPECT_EQ(askedNames("/resolve").size(), 2u);

  EXPECT_EQ(wait(service->resolveApiHosts({"ok.example"})), QStringList({"https://ok.example"}));
  server.control({{"resolvers", {{"/resolve", {{"status", 500}}}, {"/dns-query", {{"status", 500}}}}}});
  // 299 s is inside the 300 s lifetime, and both resolvers fail, so the host can only come from
  // the cache; 2 s more makes 301.
  offset += 299s;
  EXPECT_EQ(wait(service->resolveApiHosts({"ok.example"})), QStringList({"https://ok.example"}));
  // Expired entries are dropped when a discovery starts: a failing resolver
  // then leaves nothing to answer with.
  offset += 2s;
  EXPECT_TRUE(wait(service->resolveApiHosts({"ok.example"})).isEmpty());
}

TEST_F(DnsTxtServiceTest, AQueryRunningAcrossClearCacheWritesNothing) {
  server.control({{"txt", {{"a.example", hostsRecord({"https://old.example"})}}},
                  {"resolvers", {{"/resolve", {{"delay", 0.4}}}, {"/dns-query", {{"delay", 0.4}}}}}});
  auto running = service->resolveApiHosts({"a.example"});
  // Long enough for the request to be under way, yet short of its 0.4 s delay, so clearCache lands
  // in the middle.
  pause(100ms);
  service->clearCache();
  // The waiting caller still gets the old host; the next answer being the new one shows the old
  // was not cached.
  EXPECT_EQ(wait(std::move(running)), QStringList({"https://old.example"}));
  server.control({{"txt", {{"a.example", hostsRecord({"https://new.example"})}}}});
  EXPECT_EQ(wait(service->resolveApiHosts({"a.example"})), QStringList({"https://new.example"}));
}

TEST_F(DnsTxtServiceTest, MeasuredEndpointsAreOrderedAndTheHedgeFollowsThePrimarysLatency) {
  EXPECT_EQ(service->endpointOrder().front(), server.url("/resolve"));
  EXPECT_EQ(service->hedgeDelay(server.url("/resolve")), 220ms);
  // The names n0 to n3 asked below have no records and all differ, since a repeated one would be
  // answered by its 45 s failure mark and add no samples.
  server.control(
      {{"txt", {{"a.example", hostsRecord({"https://a.example"})}}}, {"resolvers", {{"/resolve", {{"status", 500}}}}}});
  // Four queries give both endpoints four samples: the failing primary falls
  // behind the backup, which answered quickly every time.
  for (int i = 0; i < 4; ++i) wait(service->resolveApiHosts({QStringLiteral("n%1.example").arg(i)}));
  EXPECT_EQ(service->endpointOrder().front(), server.url("/dns-query?ct=json"));
  EXPECT_EQ(service->hedgeDelay(server.url("/dns-query?ct=json")), 320ms);
}

}  // namespace
}  // namespace norvane::panel
