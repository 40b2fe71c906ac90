// A user's first days with Norvane, over one fresh home, in three runs of
// the program (each a child process running one of the DISABLED_ steps
// below, started as the program starts), with the real NorvaneCore and real
// nodes on loopback: ss-server (Shadowsocks) and v2ray (VMess).
//
// 1. A subscription served locally (GEOIP and GEOSITE rules, no dns:
//    section) is added on the profiles page; the run starts on the
//    dashboard and a request goes through the mixed port; the node is
//    switched in the dashboard's node sheet; the core is killed (kill -9)
//    and the run comes back; the user quits.
// 2. The program starts again with the choices kept, runs with the system
//    proxy on, and is killed (a crash).
// 3. The next start repairs the crash's leftovers, registers the stored hot
//    key, keeps the autostart entry and shows the chosen theme.
#include <signal.h>

#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>

#include "app/core/core_service.h"
#include "app/platform/xvfb_fixture.h"
#include "app/providers/app_notifiers.h"
#include "app/providers/app_store.h"
#include "app/providers/config_notifiers.h"
#include "app/providers/container.h"
#include "app/providers/selectors.h"
#include "tests/app_e2e/app_fixture.h"

namespace norvane {
namespace {

using testing::accepts;
using testing::AppFixture;
using testing::freePort;
using testing::readFile;
using testing::waitUntil;
using testing::writeFile;

constexpr const char* kPlanVariable = "NORVANE_JOURNEY_PLAN";
constexpr const char* kUuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
constexpr const char* kCrashMark = "READY-TO-CRASH";

// One request through the mixed port to the origin; true on its 204.
bool fetch(int mixed, int origin) {
  QProcess curl;
  curl.start(QStringLiteral("curl"),
             {QStringLiteral("-s"), QStringLiteral("-o"), QStringLiteral("/dev/null"), QStringLiteral("-w"),
              QStringLiteral("%{http_code}"), QStringLiteral("--max-time"), QStringLiteral("5"), QStringLiteral("-x"),
              QStringLiteral("http://127.0.0.1:%1").arg(mixed),
              QStringLiteral("http://127.0.0.1:%1/generate_204").arg(origin)});
  if (!curl.waitForStarted(3000)) return false;
  waitUntil([&] { return curl.state() == QProcess::NotRunning; }, 10000);
  return curl.readAllStandardOutput().trimmed() == "204";
}

// The journey's plan: the shared home and the peers' ports, read by each run.
struct Plan {
  QString home, peers, display;
  int mixed = 0, origin = 0, subscription = 0, ss = 0, vmess = 0;

  QJsonObject toJson() const {
    return {{"home", home},   {"peers", peers},   {"display", display},
            {"mixed", mixed}, {"origin", origin}, {"subscription", subscription},
            {"ss", ss},       {"vmess", vmess}};
  }
  static Plan fromJson(const QJsonObject& o) {
    return {o["home"].toString(), o["peers"].toString(),     o["display"].toString(), o["mixed"].toInt(),
            o["origin"].toInt(),  o["subscription"].toInt(), o["ss"].toInt(),         o["vmess"].toInt()};
  }
  // Requests the Shadowsocks and VMess nodes carried to the origin so far.
  int carriedBySs() const { return static_cast<int>(readFile(peers + "/ss.err").count(originMark().toUtf8())); }
  int carriedByVmess() const {
    return static_cast<int>(readFile(peers + "/v2ray-access.log").count(originMark().toUtf8()));
  }
  QString originMark() const { return QStringLiteral("127.0.0.1:%1").arg(origin); }
  QString gsettingsCalls() const { return QString::fromUtf8(readFile(peers + "/gsettings.log")); }
  // The mode was set back to the user's after the app last set it.
  bool proxyPutBack() const {
    const QString calls = gsettingsCalls();
    return calls.lastIndexOf("set org.gnome.system.proxy mode 'none'") > calls.lastIndexOf("mode 'manual'");
  }
};

// One run of the program inside the journey (a child process).
class JourneyRun : public AppFixture {
 protected:
  std::vector<const char*> needs() const override { return {"curl"}; }
  void SetUp() override {
    const QByteArray planFile = qgetenv(kPlanVariable);
    if (planFile.isEmpty()) GTEST_SKIP() << "a step of the journey test, run by it";
    plan_ = Plan::fromJson(QJsonDocument::fromJson(readFile(QString::fromUtf8(planFile))).object());
    AppFixture::SetUp();
  }
  QString homeRoot() const override { return plan_.home; }

