// The controller against the real NorvaneCore: start, mode switch, node
// choice seen on real upstream proxies (tinyproxy), delay tests of 100
// nodes watched at a loopback peer, stop, and a listener port in use.
#include <gtest/gtest.h>

#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>

#include "app/controller/controller_fixture.h"
#include "app/l10n/app_localizations.h"
#include "app/testing/loopback_peers.h"

namespace norvane {
namespace {

using namespace std::chrono_literals;

using testing::accepts;
using testing::curlThrough;
using testing::freePort;
using testing::Peer;
using testing::Upstream;

class RealCoreControllerTest : public ControllerTest {
 protected:
  void SetUp() override {
    ControllerTest::SetUp();
    if (IsSkipped()) return;
    if (!QFile::exists(QStringLiteral(NORVANE_CORE_BIN)))
      GTEST_SKIP() << "NorvaneCore is not built in this build folder";
    if (QStandardPaths::findExecutable(QStringLiteral("curl")).isEmpty()) GTEST_SKIP() << "curl is needed";
    QDir().mkpath(paths_->profilesPath());
    origin_ = std::make_unique<Peer>();
    ASSERT_TRUE(
        origin_->start(QStringLiteral("/usr/bin/python3"),
                       {QStringLiteral(NORVANE_CONTROLLER_TESTDATA "/loopback_peer.py"), QStringLiteral("0.2")}));
    originPort_ = origin_->firstLineNumber();
    ASSERT_GT(originPort_, 0);
  }
  void TearDown() override {
    if (controller_) await(controller_->updateStatusAsync(false));
    ControllerTest::TearDown();
  }

  // One profile "p" with `profileYaml`, run on `mixedPort` in rule mode.
  AppController& make(const std::string& profileYaml, quint16 mixedPort, bool autoRun) {
    QFile file(paths_->getProfilePath(QStringLiteral("p")));
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    // The profile brings its own DNS section, so the engine needs no geodata
    // (the test's geo files are empty).
    file.write("dns:\n  enable: true\n  nameserver: [127.0.0.1]\n");
    file.write(QByteArray::fromStdString(profileYaml));
    file.close();
    Profile profile;
    profile.id = "p";
    profile.label = "p";
    container_.set(profilesProvider(), std::vector<Profile>{profile});
    container_.set(currentProfileIdProvider(), std::string("p"));
    updatePatchTravineConfig(container_, [mixedPort](const TravineConfig& config) -> std::optional<TravineConfig> {
      TravineConfig next = config;
      next.mixedPort = mixedPort;
      next.mode = Mode::rule;
      return next;
    });
    AppSettingProps setting = container_.read(appSettingProvider());
    setting.autoRun = autoRun;
    setting.testUrl = QStringLiteral("http://127.0.0.1:%1/generate_204").arg(originPort_).toStdString();
    container_.set(appSettingProvider(), setting);

    CoreLinkOptions o = options();
    o.corePath = QStringLiteral(NORVANE_CORE_BIN);
    o.answerWait = 15s;
    ControllerTimings timings;
    timings.debounce = 100ms;
    return ControllerTest::make(std::move(o), {}, timings);
  }

  QString originUrl() const { return QStringLiteral("http://127.0.0.1:%1/generate_204").arg(originPort_); }

