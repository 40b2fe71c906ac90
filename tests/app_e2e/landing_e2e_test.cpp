// A landing proxy added on its screen in the real Norvane, with the real
// NorvaneCore and real peers on loopback: the subscription's node is an
// ss-server, the landing proxy a microsocks with a login, the target a web
// server. A request through the mixed port goes node, then landing proxy,
// then the web server (each seen in its own log); the password sits in the
// Secret Service (gnome-keyring on a private bus), never in the JSON file.
#include <QDirIterator>
#include <QProcess>
#include <QRegularExpression>

#include "app/controller/app_controller.h"
#include "app/panel/landing_proxy_service.h"
#include "app/panel/secret_store.h"
#include "app/providers/app_notifiers.h"
#include "app/providers/app_store.h"
#include "app/providers/selectors.h"
#include "tests/app_e2e/app_fixture.h"

namespace norvane {
namespace {

using testing::accepts;
using testing::AppFixture;
using testing::curlThrough;
using testing::freePort;
using testing::LoggedPeer;
using testing::readFile;
using testing::waitUntil;
using testing::writeFile;

class LandingE2eTest : public AppFixture {
 protected:
  std::vector<const char*> needs() const override { return {"curl", "python3", "microsocks", "ss-server"}; }
  // The session this suite runs in; empty when it is the right one.
  virtual QString wrongSession() const {
    if (qEnvironmentVariable("NORVANE_KEYRING_SESSION") != "1")
      return QStringLiteral("needs a Secret Service on a private session bus: run through with_keyring.sh");
    return {};
  }

