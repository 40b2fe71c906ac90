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
#include "host/host.h"
#include "tests/host/program_test_main.h"

namespace norvane {
namespace {

using testing::accepts;
using testing::curlThrough;
using testing::freePort;
using testing::Peer;
using testing::Upstream;
using testing::waitUntil;

class UiJourneyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"tinyproxy", "curl", "python3"}) {
      if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty()) GTEST_SKIP() << tool << " is needed";
    }
    if (!QFile::exists(QCoreApplication::applicationDirPath() + QStringLiteral("/NorvaneCore")))
      GTEST_SKIP() << "NorvaneCore is not built beside this test";
    ASSERT_TRUE(home_.isValid());
    // Everything the app keeps goes below the temporary home.
    for (const auto& [name, sub] : {std::pair{"HOME", ""},
                                    {"XDG_DATA_HOME", "/data"},
                                    {"XDG_CONFIG_HOME", "/config"},
                                    {"XDG_CACHE_HOME", "/cache"},
                                    {"XDG_RUNTIME_DIR", "/runtime"}}) {
      const QString path = home_.path() + QLatin1String(sub);
      QDir().mkpath(path);
      QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
      qputenv(name, path.toUtf8());
    }
  }

  // The window's visible items named `name`, in the item tree's order
  // (popups and sheets included: they live under the window's overlay).
  QList<QQuickItem*> items(const QString& name) const {
    QList<QQuickItem*> found;
    collect(window()->contentItem(), name, &found);
    return found;
  }
  static void collect(QQuickItem* item, const QString& name, QList<QQuickItem*>* found) {
    for (QQuickItem* child : item->childItems()) {
      if (!child->isVisible()) continue;
      if (child->objectName() == name) found->append(child);
      collect(child, name, found);
    }
  }
  // A popup, sheet or dialog is open over the window.
  bool popupOpen() const {
    for (QQuickItem* child : window()->contentItem()->childItems()) {
      if (child->isVisible() && QLatin1String(child->metaObject()->className()) == QLatin1String("QQuickOverlay"))
        return true;
    }
    return false;
  }

  // The named items on screen, for a failure's message.
  QString shownNames() const {
    QStringList names;
    listNames(window()->contentItem(), &names);
    return names.join(QLatin1Char(' '));
  }
  static void listNames(QQuickItem* item, QStringList* names) {
    for (QQuickItem* child : item->childItems()) {
      if (!child->isVisible()) continue;
      if (!child->objectName().isEmpty()) *names << child->objectName();
      listNames(child, names);
    }
  }
  QQuickItem* waitForItem(const QString& name, int limitMs = 10000) const {
    QQuickItem* item = nullptr;
    waitUntil(
        [&] {
          const QList<QQuickItem*> all = items(name);
          item = all.isEmpty() ? nullptr : all.first();
          return item != nullptr;
        },
        limitMs);
    return item;
  }
  // A person's click in the middle of the item.
  void click(QQuickItem* item) const {
    ASSERT_TRUE(item);
    const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QTest::mouseClick(window(), Qt::LeftButton, {}, centre.toPoint());
  }
  void clickNamed(const QString& name) const {
    QQuickItem* item = waitForItem(name);
    ASSERT_TRUE(item) << "no " << name.toStdString() << " on screen; shown: " << shownNames().toStdString();
    QTest::qWait(400);  // the page or sheet that holds it has settled
    click(item);
  }
  QQuickWindow* window() const { return &host_->window(); }

  QTemporaryDir home_;
  std::unique_ptr<Host> host_;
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

  // The settings the user had chosen before: a free mixed port, the profiles
  // and proxies pages on, and nothing that changes the machine's own proxy
  // or DNS settings.
  const quint16 mixed = freePort();
  {
    const QString dataDir = QString::fromUtf8(qgetenv("XDG_DATA_HOME")) + QStringLiteral("/Norvane");
    QDir().mkpath(dataDir);
    Preferences preferences(dataDir + QStringLiteral("/shared_preferences.json"));
    Config config;
    config.appSetting.openProfiles = true;
    config.appSetting.openProxies = true;
    config.appSetting.disclaimerAccepted = true;
    config.appSetting.minimizeOnExit = false;
    config.appSetting.isAnimateToPage = false;
    config.appSetting.testUrl = originUrl.toStdString();
    config.networkProps.systemProxy = false;
    config.networkProps.autoSetSystemDns = false;
    config.patchTravineConfig.mixedPort = mixed;
    ASSERT_TRUE(preferences.saveConfig(config));
    ASSERT_TRUE(preferences.flush());
  }

  // The program's start: the host, then the UI library's entry point.
  host_ = std::make_unique<Host>(*qGuiApp, Host::platformLoginItem());
  ASSERT_TRUE(host_->isReady());
  host_->start();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window(), 10000)) << "the window is shown";
  ProviderContainer& state = appContainer();
  ASSERT_TRUE(waitUntil([&] { return state.read(coreStatusProvider()) == CoreStatus::connected; }, 20000))
      << "the core is linked";

  // Profiles page: add from URL.
  clickNamed(QStringLiteral("railEntry_profiles"));
  clickNamed(QStringLiteral("addProfileButton"));
  clickNamed(QStringLiteral("addFromUrl"));
  QQuickItem* field = waitForItem(QStringLiteral("inputField"));
  ASSERT_TRUE(field) << "the URL dialog";
  QTest::qWait(400);
  const QList<QQuickItem*> inputs = items(QStringLiteral("input"));
  ASSERT_FALSE(inputs.isEmpty());
  click(inputs.last());
  for (const QChar c : subscriptionUrl) QTest::keyClick(window(), c.toLatin1());
  clickNamed(QStringLiteral("submitButton"));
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
  QQuickItem* nodeB = nullptr;
  ASSERT_TRUE(waitUntil(
      [&] {
        for (QQuickItem* name : items(QStringLiteral("proxyName")))
          if (name->property("text").toString() == QLatin1String("B")) nodeB = name;
        return nodeB != nullptr;
      },
      10000))
      << "node B on the proxies page; shown: " << shownNames().toStdString();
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
  QTimer::singleShot(0, qGuiApp, [] { AppController::instance()->handleExit(); });
  QTimer::singleShot(8000, qGuiApp, [] { QCoreApplication::exit(99); });
  EXPECT_EQ(QCoreApplication::exec(), 0) << "the exit sequence finished";
}

}  // namespace
}  // namespace norvane

int main(int argc, char** argv) { return norvane::testing::runProgramTests(argc, argv); }
