/*
 * Drives `StartButtonState` through the real `DashboardModel`, with a fake controller that records
 * the calls reaching it. The tests separate what the button shows at once after a tap from what
 * the model passes on after its delay, and change the run time in the app container to play the
 * engine's part. That container and the fake outlive a single test, so the fixture resets them
 * before each one.
 */
#include "app/views/dashboard/start_button_state.h"

#include <gtest/gtest.h>

#include <QTest>

#include "app/providers/app_notifiers.h"
#include "app/providers/app_store.h"
#include "app/providers/config_notifiers.h"
#include "app/views/dashboard/dashboard_model.h"
#include "app/views/dashboard/testing/fake_app_controller.h"

namespace norvane {
namespace {

using testing::FakeAppController;

class StartButtonStateTest : public ::testing::Test {
 protected:
  // The run and proxy values are reset before the calls are cleared and the fake is attached, so
  // every test starts idle with an empty record.
  void SetUp() override {
    setRun(false);
    setSystemProxy(false);
    FakeAppController::instance()->calls.clear();
    DashboardModel::instance()->setController(FakeAppController::instance());
  }
  void TearDown() override { DashboardModel::instance()->setController(nullptr); }

  static void setRun(bool running) {
    // The tests depend on whether a run time is present, not on its amount.
    appContainer().set(runTimeProvider(), running ? std::optional<std::int64_t>(1000) : std::nullopt);
  }
  static void setSystemProxy(bool on) {
    appContainer().update(networkSettingProvider(), [on](NetworkProps props) {
      props.systemProxy = on;
      return props;
    });
  }
  static bool systemProxy() { return appContainer().read(networkSettingProvider()).systemProxy; }
  static QStringList& calls() { return FakeAppController::instance()->calls; }
};

// A start the controller refuses (no profile, say) never sets a run time:
// when the controller says the request has ended the button goes back to
// its idle look and stops breathing.
TEST_F(StartButtonStateTest, ARefusedStartGoesBackToTheIdleLook) {
  StartButtonState state;
  state.setRouteVisible(true);
  state.setAnimationsAllowed(true);
  state.handleSwitchStart();
  EXPECT_TRUE(state.running());
  EXPECT_TRUE(state.breathing());
  // The tap is passed on after a delay, so the test waits for the recorded call before it plays
  // the controller's refusal.
  ASSERT_TRUE(QTest::qWaitFor([] { return !calls().isEmpty(); }, 5000));
  ASSERT_EQ(calls(), QStringList{QStringLiteral("updateStatus(true)")});
  // No run time was set, so settling finds the run still off and `running_` falls from true to
  // false, taking the breathing with it.
  emit FakeAppController::instance()->statusSettled();
  EXPECT_FALSE(state.running());
  EXPECT_FALSE(state.breathing());
  // A start that went through stays on.
  state.handleSwitchStart();
  setRun(true);
  emit FakeAppController::instance()->statusSettled();
  EXPECT_TRUE(state.running());
}

TEST_F(StartButtonStateTest, OnlyTheLastOfQuickTapsReachesTheController) {
  StartButtonState state;
  state.handleSwitchStart();  // start
  EXPECT_TRUE(state.running());
  EXPECT_TRUE(systemProxy());
  setSystemProxy(false);      // the second tap (a stop) must not set it again
  state.handleSwitchStart();  // stop, within 300 ms
  EXPECT_FALSE(state.running());
  // 450 ms outlasts the 300 ms delay counted from the second tap. A start that had survived would
  // show up as an extra entry before the stop.
  QTest::qWait(450);
  EXPECT_EQ(calls(), QStringList{QStringLiteral("updateStatus(false)")});
  EXPECT_FALSE(systemProxy());
}

TEST_F(StartButtonStateTest, StoppingLeavesTheSystemProxySettingAlone) {
  setRun(true);
  setSystemProxy(false);
  // Built after `setRun(true)`, because the constructor takes its first running state from the
  // model; the tap below is therefore a stop.
  StartButtonState state;
  ASSERT_TRUE(state.running());
  state.handleSwitchStart();
  QTest::qWait(450);
  EXPECT_EQ(calls(), QStringList{QStringLiteral("updateStatus(false)")});
  EXPECT_FALSE(systemProxy());
}

TEST_F(StartButtonStateTest, ShowsTheRequestUntilTheRunStateItselfChanges) {
  StartButtonState state;
  state.handleSwitchStart();
  EXPECT_TRUE(state.running());
  // Another change of the dashboard's state is not a change of the run.
  setSystemProxy(false);
  EXPECT_TRUE(state.running());
  // This step moves `lastRunSet_` to true while the button already shows running. Without it, the
  // later `setRun(false)` would be no change of the run and the requested look would stay.
  setRun(true);
  EXPECT_TRUE(state.running());
  setRun(false);  // the run ended (stopped elsewhere)
  EXPECT_FALSE(state.running());
  // Lets the delayed request from the tap run out here instead of during the next test.
  QTest::qWait(450);
}

TEST_F(StartButtonStateTest, BreathesOnlyWhileRunningInViewWithAnimations) {
  setRun(true);
  StartButtonState state;
  EXPECT_TRUE(state.breathing());
  struct Flag {
    const char* name;
    void (StartButtonState::*set)(bool);
    // The value that blocks breathing: true for expired, false for the other two. Its opposite
    // must bring the breathing back, so each flag is tested with the others permitting it.
    bool stopsAt;
  };
  const Flag flags[] = {{"expired", &StartButtonState::setExpired, true},
                        {"route hidden", &StartButtonState::setRouteVisible, false},
                        {"animations off", &StartButtonState::setAnimationsAllowed, false}};
  for (const Flag& flag : flags) {
    (state.*flag.set)(flag.stopsAt);
    EXPECT_FALSE(state.breathing()) << flag.name;
    (state.*flag.set)(!flag.stopsAt);
    EXPECT_TRUE(state.breathing()) << flag.name;
  }
  setRun(false);
  EXPECT_FALSE(state.breathing());
}

}  // namespace
}  // namespace norvane
