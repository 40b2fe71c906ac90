// The controller over a stand-in core (start-up, exit bound, node and mode
// choices) and over the real NorvaneCore with real proxies on loopback.
#include "app/controller/app_controller.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QProcess>
#include <QTcpServer>
#include <atomic>
#include <thread>

#include "app/applog/diagnostic_log.h"
#include "app/common/app_error.h"
#include "app/controller/controller_fixture.h"
#include "app/controller/run_state.h"
#include "app/l10n/app_localizations.h"
#include "app/platform/dns_override.h"
#include "app/platform/system_proxy_controller.h"
#include "app/providers/delay_tester.h"
#include "app/tools/picker.h"

namespace norvane {
namespace {

using namespace std::chrono_literals;

QCoro::Task<> never() {
  Completer<bool> pending;
  co_await pending.wait();
}

// Exit ends within the watchdog's bound whatever the steps do: a core that
// never answers and a system-proxy removal that never returns only cost
// their own time limits.
TEST_F(ControllerTest, ExitFinishesInTimeWhenCoreAndSystemProxyHang) {
  qputenv("FAKE_CORE_MODE", "silent");
  SystemProxyController hanging([](int, QStringList) -> QCoro::Task<bool> { co_return true; },
                                []() -> QCoro::Task<bool> {
                                  co_await never();
                                  co_return true;
                                },
                                [](int) -> QCoro::Task<bool> { co_return true; });
  AppController& controller = make(options(), [&](ControllerEnv& env) { env.systemProxy = &hanging; });
  ASSERT_TRUE(await(core_->preload()).has_value());
  state_.startTime = QDateTime::currentDateTime();

  QElapsedTimer clock;
  clock.start();
  await(controller.handleExitAsync());
  EXPECT_EQ(exits_, 1);
  EXPECT_EQ(hardExits_, 0);
  EXPECT_LT(clock.elapsed(), 2000);
  EXPECT_GE(clock.elapsed(), 450);  // the removal's own 500 ms limit
  EXPECT_FALSE(container_.read(runTimeProvider()).has_value());
  EXPECT_FALSE(QFile::exists(service_->socketPath()));
}

// The watchdog runs on a thread of its own: a step that blocks the event
// loop cannot keep the process alive.
TEST_F(ControllerTest, WatchdogEndsTheProcessWhileTheLoopIsBlocked) {
  SystemProxyController blocking([](int, QStringList) -> QCoro::Task<bool> { co_return true; },
                                 []() -> QCoro::Task<bool> {
                                   std::this_thread::sleep_for(900ms);
                                   co_return true;
                                 },
                                 [](int) -> QCoro::Task<bool> { co_return true; });
  ControllerTimings timings;
  timings.exitWatchdog = 300ms;
  AppController& controller = make(
      options(), [&](ControllerEnv& env) { env.systemProxy = &blocking; }, timings);
  clock_.start();
  await(controller.handleExitAsync());
  // It fired while the loop was still blocked inside the step.
  EXPECT_EQ(hardExits_, 1);
  EXPECT_LT(hardExitAt_, 800);
}

// With settings that were not read cleanly the profile list is the empty
// default: the orphan sweep must not run, or every profile would go.
TEST_F(ControllerTest, OrphanSweepRunsOnlyOverUsableSettings) {
  for (const bool usable : {false, true}) {
    SCOPED_TRACE(usable);
    QFile::remove(recordPath());
    QDir().mkpath(paths_->profilesPath());
    QFile orphan(paths_->getProfilePath(QStringLiteral("lost")));
    ASSERT_TRUE(orphan.open(QIODevice::WriteOnly));
    orphan.close();
    AppController& controller = make(options(), [&](ControllerEnv& env) { env.preferencesUsable = usable; });
    await(controller.initAsync());
    EXPECT_TRUE(container_.read(initProvider()));
    spinUntil([&] { return !recordedCalls("deleteFile").empty(); }, usable ? 3000 : 500);
    const auto deletes = recordedCalls("deleteFile");
    if (usable) {
      ASSERT_EQ(deletes.size(), 1u);
      EXPECT_EQ(QString::fromStdString(deletes[0]["data"].get<std::string>()),
                paths_->getProfilePath(QStringLiteral("lost")));
    } else {
      EXPECT_TRUE(deletes.empty());
    }
    controller_.reset();
    core_.reset();
    service_.reset();
  }
}

// A crash left the system's resolvers overridden: the start puts them back.
TEST_F(ControllerTest, StartUpRepairsTheSystemDnsLeftByACrashedRun) {
  struct RecordingDns : DnsOverride {
    QCoro::Task<> updateDns(bool restore) override {
      calls.push_back(restore);
      co_return;
    }
    std::vector<bool> calls;
  } dns;
  AppController& controller = make(options(), [&](ControllerEnv& env) { env.dns = &dns; });
  await(controller.initAsync());
  EXPECT_EQ(dns.calls, std::vector<bool>{true});
}

TEST_F(ControllerTest, ModeChoosesTheShownGroup) {
  struct Case {
    Mode mode;
    std::vector<Group> groups;
    std::string shown;
  };
  auto group = [](std::string name, std::optional<bool> hidden) {
    Group g;
    g.name = std::move(name);
    g.hidden = hidden;
    return g;
  };
  const Case cases[] = {
      // A group without a "hidden" key counts as shown.
      {Mode::direct, {group("GLOBAL", false), group("Auto", std::nullopt), group("B", false)}, "Auto"},
      {Mode::rule, {group("GLOBAL", false), group("Hidden", true), group("B", false)}, "B"},
      {Mode::rule, {group("GLOBAL", std::nullopt)}, "Proxy"},
      {Mode::global, {group("A", false)}, "GLOBAL"},
  };
  AppController& controller = make();
  addProfile("p", "proxies: []\n");
  for (const Case& c : cases) {
    container_.set(groupsProvider(), c.groups);
    controller.changeMode(c.mode);
    EXPECT_EQ(container_.read(patchTravineConfigProvider()).mode, c.mode);
    EXPECT_EQ(controller.getCurrentGroupName().toString().toStdString(), c.shown);
  }
  // The cycle, three steps back to the start, the shown group untouched.
  controller.changeMode(Mode::rule);
  const QVariant shown = controller.getCurrentGroupName();
  for (int i = 0; i < 3; ++i) controller.updateMode();
  EXPECT_EQ(container_.read(patchTravineConfigProvider()).mode, Mode::rule);
  EXPECT_EQ(controller.getCurrentGroupName(), shown);
}

TEST_F(ControllerTest, GlobalChoiceUsesTheLandingNameOnlyWhereItShould) {
  struct Case {
    std::string group, node;
    bool landing;
    std::string sent;
  };
  const std::string md5 = QCryptographicHash::hash("node-a", QCryptographicHash::Md5).toHex().toStdString();
  const Case cases[] = {
      {"GLOBAL", "node-a", true, "__vt_landing_target__" + md5},
      {"GLOBAL", "DIRECT", true, "DIRECT"},
      {"GLOBAL", "__vt_landing_base__x", true, "__vt_landing_base__x"},
      {"Proxy", "node-a", true, "node-a"},
      {"GLOBAL", "node-a", false, "node-a"},
  };
  bool landing = false;
  AppController& controller = make(options(), [&](ControllerEnv& env) { env.landingActive = [&] { return landing; }; });
  ASSERT_TRUE(await(core_->preload()).has_value());
  for (const Case& c : cases) {
    QFile::remove(recordPath());
    landing = c.landing;
    await(controller.changeProxyAsync(c.group, c.node));
    const auto sent = recordedCalls("changeProxy");
    ASSERT_EQ(sent.size(), 1u);
    const Json data = sent[0]["data"];
    EXPECT_EQ(data.value("group-name", ""), c.group);
    EXPECT_EQ(data.value("proxy-name", ""), c.sent);
  }
}

// Taps on proxy cards: every tap is recorded in the profile at once, one
// engine change (the last tap) follows the burst.
TEST_F(ControllerTest, ProxyCardTapsCollapseIntoOneChange) {
  ControllerTimings timings;
  timings.debounce = 100ms;
  AppController& controller = make(options(), {}, timings);
  addProfile("p", "proxies: []\n");
  ASSERT_TRUE(await(core_->preload()).has_value());
  for (const char* node : {"a", "b", "c"}) {
    controller.updateCurrentSelectedMap(QStringLiteral("Proxy"), QString::fromLatin1(node));
    EXPECT_EQ(container_.read(currentProfileIdProvider()), "p");
    EXPECT_EQ(getProfile(container_.read(profilesProvider()), "p")->selectedMap.at("Proxy"), node);
    controller.changeProxyDebounce(QStringLiteral("Proxy"), QString::fromLatin1(node));
  }
  ASSERT_TRUE(spinUntil([&] { return !recordedCalls("changeProxy").empty(); }, 3000));
  // A further change would come within one more debounce period.
  spinUntil([] { return false; }, 300);
  const auto changes = recordedCalls("changeProxy");
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0]["data"].value("proxy-name", ""), "c");
}