  void SetUp() override {
    if (const QString why = wrongSession(); !why.isEmpty()) GTEST_SKIP() << why.toStdString();
    AppFixture::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(peers_.isValid());
    webPort_ = freePort();
    ASSERT_TRUE(writeFile(peers_.filePath("web/hello.txt"), "hello through the landing proxy\n"));
    ASSERT_TRUE(web_.start(
        QStringLiteral("python3"),
        {QStringLiteral("-m"), QStringLiteral("http.server"), QString::number(webPort_), QStringLiteral("--bind"),
         QStringLiteral("127.0.0.1"), QStringLiteral("--directory"), peers_.filePath("web")},
        peers_.filePath("web.log"), webPort_));
    nodePort_ = freePort();
    ASSERT_TRUE(node_.startShadowsocks(nodePort_, peers_.filePath("node.log")));
    landingPort_ = freePort();
    ASSERT_TRUE(landing_.start(
        QStringLiteral("microsocks"),
        {QStringLiteral("-i"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"), QString::number(landingPort_),
         QStringLiteral("-u"), QStringLiteral("lander"), QStringLiteral("-P"), QString::fromLatin1(kLandingPassword)},
        peers_.filePath("landing.log"), landingPort_));
    mixed_ = freePort();
  }

  static constexpr const char* kLandingPassword = "landing secret 7";

  // Types into the editor's field `name` as a person does.
  void typeInto(const QString& name, const QString& text) {
    QQuickItem* field = waitForItem(name);
    ASSERT_TRUE(field) << name.toStdString() << "; shown: " << shownNames().toStdString();
    QQuickItem* input = nullptr;
    for (QQuickItem* item : items(QStringLiteral("input")))
      if (field->isAncestorOf(item)) input = item;
    ASSERT_TRUE(input);
    click(input);
    QTest::keyClick(window(), Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(window(), Qt::Key_Backspace);
    for (const QChar c : text) QTest::keyClick(window(), c.toLatin1());
  }

  // The dashboard's menu, then its landing-proxy card.
  void openLandingList() {
    for (int tries = 0; tries < 3 && items(QStringLiteral("landingProxyCard")).isEmpty(); ++tries) {
      clickNamed(QStringLiteral("menuAction"));
      waitForItem(QStringLiteral("landingProxyCard"), 3000);
    }
    clickNamed(QStringLiteral("landingProxyCard"));
    ASSERT_TRUE(waitForItem(QStringLiteral("landingProxyView")));
  }

  void closeSheets() {
    for (int i = 0; i < 3 && popupOpen(); ++i) {
      QTest::keyClick(window(), Qt::Key_Escape);
      waitUntil([&] { return !popupOpen(); }, 1500);
    }
    ASSERT_FALSE(popupOpen());
  }

  QString webUrl() const { return QStringLiteral("http://127.0.0.1:%1/hello.txt").arg(webPort_); }

  // The dashboard's menu, its landing-proxy card, the list's Add button,
  // the editor filled in and saved, the item enabled.
  void addAndEnableTheLandingProxy() {
    openLandingList();
    ASSERT_TRUE(waitForItem(QStringLiteral("landingEmpty"))) << shownNames().toStdString();
    clickNamed(QStringLiteral("landingAddButton"));
    ASSERT_TRUE(waitForItem(QStringLiteral("landingProxyEditor")));
    QTest::qWait(400);
    typeInto(QStringLiteral("landingNameField"), QStringLiteral("Home exit"));
    typeInto(QStringLiteral("landingHostField"), QStringLiteral("127.0.0.1"));
    typeInto(QStringLiteral("landingPortField"), QString::number(landingPort_));
    typeInto(QStringLiteral("landingUsernameField"), QStringLiteral("lander"));
    typeInto(QStringLiteral("landingPasswordField"), QString::fromLatin1(kLandingPassword));
    clickNamed(QStringLiteral("landingSaveButton"));
    ASSERT_TRUE(waitForText(QStringLiteral("landingName"), QStringLiteral("Home exit")))
        << "the list shows the new item; shown: " << shownNames().toStdString()
        << "; told: " << allTold().toStdString();
    clickNamed(QStringLiteral("landingEnableButton"));
    ASSERT_TRUE(waitForItem(QStringLiteral("landingDisableButton")));
  }

  // The configuration goes through the landing proxy, the run starts from
  // the dashboard, and a request goes node, landing proxy, web server.
  void browseThroughNodeThenLandingProxy() {
    // The change re-applies the profile by itself (600 ms after it).
    const QString configPath = dataDir() + QStringLiteral("/config.yaml");
    EXPECT_TRUE(waitUntil([&] { return readFile(configPath).contains("__vt_landing_base__Node"); }, 10000))
        << readFile(configPath).constData();
    // The list and the drawer closed, the run started from the dashboard.
    closeSheets();
    clickNamed(QStringLiteral("startTapArea"));
    ASSERT_TRUE(waitUntil([&] { return appContainer().read(isStartProvider()) && accepts(mixed_); }, 20000))
        << "told: " << allTold().toStdString();

    ASSERT_EQ(curlThrough(mixed_, webUrl()), 200)
        << "node: " << node_.log().toStdString() << "\nlanding: " << landing_.log().toStdString();
    // ss-server connected to microsocks, microsocks to the web server, which served the file.
    EXPECT_TRUE(waitUntil([&] { return node_.log().contains(QStringLiteral("127.0.0.1:%1").arg(landingPort_)); }))
        << node_.log().toStdString();
    EXPECT_TRUE(waitUntil([&] { return landing_.log().contains(QStringLiteral("127.0.0.1:%1").arg(webPort_)); }))
        << landing_.log().toStdString();
    EXPECT_TRUE(web_.log().contains("GET /hello.txt")) << web_.log().toStdString();
  }

  QTemporaryDir peers_;
  LoggedPeer web_;
  LoggedPeer node_;
  LoggedPeer landing_;
  quint16 webPort_ = 0;
  quint16 nodePort_ = 0;
  quint16 landingPort_ = 0;
  quint16 mixed_ = 0;
};

TEST_F(LandingE2eTest, ALandingProxyAddedOnItsScreenCarriesTheRunThroughNodeThenLandingProxy) {
  writeNodeProfile(nodePort_, mixed_);
  startApp();
  addAndEnableTheLandingProxy();
  ASSERT_FALSE(HasFatalFailure());
  // Pictures of the list and of the editor on the item, light and dark.
  for (const bool dark : {false, true}) {
    setDark(dark);
    const QString tone = dark ? QStringLiteral("dark") : QStringLiteral("light");
    shoot(QStringLiteral("landing-list-") + tone);
    clickNamed(QStringLiteral("landingMenuButton"));
    QQuickItem* edit = waitForText(QStringLiteral("entryLabel"), QStringLiteral("Edit"));
    ASSERT_TRUE(edit);
    clickSettled(edit);
    ASSERT_TRUE(waitForItem(QStringLiteral("landingProxyEditor")));
    shoot(QStringLiteral("landing-editor-") + tone);
    QTest::keyClick(window(), Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return items(QStringLiteral("landingProxyEditor")).isEmpty(); }, 3000))
        << "an unchanged editor closes at once";
  }
  setDark(false);

