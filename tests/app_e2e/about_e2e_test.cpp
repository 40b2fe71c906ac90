// The about page in the Norvane program signed in to the test panel: the
// diagnostic export saved through the save dialog as a zip whose entries
// (read back with unzip) hold none of the session's secrets: the panel
// token and auth data, the subscription link's token, the engine
// controller's secret, a profile's proxy password; the version's five taps
// into developer mode; the user's update check without an address.
#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QRegularExpression>

#include "app/applog/diagnostic_log.h"
#include "tests/app_e2e/panel_app_fixture.h"

namespace norvane::testing {
namespace {

constexpr char kProxyPassword[] = "prof-pass-4711";

class AboutE2e : public AuthE2e {
 protected:
  void SetUp() override {
    AuthE2e::SetUp();
    if (IsSkipped()) return;
    server.control({{"panel",
                     {{"profile", std::string("dns:\n  enable: true\n  nameserver: [127.0.0.1]\nmode: rule\n"
                                              "proxies:\n  - {name: node-a, type: ss, server: 127.0.0.1, port: 1, "
                                              "cipher: chacha20-ietf-poly1305, password: ") +
                                      kProxyPassword +
                                      "}\nproxy-groups:\n  - {name: Proxy, type: select, proxies: [node-a]}\n"
                                      "rules:\n  - MATCH,DIRECT\n"}}}});
  }
  void openAbout() {
    clickNamed(QStringLiteral("settingsButton"));
    ASSERT_TRUE(waitForItem(QStringLiteral("toolsView"))) << allTold().toStdString();
    QQuickItem* row = waitForItem(QStringLiteral("aboutItem"));
    ASSERT_TRUE(row);
    for (QQuickItem* up = row->parentItem(); up; up = up->parentItem()) {
      if (!up->inherits("QQuickFlickable")) continue;
      up->setProperty("contentY", std::max<qreal>(0, up->property("contentHeight").toReal() - up->height()));
      break;
    }
    clickNamed(QStringLiteral("aboutItem"));
    ASSERT_TRUE(waitForItem(QStringLiteral("aboutView"))) << shownNames().toStdString();
  }
  QString controllerSecret() const {
    const QString config = QString::fromUtf8(readFile(dataDir() + QStringLiteral("/config.yaml")));
    const auto match = QRegularExpression(QStringLiteral("(?m)^secret: \"?([0-9a-f]+)")).match(config);
    return match.hasMatch() ? match.captured(1) : QString();
  }
  static QByteArray unzip(const QStringList& arguments) {
    QProcess unzip;
    unzip.start(QStringLiteral("unzip"), arguments);
    unzip.waitForFinished(10000);
    return unzip.readAllStandardOutput();
  }
};

TEST_F(AboutE2e, DiagnosticExportCarriesNoSecret) {
  if (QStandardPaths::findExecutable(QStringLiteral("unzip")).isEmpty()) GTEST_SKIP() << "unzip is needed";
  start();
  waitForLoginReady();
  signIn(QStringLiteral("user@example.com"), QStringLiteral("secret-pass"));
  ASSERT_TRUE(waitUntil([&] { return shellShown(); }, 15000)) << allTold().toStdString();
  QString secret;
  ASSERT_TRUE(waitUntil(
      [&] {
        secret = controllerSecret();
        return !secret.isEmpty();
      },
      20000))
      << "the engine's configuration was written";
  const QString subscription =
      QStringLiteral("http://127.0.0.1:%1/api/v1/client/subscribe?token=sub-token-1").arg(QUrl(server.url("/")).port());
  // The earlier run's log and this run's lines hold the secrets as an
  // unguarded program might have written them.
  ASSERT_TRUE(
      writeFile(dataDir() + QStringLiteral("/logs/app.1.log"),
                QStringLiteral("[2026-01-01 10:00:00] [info] [APP] fetched %1 for the profile\n"
                               "[2026-01-01 10:00:01] [info] [APP] link %2 kept\n"
                               "[2026-01-01 10:00:02] [info] [APP] session Bearer auth-token-1 renewed\n"
                               "[2026-01-01 10:00:03] [debug] [CORE] hub call x-access-token: Bearer %3\n"
                               "[2026-01-01 10:00:04] [debug] [CORE] node {\"name\":\"node-a\",\"password\":\"%4\"}\n"
                               "[2026-01-01 10:00:05] [debug] [CORE] dial ss://127.0.0.1:1?password=%4&udp=1\n")
                    .arg(subscription, QString::fromLatin1(QUrl::toPercentEncoding(subscription)), secret,
                         QLatin1String(kProxyPassword))
                    .toUtf8()));
  CommonPrint::instance().log(QStringLiteral("panel user sub-token-1 with Authorization: Bearer auth-token-1"));

  openAbout();
  const QString saved = dataDir() + QStringLiteral("/export/diagnostic.zip");
  QDir().mkpath(dataDir() + QStringLiteral("/export"));
  // The save dialog is answered like a person picking a place.
  QString suggested;
  QTimer answer;
  QObject::connect(&answer, &QTimer::timeout, [&] {
    auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    auto* name = dialog ? dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit")) : nullptr;
    if (!name || !dialog->isVisible()) return;
    suggested = dialog->selectedFiles().value(0);
    // The whole path typed into the name box, as a person may.
    name->setText(saved);
    QMetaObject::invokeMethod(dialog, "accept");
  });
  answer.start(200);
  clickNamed(QStringLiteral("exportDiagnosticLogsItem"));
  ASSERT_TRUE(waitUntil([&] { return QFile::exists(saved); }, 20000))
      << allTold().toStdString() << "; the dialog suggested " << suggested.toStdString();
  answer.stop();
  EXPECT_TRUE(waitTold(QStringLiteral("Export Success"))) << allTold().toStdString();
  EXPECT_TRUE(QRegularExpression(QStringLiteral("Norvane_diagnostic_\\d{4}-\\d\\d-\\d\\dT\\d\\d-\\d\\d-\\d\\d\\.zip$"))
                  .match(suggested)
                  .hasMatch())
      << suggested.toStdString();

  const QByteArray listing = unzip({QStringLiteral("-l"), saved});
  for (const char* entry : {"logs/app.1.log", "current_session.log", "README.txt"})
    EXPECT_TRUE(listing.contains(entry)) << entry << "\n" << listing.toStdString();
  const QByteArray contents = unzip({QStringLiteral("-p"), saved});
  ASSERT_TRUE(contents.contains("renewed") && contents.contains("panel user")) << contents.toStdString();
  for (const QString& secretText :
       {QStringLiteral("auth-token-1"), QStringLiteral("sub-token-1"), secret, QString::fromLatin1(kProxyPassword)})
    EXPECT_FALSE(contents.contains(secretText.toUtf8())) << secretText.toStdString() << "\n" << contents.toStdString();
  EXPECT_FALSE(contents.contains("127.0.0.1%3A")) << "the link's encoded form";
}

// Four quick taps, a pause, one tap: nothing; five quick taps: developer
// mode, told each time. The update check without an address says the app is
// current.
TEST_F(AboutE2e, VersionTapsAndUpdateCheck) {
  start();
  waitForLoginReady();
  signIn(QStringLiteral("user@example.com"), QStringLiteral("secret-pass"));
  ASSERT_TRUE(waitUntil([&] { return shellShown(); }, 15000)) << allTold().toStdString();
  openAbout();
  EXPECT_EQ(textOf(QStringLiteral("versionText")), QStringLiteral("v") + QCoreApplication::applicationVersion());
  const auto tap = [&](int times) {
    for (int i = 0; i < times; ++i) {
      click(waitForItem(QStringLiteral("versionPill")));
      QTest::qWait(150);
    }
  };
  tap(4);
  QTest::qWait(1300);
  tap(1);
  QTest::qWait(300);
  EXPECT_FALSE(appContainer().read(appSettingProvider()).developerMode);
  tap(5);
  EXPECT_TRUE(waitUntil([&] { return appContainer().read(appSettingProvider()).developerMode; }, 2000));
  EXPECT_TRUE(waitTold(QStringLiteral("Developer mode is enabled.")));
  notices_.clear();
  QTest::qWait(1200);
  tap(5);
  EXPECT_TRUE(waitTold(QStringLiteral("Developer mode is enabled."))) << "again while on";

  clickNamed(QStringLiteral("checkUpdateItem"));
  EXPECT_TRUE(waitTold(QStringLiteral("The current application is already the latest version")))
      << allTold().toStdString();
}

}  // namespace
}  // namespace norvane::testing
