// A newcomer's first session with the real Norvane on a fresh home, in a
// network namespace of its own under Xvfb (see the ctest entry), with the
// real NorvaneCore and two tinyproxy nodes: every step without a file edit,
// each checked on the window and at the peers. Then a second start of the
// program on the same home finds what the first one left.
//
// 1. A subscription served on loopback is added from the profiles page; the
//    run starts; a request reaches node A; node B is picked and carries the
//    next one.
// 2. Global mode: the tile says DIRECT and no node sees the request; A is
//    picked in GLOBAL and carries it. Back to rule mode.
// 3. A global added rule reaches the engine at once: its /rules starts with it.
// 4. A value the engine would refuse is refused on the basic page, nothing
//    stored. (The wheel over a hub page does not scroll it yet: see the
//    disabled NewcomerE2eTest.DISABLED_TheWheelScrollsThePagesOfTheSettingsHub.)
// 5. A notice raised from a side sheet is drawn above it (window grab).
// 6. The profile's preview opens read-only and its back button leaves it.
// 7. Escape on the dashboard leaves the window shown; the user quits.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>

#include "app/controller/app_controller.h"
#include "app/providers/app_notifiers.h"
#include "app/providers/app_store.h"
#include "app/providers/config_notifiers.h"
#include "app/providers/selectors.h"
#include "tests/app_e2e/newcomer_fixture.h"

namespace norvane {
namespace {

using testing::accepts;
using testing::curlThrough;
using testing::freePort;
using testing::Peer;
using testing::readFile;
using testing::Upstream;
using testing::waitUntil;
using testing::writeFile;

class NewcomerAcceptance : public testing::NewcomerFixture {
 protected:
  // The home both starts share, given by the ctest entry.
  QString homeRoot() const override { return qEnvironmentVariable("NORVANE_NEWCOMER_HOME"); }
  void SetUp() override {
    if (homeRoot().isEmpty()) GTEST_SKIP() << "run through its ctest entry (NORVANE_NEWCOMER_HOME)";
    if (qEnvironmentVariable("NORVANE_OWN_NETNS") != QLatin1String("1"))
      GTEST_SKIP() << "the program looks up the public address at start: only in a namespace of its own";
    if (!installed("tinyproxy")) GTEST_SKIP() << "tinyproxy is needed";
    NewcomerFixture::SetUp();
  }