  std::unique_ptr<Peer> origin_;
  int originPort_ = 0;
};

TEST_F(RealCoreControllerTest, StartSwitchModeChooseNodeAndStop) {
  if (QStandardPaths::findExecutable(QStringLiteral("tinyproxy")).isEmpty()) GTEST_SKIP() << "tinyproxy is needed";
  Upstream a, b;
  ASSERT_TRUE(a.start(dir_.path(), QStringLiteral("a")));
  ASSERT_TRUE(b.start(dir_.path(), QStringLiteral("b")));
  const quint16 mixed = freePort();
  const std::string yaml =
      "proxies:\n"
      "  - {name: A, type: http, server: 127.0.0.1, port: " +
      std::to_string(a.port()) +
      "}\n"
      "  - {name: B, type: http, server: 127.0.0.1, port: " +
      std::to_string(b.port()) +
      "}\n"
      "proxy-groups:\n  - {name: Sel, type: select, proxies: [A, B]}\n"
      "rules:\n  - MATCH,Sel\n";
  AppController& controller = make(yaml, mixed, true);
  await(controller.initAsync());
  ASSERT_EQ(container_.read(coreStatusProvider()), CoreStatus::connected) << messages_.join("\n").toStdString();
  ASSERT_TRUE(state_.isStart()) << messages_.join("\n").toStdString();
  ASSERT_TRUE(spinUntil([&] { return accepts(mixed); }, 5000));

  // The select group starts on its first node.
  EXPECT_EQ(curlThrough(mixed, originUrl()), 204);
  EXPECT_EQ(a.carried(originPort_), 1);
  EXPECT_EQ(b.carried(originPort_), 0);

  // The user picks B: recorded in the profile and sent to the engine.
  controller.updateCurrentSelectedMap(QStringLiteral("Sel"), QStringLiteral("B"));
  await(controller.changeProxyAsync("Sel", "B"));
  EXPECT_EQ(curlThrough(mixed, originUrl()), 204);
  EXPECT_EQ(a.carried(originPort_), 1);
  EXPECT_EQ(b.carried(originPort_), 1);
  EXPECT_EQ(getProfile(container_.read(profilesProvider()), "p")->selectedMap.at("Sel"), "B");

  // Direct mode reaches the engine through the debounced update.
  controller.changeMode(QStringLiteral("direct"));
  QElapsedTimer settle;
  settle.start();
  spinUntil([&] { return settle.elapsed() > 1500; }, 3000);
  EXPECT_EQ(curlThrough(mixed, originUrl()), 204);
  EXPECT_EQ(a.carried(originPort_) + b.carried(originPort_), 2);

  // Stopped: the listener is closed and the run is gone.
  await(controller.updateStatusAsync(false));
  EXPECT_FALSE(state_.startTime.has_value());
  EXPECT_TRUE(spinUntil([&] { return !accepts(mixed); }, 5000));
  EXPECT_EQ(exits_, 0);
}

TEST_F(RealCoreControllerTest, DelayTestsOfAHundredNodesStayWithinTheLimit) {
  std::string yaml = "proxies:\n";
  std::string names;
  QVariantList proxies;
  for (int i = 0; i < 100; ++i) {
    const std::string name = "n" + std::to_string(i);
    yaml += "  - {name: " + name + ", type: http, server: 127.0.0.1, port: " + std::to_string(originPort_) + "}\n";
    names += (i ? ", " : "") + name;
    proxies << QString::fromStdString(name);
  }
  yaml += "proxy-groups:\n  - {name: All, type: select, proxies: [" + names + "]}\nrules:\n  - MATCH,DIRECT\n";
  AppController& controller = make(yaml, freePort(), false);
  await(controller.initAsync());
  ASSERT_EQ(container_.read(coreStatusProvider()), CoreStatus::connected);

  std::vector<Proxy> nodes;
  for (int i = 0; i < 100; ++i) nodes.push_back(Proxy{"n" + std::to_string(i), "Http", std::nullopt});
  await(controller.delayTestAsync(nodes, originUrl().toStdString()));
  spinUntil([] { return false; }, 100);  // the store's last batch

  const DelayMap delays = container_.read(delayDataSourceProvider());
  ASSERT_TRUE(delays.contains(originUrl().toStdString()));
  const auto& measured = delays.at(originUrl().toStdString());
  EXPECT_EQ(measured.size(), 100u);
  for (const auto& [name, value] : measured) EXPECT_GT(value.value_or(-1), 0) << name;

  QProcess curl;
  curl.start(QStringLiteral("curl"), {QStringLiteral("-s"), QStringLiteral("--max-time"), QStringLiteral("5"),
                                      QStringLiteral("http://127.0.0.1:%1/stats").arg(originPort_)});
  ASSERT_TRUE(curl.waitForStarted(3000));
  spinUntil([&] { return curl.state() == QProcess::NotRunning; }, 10000);
  const Json stats = Json::parse(curl.readAllStandardOutput().toStdString(), nullptr, false);
  ASSERT_TRUE(stats.is_object());
  EXPECT_GE(stats["total"].get<int>(), 100);
  // At most 24 tests at once, and they do run side by side.
  EXPECT_LE(stats["max"].get<int>(), 24);
  EXPECT_GE(stats["max"].get<int>(), 8);
}

// A mixed port that another program holds: the start is refused, the user
// is told, and the app neither ends nor keeps a run.
TEST_F(RealCoreControllerTest, PortInUseAtStartIsShownAndNotFatal) {
  QTcpServer holder;
  ASSERT_TRUE(holder.listen(QHostAddress::LocalHost));
  AppController& controller = make("proxies: []\nrules:\n  - MATCH,DIRECT\n", holder.serverPort(), true);
  await(controller.initAsync());
  ASSERT_EQ(container_.read(coreStatusProvider()), CoreStatus::connected);
  spinUntil([&] { return !messages_.isEmpty(); }, 3000);
  EXPECT_TRUE(messages_.contains(AppLocalizations::current()->portConflictTip())) << messages_.join("|").toStdString();
  EXPECT_FALSE(state_.startTime.has_value());
  EXPECT_TRUE(container_.read(initProvider()));
  EXPECT_EQ(exits_, 0);
}

}  // namespace
}  // namespace norvane