// A node picked just before the run starts is in the engine before the
// run's listeners open, and the debounced change does not come again.
TEST_F(ControllerTest, APickJustBeforeAStartReachesTheEngineFirst) {
  ControllerTimings timings;
  timings.debounce = 1500ms;
  AppController& controller = make(options(), {}, timings);
  addProfile("p", "proxies: []\n");
  ASSERT_TRUE(await(core_->preload()).has_value());
  useOwnMixedPort();
  controller.updateCurrentSelectedMap(QStringLiteral("Proxy"), QStringLiteral("b"));
  controller.changeProxyDebounce(QStringLiteral("Proxy"), QStringLiteral("b"));
  await(controller.updateStatusAsync(true));
  ASSERT_TRUE(state_.startTime.has_value());
  int changeAt = -1, listenAt = -1, index = 0;
  for (const Json& line : recorded()) {
    const std::string method = line.value("method", "");
    if (method == "changeProxy" && changeAt < 0) changeAt = index;
    if (method == "startListener" && listenAt < 0) listenAt = index;
    ++index;
  }
  ASSERT_GE(changeAt, 0) << "the pick was sent";
  ASSERT_GE(listenAt, 0) << "the run opened its listeners";
  EXPECT_LT(changeAt, listenAt) << "the pick came first";
  // Past the debounce period nothing is sent again.
  spinUntil([] { return false; }, 1800);
  EXPECT_EQ(recordedCalls("changeProxy").size(), 1u);
  EXPECT_EQ(recordedCalls("changeProxy")[0]["data"].value("proxy-name", ""), "b");
}

