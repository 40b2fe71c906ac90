// Norvane as a user starts it, in this process (see app_fixture.h), with the
// real NorvaneCore and real peers on loopback (tinyproxy upstreams, python3's
// file server, curl): what the start-up does with the stored settings and a
// crashed run's leftovers, a run that follows what the core really does, the
// core's exits, and subscriptions that cannot be a profile.
#include <signal.h>

#include <QApplication>
#include <QFileInfo>
#include <QNetworkProxyFactory>
#include <QProcess>
#include <QRegularExpression>
#include <QTextStream>

#include "app/core/core_service.h"
#include "app/enum/enum_words.h"
#include "app/http/request.h"
#include "app/platform/xvfb_fixture.h"
#include "app/providers/app_notifiers.h"
#include "app/providers/app_store.h"
#include "app/providers/config_notifiers.h"
#include "app/providers/container.h"
#include "app/providers/selectors.h"
#include "app/views/dashboard/dashboard_model.h"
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

using testing::readFile;
using testing::writeFile;

// The loopback file server of testdata/served.py over a folder of its own.
class Served {
 public:
  bool start(const QString& dir, const QString& address = QStringLiteral("127.0.0.1")) {
    dir_ = dir;
    address_ = address;
    QDir().mkpath(dir);
    if (!peer_.start(QStringLiteral("python3"), {QStringLiteral(NORVANE_E2E_TESTDATA "/served.py"), dir, address}))
      return false;
    port_ = peer_.firstLineNumber();
    return port_ > 0;
  }
  QString url(const QString& name) const {
    return QStringLiteral("http://%1:%2/%3").arg(address_).arg(port_).arg(name);
  }
  bool put(const QString& name, const QByteArray& bytes) const {
    return writeFile(dir_ + QLatin1Char('/') + name, bytes);
  }
  // The user agents of the requests for `name` so far.
  QStringList agents(const QString& name) const {
    QStringList found;
    for (const QString& line : QString::fromUtf8(readFile(dir_ + QStringLiteral("/requests.log"))).split('\n')) {
      const QStringList parts = line.split('\t');
      if (parts.size() == 2 && parts[0] == QLatin1Char('/') + name) found << parts[1];
    }
    return found;
  }
  int port() const { return port_; }

 private:
  Peer peer_;
  QString dir_;
  QString address_;
  int port_ = 0;
};

// A gsettings stand-in first on PATH: it records every call and answers
// every read with the mode "none", so the system-proxy steps can be seen
// without touching the desktop's settings.
class FakeGsettings {
 public:
  void install(const QString& dir) {
    log_ = dir + QStringLiteral("/gsettings.log");
    const QString script = dir + QStringLiteral("/gsettings");
    writeFile(script, QStringLiteral("#!/bin/sh\necho \"$@\" >> '%1'\n[ \"$1\" = get ] && echo \"'none'\"\nexit 0\n")
                          .arg(log_)
                          .toUtf8());
    QFile::setPermissions(script, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    qputenv("PATH", (dir + QLatin1Char(':') + QString::fromUtf8(qgetenv("PATH"))).toUtf8());
  }
  QString calls() const { return QString::fromUtf8(readFile(log_)); }
  // The mode was set back to the user's after the app last set it.
  bool putBack() const {
    const QString all = calls();
    return all.lastIndexOf("set org.gnome.system.proxy mode 'none'") > all.lastIndexOf("mode 'manual'");
  }

 private:
  QString log_;
};

class AppE2eTest : public AppFixture {
 protected:
  std::vector<const char*> needs() const override { return {"curl", "python3", "tinyproxy"}; }

  void SetUp() override {
    AppFixture::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(peers_.isValid());
    ASSERT_TRUE(origin_.start(QStringLiteral("python3"), {QStringLiteral(NORVANE_LOOPBACK_PEER), QStringLiteral("0")}));
    originPort_ = origin_.firstLineNumber();
    ASSERT_GT(originPort_, 0);
    ASSERT_TRUE(node_.start(peers_.path(), QStringLiteral("node")));
    mixed_ = freePort();
  }

  // A profile through the tinyproxy node, with its own DNS section.
  QByteArray goodProfile() const {
    return QStringLiteral(
               "dns:\n  enable: true\n  nameserver: [127.0.0.1]\n"
               "proxies:\n  - {name: N, type: http, server: 127.0.0.1, port: %1}\n"
               "proxy-groups:\n  - {name: Sel, type: select, proxies: [N]}\n"
               "rules:\n  - MATCH,Sel\n")
        .arg(node_.port())
        .toUtf8();
  }
  // A profile the core's full parse refuses: a node of an unknown kind.
  static QByteArray refusedProfile() {
    return "dns:\n  enable: true\n  nameserver: [127.0.0.1]\n"
           "proxies:\n  - {name: N, type: no-such-kind, server: 127.0.0.1, port: 9}\n"
           "rules:\n  - MATCH,N\n";
  }
  QString profilePath(const QString& id) const { return dataDir() + QStringLiteral("/profiles/") + id + ".yaml"; }