  // Picks the node card `name` in the dashboard's node sheet.
  void pickNode(const QString& name) {
    clickNamed(QStringLiteral("nodeSelectTile"));
    QQuickItem* card = nullptr;
    ASSERT_TRUE(waitUntil(
        [&] {
          card = nullptr;
          for (QQuickItem* label : items(QStringLiteral("proxyName")))
            if (label->property("text").toString() == name) card = label;
          while (card && card->objectName() != QLatin1String("proxyCard")) card = card->parentItem();
          return card != nullptr;
        },
        10000))
        << shownNames().toStdString();
    clickSettled(card);
    closeAll();
  }
  // The engine's controller answer to GET `path`, with the secret of the
  // written configuration.
  QByteArray controller(const QString& path) const {
    const QString config = QString::fromUtf8(readFile(dataDir() + QStringLiteral("/config.yaml")));
    const auto secret = QRegularExpression(QStringLiteral("(?m)^secret: \"?([0-9a-f]+)")).match(config);
    QProcess curl;
    curl.start(QStringLiteral("curl"),
               {QStringLiteral("-s"), QStringLiteral("-m"), QStringLiteral("5"), QStringLiteral("-H"),
                QStringLiteral("Authorization: Bearer ") + secret.captured(1),
                QStringLiteral("http://127.0.0.1:9090") + path});
    curl.waitForFinished(8000);
    return curl.readAllStandardOutput();
  }
};

TEST_F(NewcomerAcceptance, DISABLED_FirstSession) {
  Peer origin;
  ASSERT_TRUE(origin.start(QStringLiteral("python3"), {QStringLiteral(NORVANE_LOOPBACK_PEER), QStringLiteral("0")}));
  const int originPort = origin.firstLineNumber();
  ASSERT_GT(originPort, 0);
  const QString url = QStringLiteral("http://127.0.0.1:%1/generate_204").arg(originPort);
  Upstream a, b;
  ASSERT_TRUE(a.start(homeRoot(), QStringLiteral("A")) && b.start(homeRoot(), QStringLiteral("B")));
  const QString served = homeRoot() + QStringLiteral("/served");
  ASSERT_TRUE(writeFile(served + QStringLiteral("/sub.yaml"),
                        QStringLiteral("dns:\n  enable: true\n  nameserver: [127.0.0.1]\n"
                                       "proxies:\n  - {name: A, type: http, server: 127.0.0.1, port: %1}\n"
                                       "  - {name: B, type: http, server: 127.0.0.1, port: %2}\n"
                                       "proxy-groups:\n  - {name: Sel, type: select, proxies: [A, B, DIRECT]}\n"
                                       "rules:\n  - MATCH,Sel\n")
                            .arg(a.port())
                            .arg(b.port())
                            .toUtf8()));
  Peer server;
  ASSERT_TRUE(server.start(QStringLiteral("python3"), {QStringLiteral(NORVANE_E2E_TESTDATA "/served.py"), served}));
  const int servedPort = server.firstLineNumber();
  ASSERT_GT(servedPort, 0);
  // A fresh home's settings but for what would touch the machine (the
  // desktop's proxy and DNS) and the engine's controller, open so that the
  // test can read the engine's rules.
  writeSettings([](Config& config) { config.patchTravineConfig.externalController = ExternalControllerStatus::open; });
  startApp();
  window()->resize(1100, 720);

  // 1. The subscription, from the profiles page; the run; a node switch.
  addSubscriptionFromUrl(QStringLiteral("http://127.0.0.1:%1/sub.yaml").arg(servedPort));
  ASSERT_TRUE(waitUntil([&] { return items(QStringLiteral("profileItem")).size() == 1; }, 20000))
      << "told: " << allTold().toStdString() << " shown: " << shownNames().toStdString();
  clickSettled(items(QStringLiteral("profileItem")).first());
  ASSERT_TRUE(waitUntil([&] { return appContainer().read(currentProfileIdProvider()).has_value(); }, 5000));
  showPage(QStringLiteral("railEntry_dashboard"), PageLabel::dashboard);
  clickNamed(QStringLiteral("startTapArea"));
  const quint16 mixed = static_cast<quint16>(appContainer().read(patchTravineConfigProvider()).mixedPort);
  ASSERT_TRUE(waitUntil([&] { return appContainer().read(isStartProvider()) && accepts(mixed); }, 30000))
      << allTold().toStdString();
  EXPECT_TRUE(waitForText(QStringLiteral("selectionLine"), QStringLiteral("A")));
  EXPECT_EQ(curlThrough(mixed, url), 204);
  EXPECT_GE(a.carried(originPort), 1) << "the first node carried the request";
  pickNode(QStringLiteral("B"));
  EXPECT_TRUE(waitForText(QStringLiteral("selectionLine"), QStringLiteral("B")));
  EXPECT_TRUE(waitUntil([&] { return curlThrough(mixed, url) == 204 && b.carried(originPort) >= 1; }, 10000));

  // 2. Global mode, then a pick in GLOBAL; back to rule mode.
  clickSettled(items(QStringLiteral("tabSegment")).value(1));
  EXPECT_TRUE(waitForText(QStringLiteral("selectionLine"), QStringLiteral("DIRECT")))
      << textOf(QStringLiteral("selectionLine")).toStdString();
  EXPECT_TRUE(waitUntil(
      [&] {
        const int before = a.carried(originPort) + b.carried(originPort);
        return curlThrough(mixed, url) == 204 && a.carried(originPort) + b.carried(originPort) == before;
      },
      10000))
      << "DIRECT, as the tile says";
  const int aBefore = a.carried(originPort);
  pickNode(QStringLiteral("A"));
  EXPECT_TRUE(waitForText(QStringLiteral("selectionLine"), QStringLiteral("A")));
  EXPECT_TRUE(waitUntil([&] { return curlThrough(mixed, url) == 204 && a.carried(originPort) > aBefore; }, 10000))
      << "the pick in GLOBAL carries the traffic";
  clickSettled(items(QStringLiteral("tabSegment")).value(0));
  EXPECT_TRUE(waitUntil([&] { return appContainer().read(patchTravineConfigProvider()).mode == Mode::rule; }, 5000));

  // 3. A global added rule: the engine's rules start with it.
  openHub();
  clickRow(QStringLiteral("advancedConfigItem"));
  ASSERT_TRUE(waitForItem(QStringLiteral("advancedConfigView"))) << shownNames().toStdString();
  clickRow(QStringLiteral("addedRulesItem"));
  ASSERT_TRUE(waitForItem(QStringLiteral("addedRulesView"))) << shownNames().toStdString();
  clickNamed(QStringLiteral("rulesAddOrSelectAllButton"));
  ASSERT_TRUE(waitForText(QStringLiteral("ruleTypeButton"), QStringLiteral("DOMAIN")));
  clickNamed(QStringLiteral("ruleTypeButton"));
  pickOption(QStringLiteral("IP-CIDR"));
  ASSERT_TRUE(waitForText(QStringLiteral("ruleTypeButton"), QStringLiteral("IP-CIDR")));
  typeInto(QStringLiteral("ruleContentField"), QStringLiteral("127.0.0.9/32"));
  typeInto(QStringLiteral("ruleTargetField"), QStringLiteral("DIRECT"));
  clickNamed(QStringLiteral("ruleConfirmButton"));
  ASSERT_TRUE(waitUntil([&] { return appContainer().read(rulesProvider()).size() == 1; }, 8000))
      << "told: " << allTold().toStdString();
  EXPECT_TRUE(waitUntil(
      [&] {
        const QJsonArray rules = QJsonDocument::fromJson(controller(QStringLiteral("/rules")))
                                     .object()
                                     .value(QStringLiteral("rules"))
                                     .toArray();
        return !rules.isEmpty() &&
               rules.first().toObject().value(QStringLiteral("payload")).toString() == QLatin1String("127.0.0.9/32");
      },
      10000))
      << controller(QStringLiteral("/rules")).left(300).toStdString();
  closeAll();

  // 4. The basic page: a keep-alive interval the engine would refuse.
  openHub();
  clickRow(QStringLiteral("configItem"));
  ASSERT_TRUE(waitForItem(QStringLiteral("configView"))) << shownNames().toStdString();
  clickRow(QStringLiteral("keepAliveIntervalItem"));
  typeInto(QStringLiteral("inputField"), QStringLiteral("-5"));
  clickNamed(QStringLiteral("submitButton"));
  EXPECT_EQ(errorUnder(QStringLiteral("inputField")), QStringLiteral("Interval must be between 0 and 32767"));
  EXPECT_EQ(appContainer().read(patchTravineConfigProvider()).keepAliveInterval, 30);
  closeAll();

  // 5. A notice raised from a side sheet, found on the window's picture.
  openHub();
  clickRow(QStringLiteral("aboutItem"));
  QQuickItem* pill = waitForItem(QStringLiteral("versionPill"));
  ASSERT_TRUE(pill && settled(pill));
  for (int i = 0; i < 5; ++i) click(pill);
  EXPECT_TRUE(noticeOnScreen(QStringLiteral("Developer mode is enabled."))) << shownNames().toStdString();
  closeAll();

  // 6. The preview, read-only, left by its back button.
  showPage(QStringLiteral("railEntry_profiles"), PageLabel::profiles);
  clickNamed(QStringLiteral("profileMenuButton"));
  clickEntry(QStringLiteral("Preview"));
  ASSERT_TRUE(
      waitUntil([&] { return textsOf(QStringLiteral("editorLine")).contains(QStringLiteral("mixed-port:")); }, 10000))
      << shownNames().toStdString();
  EXPECT_TRUE(items(QStringLiteral("editorSaveButton")).isEmpty());
  clickNamed(QStringLiteral("editorBackButton"));
  EXPECT_TRUE(waitUntil([&] { return items(QStringLiteral("editorPage")).isEmpty(); }, 5000));

  // 7. Escape on the dashboard: the window stays. Then the user quits.
  showPage(QStringLiteral("railEntry_dashboard"), PageLabel::dashboard);
  QTest::keyClick(window(), Qt::Key_Escape);
  EXPECT_FALSE(waitUntil([&] { return !window()->isVisible(); }, 1500)) << "Escape hid the window";
  quitThroughExit();
}

// The second start on the same home: the subscription is there and current,
// the added rule and the rule mode kept; a run starts on the stored port.
TEST_F(NewcomerAcceptance, DISABLED_SecondStart) {
  startApp();
  window()->resize(1100, 720);
  ASSERT_EQ(appContainer().read(profilesProvider()).size(), 1u);
  EXPECT_TRUE(appContainer().read(currentProfileIdProvider()).has_value());
  EXPECT_EQ(appContainer().read(rulesProvider()).size(), 1u);
  showPage(QStringLiteral("railEntry_profiles"), PageLabel::profiles);
  ASSERT_TRUE(waitUntil([&] { return items(QStringLiteral("profileItem")).size() == 1; }, 10000));
  EXPECT_TRUE(items(QStringLiteral("profileItem")).first()->property("isSelected").toBool());
  quitThroughExit();
}

}  // namespace
}  // namespace norvane