  ProviderContainer& state() const { return appContainer(); }
  bool runs() const { return state().read(isStartProvider()) && accepts(plan_.mixed); }
  QString chosen() const {
    const auto profile = state().read(currentProfileProvider());
    if (!profile) return {};
    const auto it = profile->selectedMap.find("Sel");
    return it == profile->selectedMap.end() ? QString() : QString::fromStdString(it->second);
  }
  Plan plan_;
};

TEST_F(JourneyRun, DISABLED_FirstRun) {
  startApp();
  addSubscriptionFromUrl(QStringLiteral("http://127.0.0.1:%1/sub.yaml").arg(plan_.subscription));
  ASSERT_TRUE(waitUntil([&] { return !state().read(groupsProvider()).empty(); }, 30000))
      << "the subscription is added and its groups shown; told: " << allTold().toStdString();
  if (popupOpen()) QTest::mouseClick(window(), Qt::LeftButton, {}, QPoint(200, window()->height() - 40));
  waitUntil([&] { return !popupOpen(); }, 3000);

  // Dashboard: start, and a request through the mixed port on the first node.
  showPage(QStringLiteral("railEntry_dashboard"), PageLabel::dashboard);
  clickNamed(QStringLiteral("startTapArea"));
  ASSERT_TRUE(waitUntil([&] { return runs(); }, 30000)) << "the run starts; told: " << allTold().toStdString();
  const int bySs = plan_.carriedBySs();
  EXPECT_TRUE(fetch(plan_.mixed, plan_.origin));
  EXPECT_TRUE(waitUntil([&] { return plan_.carriedBySs() > bySs; }, 3000)) << "Shadowsocks carried it";
  EXPECT_TRUE(waitUntil([&] { return state().read(totalTrafficProvider()).down > 0; }, 5000))
      << "the traffic figures move";

  // The dashboard's node sheet: VMess.
  clickNamed(QStringLiteral("nodeSelectTile"));
  ASSERT_TRUE(waitForItem(QStringLiteral("nodeSheet"))) << "the node sheet opens";
  QPointer<QQuickItem> vmess = waitForText(QStringLiteral("proxyName"), QStringLiteral("VM"));
  ASSERT_TRUE(vmess) << "the sheet lists the nodes; shown: " << shownNames().toStdString();
  if (!settled(vmess)) vmess = waitForText(QStringLiteral("proxyName"), QStringLiteral("VM"));
  ASSERT_TRUE(vmess) << "the node went away; shown: " << shownNames().toStdString();
  clickSettled(vmess);
  ASSERT_TRUE(waitUntil([&] { return chosen() == QLatin1String("VM"); }, 5000)) << "the choice is recorded";
  const int byVmess = plan_.carriedByVmess();
  EXPECT_TRUE(waitUntil([&] { return fetch(plan_.mixed, plan_.origin) && plan_.carriedByVmess() > byVmess; }, 10000))
      << "VMess carries the requests now";

  // The core is killed: the app sees it and the run comes back on a new core.
  const auto killed = CoreService::instance().corePid();
  ASSERT_TRUE(killed.has_value());
  ::kill(static_cast<pid_t>(*killed), SIGKILL);
  EXPECT_TRUE(waitUntil(
      [&] {
        const auto now = CoreService::instance().corePid();
        return now && *now != *killed && state().read(coreStatusProvider()) == CoreStatus::connected && runs() &&
               fetch(plan_.mixed, plan_.origin);
      },
      30000))
      << "recovered; told: " << allTold().toStdString();
  quitThroughExit();
}

TEST_F(JourneyRun, DISABLED_SecondRun) {
  startApp();
  EXPECT_EQ(state().read(profilesProvider()).size(), 1u) << "the profile is kept";
  EXPECT_EQ(chosen(), QStringLiteral("VM")) << "the node choice is kept";
  clickNamed(QStringLiteral("startTapArea"));
  ASSERT_TRUE(waitUntil([&] { return runs(); }, 30000)) << "told: " << allTold().toStdString();
  const int byVmess = plan_.carriedByVmess();
  EXPECT_TRUE(fetch(plan_.mixed, plan_.origin));
  EXPECT_GT(plan_.carriedByVmess(), byVmess) << "the kept node carries the run";
  ASSERT_TRUE(waitUntil([&] { return plan_.gsettingsCalls().contains("mode 'manual'"); }, 5000))
      << "the system proxy points at the run";
  // The journey kills this run here, with its core.
  const auto core = CoreService::instance().corePid();
  printf("%s %lld\n", kCrashMark, core ? static_cast<long long>(*core) : 0LL);
  fflush(stdout);
  QTest::qWait(30000);
  ADD_FAILURE() << "the run was not killed";
}

TEST_F(JourneyRun, DISABLED_ThirdRun) {
  startApp();
  EXPECT_TRUE(waitUntil([&] { return plan_.proxyPutBack(); }, 5000))
      << "the crashed run's system proxy is put back; gsettings: " << plan_.gsettingsCalls().toStdString();
  EXPECT_FALSE(QFile::exists(dataDir() + QStringLiteral("/system-proxy-backup.json")));
  EXPECT_TRUE(QFile::exists(QString::fromUtf8(qgetenv("XDG_CONFIG_HOME")) + "/autostart/norvane.desktop"));

  // The stored hot key moves the mode on.
  const Mode before = state().read(patchTravineConfigProvider()).mode;
  QTest::qWait(500);
  QProcess xdotool;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("DISPLAY"), plan_.display);
  xdotool.setProcessEnvironment(env);
  xdotool.start(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("ctrl+alt+k")});
  ASSERT_TRUE(xdotool.waitForFinished(5000));
  EXPECT_TRUE(waitUntil([&] { return state().read(patchTravineConfigProvider()).mode != before; }, 5000))
      << "the hot key fired";

