/*
 * Drives CoreManager with a real CoreEventManager and a host that records its calls, so no core
 * process is involved. A test sends events, runs the Qt event loop until the recorded state or a
 * log line shows the result, and then compares the counts. Waits are cut to milliseconds. Where
 * nothing more should happen, the loop is run for a fixed time first, so that an unwanted call has
 * the chance to show up.
 */
#include "app/core/core_manager.h"

#include <gtest/gtest.h>
#include <qcoro/qcorotimer.h>

#include "app/common/app_error.h"
#include "app/core/fake_core_fixture.h"

namespace norvane {
namespace {

using std::chrono::milliseconds;

// The app state as the listener sees it; restarts succeed from attempt
// `succeedFrom` on (0: never).
class FakeHost : public CoreManagerHost {
 public:
  // Reading clears the mark, so it covers one crash and the next one counts again.
  bool takeCoreRestartMark() override { return std::exchange(restartMark, false); }
  bool isForeground() const override { return foreground; }
  void showNotifier(const QString& text) override { notices.push_back(text); }
  CoreStatus coreStatus() const override { return status; }
  void setCoreStatus(CoreStatus s) override { status = s; }
  bool isStart() const override { return started; }
  // Finishes without suspending, as shutdownCore() does, so crash() runs straight on to the wait
  // before the first restart.
  QCoro::Task<> cleanupRuntimeAfterCoreDisconnected() override {
    ++cleanups;
    co_return;
  }
  QCoro::Task<> shutdownCore() override {
    ++shutdowns;
    co_return;
  }
  QCoro::Task<Outcome<void>> restartCore(bool restoreStart) override {
    restarts.push_back(restoreStart);
    // The restart just recorded is counted too, so 1 lets the first one succeed and 3 the third.
    // The status is set as well because recoverCore() reads it afterwards.
    if (succeedFrom > 0 && static_cast<int>(restarts.size()) >= succeedFrom) {
      status = CoreStatus::connected;
      co_return Outcome<void>{};
    }
    co_return std::unexpected(QStringLiteral("core would not start"));
  }
  void addLog(const Log& log) override { logs.push_back(log); }
  void addRequest(const TrackerInfo& info) override { requests.push_back(info); }
  void setDelay(const Delay& delay) override { delays.push_back(delay); }
  void updateGroupsDebounce() override { ++groupUpdates; }
  QCoro::Task<std::optional<ExternalProvider>> getExternalProvider(std::string name) override {
    if (name == "missing") co_return std::nullopt;
    ExternalProvider provider;
    provider.name = name;
    co_return provider;
  }
  void setProvider(const std::optional<ExternalProvider>& provider) override { providers.push_back(provider); }
  void startLog() override { logSwitch.push_back(true); }
  void stopLog() override { logSwitch.push_back(false); }

  bool restartMark = false;
  bool foreground = true;
  bool started = true;
  int succeedFrom = 0;
  // Starts as connected, since crash() goes no further for a core that is already disconnected.
  CoreStatus status = CoreStatus::connected;
  int cleanups = 0;
  int shutdowns = 0;
  int groupUpdates = 0;
  // One entry for each restart, holding the restoreStart value it was given.
  std::vector<bool> restarts;
  std::vector<QString> notices;
  std::vector<Log> logs;
  std::vector<TrackerInfo> requests;
  std::vector<Delay> delays;
  std::vector<std::optional<ExternalProvider>> providers;
  // The log switch calls in order, true for a start and false for a stop.
  std::vector<bool> logSwitch;
};

// The tests create the manager as a local variable, so it goes before the host and the events, to
// which it keeps references and which its destructor still uses.
class CoreManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CommonPrint::instance().setSink([this](const Log& log) { printed.push_back(log.payload); });
  }
  // The sink captured this fixture; left in place, a later log line would write into a destroyed
  // object.
  void TearDown() override { CommonPrint::instance().setSink({}); }

  // The attempts wait 20, 40 and 60 ms with these values, and the debounce of 100 ms is well below
  // the 300 ms the last test waits for surplus refreshes.
  CoreRecoveryTimings fast() {
    CoreRecoveryTimings t;
    t.attemptStep = milliseconds(20);
    t.resetAfter = milliseconds(150);
    t.updateDelayDebounce = milliseconds(100);
    t.loadedProviderDebounce = milliseconds(100);
    return t;
  }
  bool printedLine(const std::string& text) const {
    return std::find(printed.begin(), printed.end(), "[APP] " + text) != printed.end();
  }

  FakeHost host;
  // A manager of the fixture's own, not the process-wide one, so listeners and queued events do
  // not carry over between tests.
  CoreEventManager events;
  std::vector<std::string> printed;
};

// One crash leads to three attempts, which all fail because succeedFrom stays 0. Clean-up,
// shutdown and notice are expected once, since crash() does them and the retries go through
// recoverCore() alone.
TEST_F(CoreManagerTest, FailedRestartsStopAfterThreeAttempts) {
  CoreManager manager(host, events, true, fast());
  events.sendEvent(CoreEvent{CoreEventType::crash, "socket done"});
  ASSERT_TRUE(spinUntil([&] { return printedLine("Auto reconnect core stopped after 3 attempts"); }));
  // The seconds in these lines follow from the attempt number, 2 * n, and not from the shortened
  // timings.
  EXPECT_TRUE(printedLine("Core crash detected: socket done, auto reconnect 1/3 in 2s"));
  EXPECT_TRUE(printedLine("Core crash detected: socket done, auto reconnect 2/3 in 4s"));
  EXPECT_TRUE(printedLine("Core crash detected: socket done, auto reconnect 3/3 in 6s"));
  EXPECT_TRUE(printedLine("Auto reconnect core failed: core would not start"));
  EXPECT_EQ(host.restarts, (std::vector<bool>{true, true, true}));
  EXPECT_EQ(host.status, CoreStatus::disconnected);
  EXPECT_EQ(host.cleanups, 1);
  EXPECT_EQ(host.shutdowns, 1);
  EXPECT_EQ(host.notices, (std::vector<QString>{QStringLiteral("socket done")}));
  EXPECT_FALSE(manager.recovering());
}