TEST_F(ControllerTest, StartAndStopMarkTheRun) {
  AppController& controller = make();
  ASSERT_TRUE(await(core_->preload()).has_value());
  // The stand-in core says yes to every listener; the run's port is this
  // test's own (the real core's refusal is tried in the real-core tests).
  useOwnMixedPort();
  // Without a profile there is nothing to run, and the message says so.
  await(controller.updateStatusAsync(true));
  EXPECT_FALSE(state_.startTime.has_value());
  EXPECT_EQ(messages_, QStringList{AppLocalizations::current()->nullProfileDesc()});
  messages_.clear();

  addProfile("p", "rules:\n  - MATCH,DIRECT\n");
  await(controller.updateStatusAsync(true));
  EXPECT_TRUE(messages_.isEmpty());
  EXPECT_TRUE(state_.startTime.has_value());
  await(controller.updateStatusAsync(false));
  EXPECT_FALSE(state_.startTime.has_value());
  EXPECT_EQ(exits_, 0);

  // A "yes" while nothing accepts on the port is no run.
  ownMixedPort_.close();
  await(controller.updateStatusAsync(true));
  EXPECT_FALSE(state_.startTime.has_value());
  EXPECT_EQ(messages_, QStringList{AppLocalizations::current()->portConflictTip()});
}

TEST_F(ControllerTest, FailedStepIsReportedOnceAsNoticeOrMessage) {
  struct Case {
    SafeRunOptions options;
    bool notice;
  };
  const Case cases[] = {
      {{.title = "t", .silence = true, .needLoading = false}, true},
      {{.title = "t", .silence = false, .needLoading = false}, false},
      // The busy flag implies a quiet report.
      {{.title = "t", .silence = false, .needLoading = true}, true},
  };
  AppController& controller = make();
  for (const Case& c : cases) {
    messages_.clear();
    OperationStep failing = []() -> QCoro::Task<Outcome<void>> { co_return std::unexpected(QStringLiteral("broken")); };
    const bool ok = await(controller.safeRun(failing, c.options));
    EXPECT_FALSE(ok);
    EXPECT_EQ(controller.notices()->currentText() == "broken", c.notice);
    EXPECT_EQ(messages_.size(), c.notice ? 0 : 1);
    controller.notices()->cancel(controller.notices()->currentId());
  }
}