  // Settings with the local profile `id` (its file `yaml`) current, on the
  // test's mixed port.
  void writeSettingsWithProfile(const QString& id, const QByteArray& yaml,
                                const std::function<void(Config&)>& change = {}) {
    ASSERT_TRUE(writeFile(profilePath(id), yaml));
    writeSettings([&](Config& config) {
      Profile profile;
      profile.id = id.toStdString();
      profile.label = id.toStdString();
      config.profiles = {profile};
      config.currentProfileId = profile.id;
      config.patchTravineConfig.mixedPort = mixed_;
      config.appSetting.testUrl = originUrl().toStdString();
      if (change) change(config);
    });
  }
  QString originUrl() const { return QStringLiteral("http://127.0.0.1:%1/generate_204").arg(originPort_); }

  ProviderContainer& state() const { return appContainer(); }
  bool running() const { return state().read(isStartProvider()); }
  // A run the user sees and can use: marked, its port open, a request through it.
  bool runWorks() const { return running() && accepts(mixed_) && curlThrough(mixed_, originUrl()) == 204; }
  std::optional<qint64> corePid() const { return CoreService::instance().corePid(); }

  QTemporaryDir peers_;
  Peer origin_;
  int originPort_ = 0;
  Upstream node_;
  quint16 mixed_ = 0;
};

TEST_F(AppE2eTest, StartUpAppliesTheStoredSettingsAndRepairsACrashedRunsLeftovers) {
  if (QStandardPaths::findExecutable(QStringLiteral("Xvfb")).isEmpty()) GTEST_SKIP() << "Xvfb is needed";
  if (QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty()) GTEST_SKIP() << "xdotool is needed";
  // The global hot keys need an X server; the window stays headless.
  Xvfb x;
  ASSERT_FALSE(x.display().isEmpty()) << "Xvfb did not start";
  qputenv("DISPLAY", x.display().toUtf8());
  FakeGsettings gsettings;
  gsettings.install(peers_.path());
  // A crashed run left the desktop's proxy pointing at its port.
  ASSERT_TRUE(writeFile(dataDir() + QStringLiteral("/system-proxy-backup.json"),
                        R"({"org.gnome.system.proxy mode": "'auto'"})"));
  // The public-address check asks a loopback service (the process's own
  // request client, as the dashboard's tile uses it).
  Served ip;
  ASSERT_TRUE(ip.start(peers_.path() + QStringLiteral("/ip")));
  Request::instance().setIpServices({{QUrl(ip.url(QStringLiteral("ip"))), "ip", "country_code"}});

  writeSettingsWithProfile(QStringLiteral("p"), goodProfile(), [](Config& config) {
    config.hotKeyActions = {{HotAction::mode, 0x0e, {KeyboardModifier::control, KeyboardModifier::alt}}};  // K
    config.appSetting.autoLaunch = true;
    config.appSetting.minimizeOnExit = true;
    config.appSetting.dashboardWidgets.push_back(DashboardWidget::networkDetection);
    config.patchTravineConfig.mode = Mode::rule;
  });
  startApp();

  EXPECT_TRUE(QFile::exists(QString::fromUtf8(qgetenv("XDG_CONFIG_HOME")) + "/autostart/norvane.desktop"))
      << "launch at login reached the host";
  EXPECT_TRUE(waitUntil([&] { return gsettings.calls().contains("set org.gnome.system.proxy mode 'auto'"); }, 5000))
      << "the user's proxy mode is put back; gsettings calls: " << gsettings.calls().toStdString();
  EXPECT_FALSE(QFile::exists(dataDir() + QStringLiteral("/system-proxy-backup.json")));
  EXPECT_EQ(QCoreApplication::applicationVersion(), QStringLiteral(NORVANE_VERSION_TEXT));
  EXPECT_EQ(DashboardModel::instance()->versionText(), QStringLiteral("v" NORVANE_VERSION_TEXT)) << "the pill's text";
  EXPECT_TRUE(waitUntil([&] { return DashboardModel::instance()->detectedIp() == QLatin1String("192.0.2.7"); }, 15000))
      << "the dashboard's IP tile has the checked address";

  // The stored hot key works from the start: it moves the mode on.
  QTest::qWait(500);
  QProcess xdotool;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("DISPLAY"), x.display());
  xdotool.setProcessEnvironment(env);
  xdotool.start(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("ctrl+alt+k")});
  ASSERT_TRUE(xdotool.waitForFinished(5000));
  EXPECT_TRUE(waitUntil([&] { return state().read(patchTravineConfigProvider()).mode == Mode::global; }, 5000))
      << "the hot key changed the mode";

  // The settings file, saved anew after the change, is the user's alone.
  QTest::qWait(1500);
  EXPECT_EQ(QFile::permissions(settingsPath()).toInt() & 0x0077, 0);

  // Ctrl+W closes the window like its close button (here: it hides).
  window()->requestActivate();
  QTest::keyClick(window(), Qt::Key_W, Qt::ControlModifier);
  EXPECT_TRUE(waitUntil([&] { return !window()->isVisible(); }, 5000)) << "Ctrl+W hid the window";
}