  // The file has the item and no password; the keyring has it.
  const QByteArray file = readFile(dataDir() + QStringLiteral("/landing_proxies.json"));
  EXPECT_TRUE(file.contains("\"host\":\"127.0.0.1\"")) << file.constData();
  EXPECT_TRUE(file.contains("\"password\":\"\"")) << file.constData();
  EXPECT_FALSE(file.contains("secret")) << file.constData();
  const auto active = panel::LandingProxyService::instance().getActiveItem();
  ASSERT_TRUE(active);
  panel::KeychainSecretStore keychain;
  const auto kept = QCoro::waitFor(keychain.read(panel::LandingProxyService::secretKey(active->id)));
  ASSERT_TRUE(kept && *kept) << "in the Secret Service";
  EXPECT_EQ(**kept, QString::fromLatin1(kLandingPassword));

  browseThroughNodeThenLandingProxy();
  ASSERT_FALSE(HasFatalFailure());

  // Disabled again: the next configuration goes straight through the node.
  openLandingList();
  clickNamed(QStringLiteral("landingDisableButton"));
  ASSERT_TRUE(waitForItem(QStringLiteral("landingEnableButton")));
  const QString configPath = dataDir() + QStringLiteral("/config.yaml");
  EXPECT_TRUE(waitUntil([&] { return !readFile(configPath).contains("__vt_landing"); }, 10000));
  closeSheets();
  EXPECT_TRUE(waitUntil([&] { return curlThrough(mixed_, webUrl()) == 200; }, 10000));
}

// The same on a desktop with no Secret Service: the password is kept in
// memory for the run, so the enabled landing proxy still carries the run,
// and no file the program wrote holds it.
class LandingWithoutSecretService : public LandingE2eTest {
 protected:
  QString wrongSession() const override {
    if (qEnvironmentVariable("NORVANE_NO_SECRET_SERVICE") != "1")
      return QStringLiteral("needs a session bus without a Secret Service (NORVANE_NO_SECRET_SERVICE=1)");
    return {};
  }
};

TEST_F(LandingWithoutSecretService, ThePasswordLastsForTheRunAndTheRunGoesThroughTheLandingProxy) {
  writeNodeProfile(nodePort_, mixed_);
  startApp();
  addAndEnableTheLandingProxy();
  ASSERT_FALSE(HasFatalFailure());
  browseThroughNodeThenLandingProxy();
  ASSERT_FALSE(HasFatalFailure());
  // No file under the program's folders holds the password but the
  // engine's configuration, which the core reads it from (with a keychain
  // as well), readable by the user only.
  const QString engineConfiguration = dataDir() + QStringLiteral("/config.yaml");
  EXPECT_EQ(QFile::permissions(engineConfiguration) & (QFile::ReadGroup | QFile::ReadOther), 0);
  QStringList holding;
  QDirIterator files(QString::fromUtf8(qgetenv("HOME")), QDir::Files | QDir::Hidden | QDir::NoSymLinks,
                     QDirIterator::Subdirectories);
  while (files.hasNext()) {
    const QString path = files.next();
    if (QFileInfo(path) != QFileInfo(engineConfiguration) && readFile(path).contains(kLandingPassword)) holding << path;
  }
  EXPECT_EQ(holding.join(QLatin1Char(' ')).toStdString(), "");
}

}  // namespace
}  // namespace norvane