// The operations' plain messages (a refused set-up, a lost run) have only
// Confirm; a quiet failure, already told by its step, leaves no warning line.
TEST_F(ControllerTest, PlainMessagesCannotBeCancelledAndQuietFailuresLogNothing) {
  AppController& controller = make();
  ASSERT_TRUE(await(core_->preload()).has_value());
  std::vector<bool> cancelable;
  QObject::connect(
      &controller, &AppController::messageRequested,
      [&](int, const QString&, const QString&, const QString&, const QString&, bool c) { cancelable.push_back(c); });
  QStringList warnings;
  CommonPrint::instance().setSink([&](const Log& log) {
    if (log.logLevel == LogLevel::warning) warnings << QString::fromStdString(log.payload);
  });
  controller.operationsHost().showMessage(QStringLiteral("Profile: refused"));
  controller.operationsHost().runLost(QStringLiteral("Profile: refused, run stopped"));
  EXPECT_TRUE(spinUntil([&] { return cancelable.size() == 2; }, 3000));
  EXPECT_EQ(cancelable, (std::vector<bool>{false, false}));

  warnings.clear();
  OperationStep quiet = []() -> QCoro::Task<Outcome<void>> { co_return std::unexpected(QString()); };
  EXPECT_FALSE(await(controller.safeRun(quiet, {})));
  OperationStep told = []() -> QCoro::Task<Outcome<void>> { co_return std::unexpected(QStringLiteral("broken")); };
  EXPECT_FALSE(await(controller.safeRun(told, {})));
  CommonPrint::instance().setSink({});
  EXPECT_EQ(warnings, QStringList{QStringLiteral("[APP] null===> broken")});
}

}  // namespace
}  // namespace norvane

namespace norvane {
namespace {

// Answers the save dialog with `answer` (none: cancelled).
class ScriptedSaveDialog final : public FileDialogs {
 public:
  std::optional<QString> answer;
  std::optional<QString> saveFileName(const QString&, const QString&) override { return answer; }
  std::optional<QString> openFileName(const QString&, const QString&) override { return std::nullopt; }
};

TEST_F(ControllerTest, LogExportWritesEveryLineAndConfirmsOnlyAWrittenFile) {
  ScriptedSaveDialog dialog;
  AppController& controller = make(options(), [&](ControllerEnv& env) { env.fileDialogs = &dialog; });
  QStringList messages;
  QObject::connect(&controller, &AppController::messageRequested, &controller, [&](int id, const QString& text) {
    messages << text;
    controller.answerMessage(id, true);
  });
  int exports = 0;
  QObject::connect(&controller, &AppController::logsExported, &controller, [&] { ++exports; });
  container_.set(logsProvider(), {Log{LogLevel::info, "first", "2026-12-17 10:00:00"},
                                  Log{LogLevel::warning, "second", "2026-12-17 10:00:01"}});

  const struct {
    std::optional<QString> file;
    bool confirmed;
  } cases[] = {{std::nullopt, false}, {QDir(dir_.path()).filePath(QStringLiteral("out/logs.log")), true}};
  for (const auto& c : cases) {
    messages.clear();
    dialog.answer = c.file;
    const int before = exports;
    controller.exportLogs();
    ASSERT_TRUE(spinUntil([&] { return exports > before; }));
    spinUntil([] { return false; }, 100);
    EXPECT_EQ(messages, c.confirmed ? QStringList{AppLocalizations::current()->exportSuccess()} : QStringList{});
  }
  QFile written(*cases[1].file);
  ASSERT_TRUE(written.open(QIODevice::ReadOnly));
  EXPECT_EQ(written.readAll(),
            "Log(logLevel: LogLevel.info, payload: first, dateTime: 2026-12-17 10:00:00)\n"
            "Log(logLevel: LogLevel.warning, payload: second, dateTime: 2026-12-17 10:00:01)");
}

}  // namespace
}  // namespace norvane
