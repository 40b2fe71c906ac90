// The user's path through the real window of Norvane, started as the program
// starts it, in this process: add a subscription by its URL on the profiles
// page, choose node B on the proxies page, start on the dashboard, see a
// request through the mixed port carried by B (not A), the traffic figure
// move, stop, and quit through the controller's exit. The peers are real
// (tinyproxy, python3's HTTP server, curl) on loopback; the data and
// settings folders are temporary.
#include <gtest/gtest.h>

#include <QApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <memory>

#include "app/controller/app_controller.h"
#include "app/models/config.h"
#include "app/models/preferences.h"
#include "app/providers/app_notifiers.h"
#include "app/providers/app_store.h"
#include "app/providers/config_notifiers.h"
#include "app/providers/container.h"
#include "app/providers/selectors.h"
#include "app/testing/loopback_peers.h"
#include "tests/app_e2e/app_fixture.h"

namespace norvane {
namespace {

using testing::accepts;
using testing::AppFixture;
using testing::curlThrough;
using testing::freePort;
using testing::Peer;
using testing::Upstream;
using testing::waitUntil;

class UiJourneyTest : public AppFixture {
 protected:
  std::vector<const char*> needs() const override { return {"tinyproxy", "curl", "python3"}; }
};

TEST_F(UiJourneyTest, AddSubscriptionChooseNodeStartAndTheTrafficGoesThroughIt) {
  // The peers: two upstream proxies, an origin, and the subscription server.
  QTemporaryDir peers;
  ASSERT_TRUE(peers.isValid());
  Upstream a, b;
  ASSERT_TRUE(a.start(peers.path(), QStringLiteral("a")));
  ASSERT_TRUE(b.start(peers.path(), QStringLiteral("b")));
  Peer origin;
  ASSERT_TRUE(origin.start(QStringLiteral("python3"), {QStringLiteral(NORVANE_LOOPBACK_PEER), QStringLiteral("0")}));
  const int originPort = origin.firstLineNumber();
  ASSERT_GT(originPort, 0);
  const QString originUrl = QStringLiteral("http://127.0.0.1:%1/generate_204").arg(originPort);

  // The profile brings its own DNS section, so the engine needs no geodata.
  const QString served = peers.path() + QStringLiteral("/served");
  QDir().mkpath(served);
  {
    QFile sub(served + QStringLiteral("/sub.yaml"));
    ASSERT_TRUE(sub.open(QIODevice::WriteOnly));
    sub.write(QStringLiteral("dns:\n  enable: true\n  nameserver: [127.0.0.1]\n"
                             "proxies:\n"
                             "  - {name: A, type: http, server: 127.0.0.1, port: %1}\n"
                             "  - {name: B, type: http, server: 127.0.0.1, port: %2}\n"
                             "proxy-groups:\n  - {name: Sel, type: select, proxies: [A, B]}\n"
                             "rules:\n  - MATCH,Sel\n")
                  .arg(a.port())
                  .arg(b.port())
                  .toUtf8());
  }
  const quint16 subscriptionPort = freePort();
  Peer subscriptions;
  ASSERT_TRUE(subscriptions.start(
      QStringLiteral("python3"),
      {QStringLiteral("-m"), QStringLiteral("http.server"), QStringLiteral("--bind"), QStringLiteral("127.0.0.1"),
       QStringLiteral("--directory"), served, QString::number(subscriptionPort)}));
  ASSERT_TRUE(waitUntil([&] { return accepts(subscriptionPort); }, 10000));
  const QString subscriptionUrl = QStringLiteral("http://127.0.0.1:%1/sub.yaml").arg(subscriptionPort);

  // The settings the user had chosen before: a free mixed port and the test
  // URL on the origin.
  const quint16 mixed = freePort();
  writeSettings([&](Config& config) {
    config.appSetting.testUrl = originUrl.toStdString();
    config.patchTravineConfig.mixedPort = mixed;
  });

  startApp();
  ProviderContainer& state = appContainer();
  ASSERT_TRUE(waitUntil([&] { return state.read(coreStatusProvider()) == CoreStatus::connected; }, 20000))
      << "the core is linked";

  // Profiles page: add from URL.
  addSubscriptionFromUrl(subscriptionUrl);
  ASSERT_TRUE(waitUntil(
      [&] {
        return state.read(profilesProvider()).size() == 1 && state.read(currentProfileIdProvider()).has_value() &&
               !state.read(groupsProvider()).empty();
      },
      20000))
      << "the subscription is added, made current and its groups shown";

  // The add operation closes the add sheet. Should it stay open, the person
  // closes it by clicking beside it, and the journey goes on.
  EXPECT_TRUE(waitUntil([&] { return !popupOpen(); }, 3000)) << "the add sheet closes once the profile is added";
  if (popupOpen()) {
    QTest::mouseClick(window(), Qt::LeftButton, {}, QPoint(200, window()->height() - 40));
    ASSERT_TRUE(waitUntil([&] { return !popupOpen(); }, 3000));
  }

  // Proxies page: node B of group Sel.
  clickNamed(QStringLiteral("railEntry_proxies"));
  ASSERT_TRUE(waitUntil([&] { return state.read(currentPageLabelProvider()) == PageLabel::proxies; }, 5000))
      << "the proxies page is chosen";
  QQuickItem* nodeB = waitForText(QStringLiteral("proxyName"), QStringLiteral("B"));
  ASSERT_TRUE(nodeB) << "node B on the proxies page; shown: " << shownNames().toStdString();
  QTest::qWait(400);
  click(nodeB);
  ASSERT_TRUE(waitUntil(
      [&] {
        const auto& profiles = state.read(profilesProvider());
        if (profiles.empty()) return false;
        const auto chosen = profiles.front().selectedMap.find("Sel");
        return chosen != profiles.front().selectedMap.end() && chosen->second == "B";
      },
      5000))
      << "the choice is recorded";

  // Dashboard: start.
  clickNamed(QStringLiteral("railEntry_dashboard"));
  clickNamed(QStringLiteral("startTapArea"));
  ASSERT_TRUE(waitUntil([&] { return state.read(isStartProvider()) && accepts(mixed); }, 15000))
      << "the run starts on the mixed port";

  EXPECT_EQ(curlThrough(mixed, originUrl), 204);
  EXPECT_EQ(b.carried(originPort), 1) << "B carried the request";
  EXPECT_EQ(a.carried(originPort), 0) << "A did not";

  // The run's traffic figure on the dashboard moves.
  const QRegularExpression nonZero(QStringLiteral("[1-9]"));
  EXPECT_TRUE(waitUntil(
      [&] {
        for (const QString& rate : {QStringLiteral("downRate"), QStringLiteral("upRate")}) {
          for (QQuickItem* text : items(rate))
            if (text->property("text").toString().contains(nonZero)) return true;
        }
        return false;
      },
      5000))
      << "the dashboard shows the traffic";

  // Stop.
  clickNamed(QStringLiteral("startTapArea"));
  EXPECT_TRUE(waitUntil([&] { return !state.read(isStartProvider()) && !accepts(mixed); }, 10000))
      << "the run stops and the mixed port closes";

  // Quit through the controller's exit: the sequence ends the loop with 0.
  quitThroughExit();
}

}  // namespace
}  // namespace norvane