  // The chosen dark theme: the window's background is dark.
  QTest::qWait(500);
  const QImage shot = window()->grabWindow();
  ASSERT_FALSE(shot.isNull());
  EXPECT_LT(QColor(shot.pixel(shot.width() / 2, shot.height() - 5)).lightness(), 100) << "the dark theme shows";
  quitThroughExit();
}

// The journey itself: the peers, the home, and the three runs in order.
class Journey : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!qgetenv(kPlanVariable).isEmpty()) GTEST_SKIP() << "inside a run";
    for (const char* tool : {"curl", "python3", "ss-server", "v2ray", "Xvfb", "xdotool"}) {
      if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty()) GTEST_SKIP() << tool << " is needed";
    }
    if (!QFile::exists(QCoreApplication::applicationDirPath() + QStringLiteral("/NorvaneCore")))
      GTEST_SKIP() << "NorvaneCore is not built beside this test";
    ASSERT_TRUE(dir_.isValid());
    plan_.home = dir_.filePath(QStringLiteral("home"));
    plan_.peers = dir_.filePath(QStringLiteral("peers"));
    QDir().mkpath(plan_.peers);
  }
  ~Journey() override {
    for (QProcess* peer : peers_) {
      peer->kill();
      peer->waitForFinished(3000);
      delete peer;
    }
  }

  QProcess* startPeer(const QString& program, const QStringList& arguments, const QString& logFile = {}) {
    auto* peer = new QProcess;
    if (!logFile.isEmpty()) {
      // What the peer prints, on either channel, is its log.
      peer->setProcessChannelMode(QProcess::MergedChannels);
      peer->setStandardOutputFile(logFile);
    }
    peer->start(program, arguments);
    peers_.push_back(peer);
    return peer->waitForStarted(5000) ? peer : nullptr;
  }

  // One run: this program with one step, the plan in its environment.
  QProcess* startRun(const char* step) {
    auto* run = new QProcess;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(kPlanVariable), planFile_);
    env.insert(QStringLiteral("DISPLAY"), plan_.display);
    env.insert(QStringLiteral("PATH"), plan_.peers + QStringLiteral("/bin:") + env.value(QStringLiteral("PATH")));
    run->setProcessEnvironment(env);
    run->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    run->start(QCoreApplication::applicationFilePath(),
               {QStringLiteral("--gtest_also_run_disabled_tests"),
                QStringLiteral("--gtest_filter=JourneyRun.DISABLED_") + QString::fromLatin1(step)});
    peers_.push_back(run);
    return run;
  }
  // Runs a step to its end; its output for a failure's message.
  std::pair<int, QString> finishRun(const char* step, int limitMs = 150000) {
    QProcess* run = startRun(step);
    run->waitForFinished(limitMs);
    const QString out = QString::fromUtf8(run->readAllStandardOutput());
    return {run->state() == QProcess::NotRunning && run->exitStatus() == QProcess::NormalExit ? run->exitCode() : -1,
            out};
  }

  QTemporaryDir dir_;
  Plan plan_;
  QString planFile_;
  std::vector<QProcess*> peers_;
};