TEST_F(AppE2eTest, TheRunFollowsTheCoreAndEveryCoreExitIsSeen) {
  // A profile the core refuses: the start fails and says why.
  writeSettingsWithProfile(QStringLiteral("p"), refusedProfile());
  startApp();
  clickNamed(QStringLiteral("startTapArea"));
  EXPECT_TRUE(waitUntil([&] { return told(QStringLiteral("no-such-kind")); }, 15000))
      << "the core's reason is shown; told: " << allTold().toStdString();
  QTest::qWait(1500);
  EXPECT_FALSE(running()) << "no run without a listener";
  EXPECT_FALSE(accepts(mixed_));
  EXPECT_FALSE(state().read(runTimeProvider()).has_value()) << "no timer counts";

  // The profile is mended: the run starts for real.
  ASSERT_TRUE(writeFile(profilePath(QStringLiteral("p")), goodProfile()));
  AppController::instance()->applyProfile();
  QTest::qWait(1500);
  clickNamed(QStringLiteral("startTapArea"));
  ASSERT_TRUE(waitUntil([&] { return runWorks(); }, 20000)) << "told: " << allTold().toStdString();

  // The core dies soon after a restart (within the restart's own steps, and
  // a second later): each exit is seen and the run comes back on a new core.
  for (const int delayMs : {200, 1000}) {
    SCOPED_TRACE(delayMs);
    const auto before = corePid();
    ASSERT_TRUE(before.has_value());
    AppController::instance()->restartCore();
    ASSERT_TRUE(waitUntil([&] { return corePid() && corePid() != before; }, 15000)) << "the restart made a new core";
    const qint64 restarted = *corePid();
    QTest::qWait(delayMs);
    ::kill(static_cast<pid_t>(restarted), SIGKILL);
    EXPECT_TRUE(waitUntil(
        [&] {
          return corePid() && *corePid() != restarted && state().read(coreStatusProvider()) == CoreStatus::connected &&
                 runWorks();
        },
        30000))
        << "a new core carries the run again; status " << std::string(enumName(state().read(coreStatusProvider())))
        << ", told: " << allTold().toStdString();
  }
}

TEST_F(AppE2eTest, ARefusedSetUpNeverLeavesADeadRunBehind) {
  FakeGsettings gsettings;
  gsettings.install(peers_.path());
  writeSettingsWithProfile(QStringLiteral("p"), goodProfile(),
                           [](Config& config) { config.networkProps.systemProxy = true; });
  startApp();
  clickNamed(QStringLiteral("startTapArea"));
  ASSERT_TRUE(waitUntil([&] { return runWorks(); }, 20000)) << "told: " << allTold().toStdString();
  ASSERT_TRUE(waitUntil([&] { return gsettings.calls().contains("mode 'manual'"); }, 5000))
      << "the system proxy points at the run";

  // The profile changes on disk into one the core refuses, and is applied.
  ASSERT_TRUE(writeFile(profilePath(QStringLiteral("p")), refusedProfile()));
  AppController::instance()->applyProfile();
  ASSERT_TRUE(waitUntil([&] { return told(QStringLiteral("no-such-kind")); }, 15000))
      << "the refusal is told; told: " << allTold().toStdString();
  QTest::qWait(1000);
  // Either the previous configuration goes on carrying the run, or the run
  // has ended with the system proxy put back: never a run on a dead port.
  if (running()) {
    EXPECT_TRUE(runWorks()) << "the run goes on with the previous configuration";
  } else {
    EXPECT_FALSE(accepts(mixed_));
    EXPECT_TRUE(waitUntil([&] { return gsettings.putBack(); }, 5000))
        << "the system proxy is off; gsettings calls: " << gsettings.calls().toStdString();
    EXPECT_FALSE(messages_.isEmpty()) << "told in a dialog, not only a notice";
  }
}