TEST_F(CoreManagerTest, SuccessfulRestartAndCounterResetAfterConnected) {
  host.succeedFrom = 1;
  host.foreground = false;
  CoreManager manager(host, events, false, fast());
  events.sendEvent(CoreEvent{CoreEventType::crash, "socket done"});
  // Both conditions are needed: the restart is recorded inside recoverCore(), which clears its
  // flag only afterwards.
  ASSERT_TRUE(spinUntil([&] { return host.restarts.size() == 1 && !manager.recovering(); }));
  EXPECT_EQ(manager.attempts(), 1);
  EXPECT_TRUE(host.notices.empty());  // hidden app: no notice
  // The fake host reports no status changes, so the test does it in place of the state layer. The
  // count then falls to 0 after 150 ms.
  manager.coreStatusChanged(CoreStatus::connected);
  EXPECT_TRUE(spinUntil([&] { return manager.attempts() == 0; }, 1000));
}

TEST_F(CoreManagerTest, CrashOfTheOwnRestartIsIgnoredAndOneWhileLinkingIsRecovered) {
  CoreManager manager(host, events, true, fast());
  host.restartMark = true;
  events.sendEvent(CoreEvent{CoreEventType::crash, "socket done"});
  // The condition never holds, so the loop runs for the full 200 ms, ten times the wait before a
  // first restart.
  spinUntil([] { return false; }, 200);
  EXPECT_FALSE(host.restartMark);
  EXPECT_TRUE(host.restarts.empty());
  EXPECT_EQ(host.cleanups, 0);
  EXPECT_TRUE(host.notices.empty());

  // The new core dies while it is still being linked.
  host.status = CoreStatus::connecting;
  events.sendEvent(CoreEvent{CoreEventType::crash, "socket done"});
  ASSERT_TRUE(spinUntil([&] { return host.restarts.size() == 1; }));
  EXPECT_EQ(host.cleanups, 1);
  EXPECT_EQ(host.notices.size(), 1u);

  // A core already seen as lost needs nothing more.
  host.status = CoreStatus::disconnected;
  events.sendEvent(CoreEvent{CoreEventType::crash, "socket done"});
  spinUntil([] { return false; }, 200);
  // The recovery from the crash before may still be retrying here, so the clean-ups are compared
  // and not the restarts.
  EXPECT_EQ(host.cleanups, 1);
}

TEST_F(CoreManagerTest, EventsReachTheStateAndDelaysRebuildGroupsOnce) {
  CoreManager manager(host, events, false, fast());
  EXPECT_EQ(host.logSwitch, (std::vector<bool>{false}));
  manager.openLogsChanged(true);
  EXPECT_EQ(host.logSwitch, (std::vector<bool>{false, true}));
  events.sendEvent(CoreEvent{CoreEventType::log, Json{{"LogLevel", "error"}, {"Payload", "boom"}}});
  events.sendEvent(CoreEvent{CoreEventType::request, Json::parse(R"({"id":"c","upload":0,"download":0,)"
                                                                 R"("start":"2024-01-02T03:04:05Z","metadata":{},)"
                                                                 R"("chains":[],"rule":"","rulePayload":""})")});
  // Malformed on purpose: it must be dropped without holding up the events queued behind it.
  events.sendEvent(CoreEvent{CoreEventType::request, "not a record"});
  for (int i = 0; i < 5; ++i) events.sendEvent(CoreEvent{CoreEventType::delay, Json{{"name", "n"}, {"url", "u"}}});
  events.sendEvent(CoreEvent{CoreEventType::loaded, "missing"});
  events.sendEvent(
      CoreEvent{CoreEventType::loadFailed, Json{{"name", "sub"}, {"error", "open sub.yaml: no such file"}}});
  events.sendEvent(CoreEvent{CoreEventType::loadFailed, "not a record"});
  ASSERT_TRUE(spinUntil([&] { return host.groupUpdates > 0; }));
  // Goes on after the first refresh, so a surplus one would be counted.
  spinUntil([] { return false; }, 300);
  EXPECT_EQ(host.groupUpdates, 2);  // one for the burst of delays, one for the loaded provider
  EXPECT_EQ(host.delays.size(), 5u);
  EXPECT_EQ(host.requests.size(), 1u);
  // One is the log event and the other is made from the load failure; the malformed failure adds
  // none.
  ASSERT_EQ(host.logs.size(), 2u);
  // A provider that failed to load is shown to the user, with its reason.
  EXPECT_EQ(host.notices,
            (std::vector<QString>{QStringLiteral("boom"),
                                  QStringLiteral("[Provider] sub failed to load: open sub.yaml: no such file")}));
  // A provider the host does not know is still passed on, as an empty optional.
  EXPECT_EQ(host.providers, (std::vector<std::optional<ExternalProvider>>{std::nullopt}));
}

}  // namespace
}  // namespace norvane