TEST_F(Journey, SubscriptionRunNodeSwitchCoreCrashQuitRestartAndLaunchTimeEffects) {
  Xvfb x;
  ASSERT_FALSE(x.display().isEmpty()) << "Xvfb did not start";
  plan_.display = x.display();

  // The nodes and the origin.
  QProcess* origin = startPeer(QStringLiteral("python3"), {QStringLiteral(NORVANE_LOOPBACK_PEER), QStringLiteral("0")});
  ASSERT_TRUE(origin && origin->waitForReadyRead(10000));
  plan_.origin = origin->readLine().trimmed().toInt();
  plan_.ss = freePort();
  ASSERT_TRUE(startPeer(
      QStringLiteral("ss-server"),
      {"-v", "-s", "127.0.0.1", "-p", QString::number(plan_.ss), "-k", "journey-pass", "-m", "chacha20-ietf-poly1305"},
      plan_.peers + "/ss.err"));
  plan_.vmess = freePort();
  const QString v2rayConfig = plan_.peers + "/v2ray.json";
  ASSERT_TRUE(writeFile(
      v2rayConfig,
      QStringLiteral(R"({"log":{"loglevel":"warning","access":"%1"},"inbounds":[{"listen":"127.0.0.1","port":%2,)"
                     R"("protocol":"vmess","settings":{"clients":[{"id":"%3","alterId":0}]}}],)"
                     R"("outbounds":[{"protocol":"freedom"}]})")
          .arg(plan_.peers + "/v2ray-access.log")
          .arg(plan_.vmess)
          .arg(QLatin1String(kUuid))
          .toUtf8()));
  ASSERT_TRUE(startPeer(QStringLiteral("v2ray"), {QStringLiteral("-config"), v2rayConfig}, plan_.peers + "/v2ray.err"));
  ASSERT_TRUE(waitUntil([&] { return accepts(plan_.ss) && accepts(plan_.vmess); }, 10000));

  // The subscription and the geo databases, served locally.
  const QString served = plan_.peers + "/served";
  ASSERT_TRUE(writeFile(served + "/sub.yaml",
                        QStringLiteral("proxies:\n"
                                       "  - {name: SS, type: ss, server: 127.0.0.1, port: %1, "
                                       "cipher: chacha20-ietf-poly1305, password: journey-pass}\n"
                                       "  - {name: VM, type: vmess, server: 127.0.0.1, port: %2, uuid: %3, alterId: 0, "
                                       "cipher: auto}\n"
                                       "proxy-groups:\n  - {name: Sel, type: select, proxies: [SS, VM]}\n"
                                       "rules:\n  - GEOSITE,cn,DIRECT\n  - GEOIP,CN,DIRECT,no-resolve\n  - MATCH,Sel\n")
                            .arg(plan_.ss)
                            .arg(plan_.vmess)
                            .arg(QLatin1String(kUuid))
                            .toUtf8()));
  for (const auto& [from, to] :
       {std::pair{NORVANE_SOURCE_DIR "/core/Harlix/component/mmdb/testdata/GeoIP2-Country-Test.mmdb", "geoip.harlixdb"},
        {NORVANE_SOURCE_DIR "/core/Harlix/component/mmdb/testdata/GeoLite2-ASN-Test.mmdb", "GeoLite2-ASN.mmdb"},
        {NORVANE_SOURCE_DIR "/tests/fuzz/geodata/lists_corpus/geoip", "geoip.dat"},
        {NORVANE_SOURCE_DIR "/tests/fuzz/geodata/lists_corpus/geosite", "geosite.dat"}}) {
    ASSERT_TRUE(writeFile(served + "/" + to, readFile(QString::fromLatin1(from)))) << from;
  }
  // The app's default DNS settings name the "gfw" list: one more list entry
  // (protobuf wire form, field 1 of the file) holding the full domain
  // "blocked.example".
  {
    const QByteArray gfw = QByteArray::fromHex("0a1a0a0367667712130803120f") + QByteArray("blocked.example");
    ASSERT_TRUE(writeFile(served + "/geosite.dat", readFile(served + "/geosite.dat") + gfw));
  }
  QProcess* server = startPeer(QStringLiteral("python3"), {QStringLiteral(NORVANE_E2E_TESTDATA "/served.py"), served});
  ASSERT_TRUE(server && server->waitForReadyRead(10000));
  plan_.subscription = server->readLine().trimmed().toInt();

  // A gsettings stand-in for the desktop's proxy settings.
  ASSERT_TRUE(writeFile(plan_.peers + "/bin/gsettings",
                        QStringLiteral("#!/bin/sh\necho \"$@\" >> '%1'\n[ \"$1\" = get ] && echo \"'none'\"\nexit 0\n")
                            .arg(plan_.peers + "/gsettings.log")
                            .toUtf8()));
  QFile::setPermissions(plan_.peers + "/bin/gsettings",
                        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

  // The settings a user chose before: the pages on, the system proxy on,
  // launch at login, a hot key, the dark theme, the geo databases' source.
  plan_.mixed = freePort();
  {
    Config config = AppFixture::baseSettings();
    config.appSetting.autoLaunch = true;
    config.appSetting.testUrl = QStringLiteral("http://127.0.0.1:%1/generate_204").arg(plan_.origin).toStdString();
    config.networkProps.systemProxy = true;
    config.hotKeyActions = {{HotAction::mode, 0x0e, {KeyboardModifier::control, KeyboardModifier::alt}}};
    config.themeProps.themeMode = ThemeMode::dark;
    config.patchTravineConfig.mixedPort = plan_.mixed;
    const QString geo = QStringLiteral("http://127.0.0.1:%1/").arg(plan_.subscription);
    config.patchTravineConfig.geoXUrl = {(geo + "geoip.harlixdb").toStdString(),
                                         (geo + "GeoLite2-ASN.mmdb").toStdString(), (geo + "geoip.dat").toStdString(),
                                         (geo + "geosite.dat").toStdString()};
    AppFixture::writeSettingsTo(plan_.home + "/data/Norvane/shared_preferences.json", config);
  }
  planFile_ = dir_.filePath(QStringLiteral("plan.json"));
  ASSERT_TRUE(writeFile(planFile_, QJsonDocument(plan_.toJson()).toJson()));

  const auto first = finishRun("FirstRun");
  ASSERT_EQ(first.first, 0) << first.second.toStdString();

  // The second run is killed once it runs with the system proxy on.
  QProcess* second = startRun("SecondRun");
  QByteArray out;
  ASSERT_TRUE(waitUntil(
      [&] {
        second->waitForReadyRead(100);
        out += second->readAllStandardOutput();
        return out.contains(kCrashMark) || second->state() == QProcess::NotRunning;
      },
      120000));
  const QRegularExpressionMatch mark =
      QRegularExpression(QStringLiteral("%1 (\\d+)").arg(QLatin1String(kCrashMark))).match(QString::fromUtf8(out));
  ASSERT_TRUE(mark.hasMatch()) << out.toStdString();
  ::kill(static_cast<pid_t>(second->processId()), SIGKILL);
  if (const long long core = mark.captured(1).toLongLong(); core > 0) ::kill(static_cast<pid_t>(core), SIGKILL);
  second->waitForFinished(5000);
  ASSERT_TRUE(plan_.gsettingsCalls().contains("mode 'manual'")) << "the crash left the system proxy on";

  const auto third = finishRun("ThirdRun");
  EXPECT_EQ(third.first, 0) << third.second.toStdString();
}

}  // namespace
}  // namespace norvane