TEST_F(AppE2eTest, ADownloadReplacesTheProfileOnlyWhenItIsASubscription) {
  Served subscriptions;
  ASSERT_TRUE(subscriptions.start(peers_.path() + QStringLiteral("/served")));
  ASSERT_TRUE(subscriptions.put(QStringLiteral("sub.yaml"), goodProfile()));
  writeSettings([&](Config& config) {
    config.patchTravineConfig.mixedPort = mixed_;
    config.patchTravineConfig.globalUa = "NorvaneTestAgent/1";
  });
  startApp();
  AppController::instance()->addProfileFormURL(subscriptions.url(QStringLiteral("sub.yaml")));
  ASSERT_TRUE(waitUntil([&] { return state().read(profilesProvider()).size() == 1; }, 20000))
      << "told: " << allTold().toStdString();
  EXPECT_EQ(subscriptions.agents(QStringLiteral("sub.yaml")), QStringList{QStringLiteral("NorvaneTestAgent/1")})
      << "downloads send the engine's user agent";
  const Profile profile = state().read(profilesProvider()).front();
  const QString stored = profilePath(QString::fromStdString(profile.id));
  ASSERT_EQ(readFile(stored), goodProfile());
  EXPECT_EQ(QFile::permissions(stored).toInt() & 0x0077, 0) << "the profile is the user's alone";

  showPage(QStringLiteral("railEntry_dashboard"), PageLabel::dashboard);
  clickNamed(QStringLiteral("startTapArea"));
  ASSERT_TRUE(waitUntil([&] { return runWorks(); }, 20000)) << "told: " << allTold().toStdString();

  const struct {
    QByteArray body;
    const char* told;
  } answers[] = {
      {R"({"error":"token expired"})", "no proxies"},
      {"", "empty"},
      {QByteArray(40 * 1024 * 1024, '#'), "larger than 32 MiB"},
  };
  for (const auto& answer : answers) {
    SCOPED_TRACE(answer.told);
    ASSERT_TRUE(subscriptions.put(QStringLiteral("sub.yaml"), answer.body));
    AppController::instance()->updateProfile(QString::fromStdString(profile.id));
    EXPECT_TRUE(waitUntil([&] { return told(QString::fromLatin1(answer.told)); }, 20000))
        << "told: " << allTold().toStdString();
    EXPECT_EQ(readFile(stored), goodProfile()) << "the good profile stays";
  }
  // The app's own requests to the internet go through the run's mixed port.
  const QList<QNetworkProxy> chosen =
      QNetworkProxyFactory::proxyForQuery(QNetworkProxyQuery(QUrl(QStringLiteral("https://example.com/sub"))));
  ASSERT_FALSE(chosen.isEmpty());
  EXPECT_EQ(chosen.first().type(), QNetworkProxy::HttpProxy);
  EXPECT_EQ(chosen.first().port(), mixed_);
  EXPECT_TRUE(runWorks()) << "the run goes on";

  // A transfer of 1 MiB through the mixed port shows in the figures.
  ASSERT_TRUE(subscriptions.put(QStringLiteral("blob.bin"), QByteArray(1024 * 1024, 'x')));
  const double before = state().read(totalTrafficProvider()).down;
  EXPECT_EQ(curlThrough(mixed_, subscriptions.url(QStringLiteral("blob.bin"))), 200);
  EXPECT_TRUE(waitUntil([&] { return state().read(totalTrafficProvider()).down - before >= 1024 * 1024; }, 5000))
      << "the run's total traffic counts the transfer: " << state().read(totalTrafficProvider()).down - before;
}

TEST_F(AppE2eTest, UnreadableSettingsAreToldAndNoProfileIsSwept) {
  ASSERT_TRUE(writeFile(settingsPath(), "{ this is not json"));
  const QString kept = profilePath(QStringLiteral("1700000000000"));
  ASSERT_TRUE(writeFile(kept, goodProfile()));
  startApp();
  EXPECT_TRUE(waitUntil([&] { return told(QStringLiteral("settings file could not be read")); }, 10000))
      << "told: " << allTold().toStdString();
  QTest::qWait(1500);
  EXPECT_TRUE(QFile::exists(kept)) << "the profile survived the start";
  bool setAside = false;
  for (const QString& name : QDir(dataDir()).entryList(QDir::Files))
    setAside = setAside || (name.startsWith(QStringLiteral("shared_preferences")) && name != "shared_preferences.json");
  EXPECT_TRUE(setAside) << "the unreadable file is kept beside the new one";
}

}  // namespace
}  // namespace norvane
