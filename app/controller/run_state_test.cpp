/*
 * Drives starts and stops of a run against a fake core link whose answers each test sets, waiting
 * for the coroutines with QCoro::waitFor. A failed start must give the right reason and leave no
 * start time, no running scheduler and no task run. A successful one must run its tasks, and a
 * later start without a list must run them again.
 */
#include "app/controller/run_state.h"

#include <gtest/gtest.h>

#include "app/l10n/app_localizations.h"
#include "app/state/global_state.h"

namespace norvane {
namespace {

using namespace std::chrono_literals;

// `linked` and `opens` are the answers given to the run, and the counters record its calls. The
// hooks capture `this`, so the fake must outlive the RunState built from its link.
struct FakeLink {
  bool linked = true;
  bool opens = true;
  int startCalls = 0;
  int stopCalls = 0;

  // Sets only the first three hooks. Without the other two, the core's own answer decides and a
  // failure gets the general message.
  RunState::CoreLink link() {
    return {[this] { return linked; },
            [this]() -> QCoro::Task<bool> {
              ++startCalls;
              co_return opens;
            },
            [this]() -> QCoro::Task<bool> {
              ++stopCalls;
              co_return true;
            }};
  }
};

UpdateTaskScheduler::UpdateTask counting(int& runs) {
  return [&runs]() -> QCoro::Task<> {
    ++runs;
    co_return;
  };
}

TEST(RunStateTest, AStartThatCannotListenIsNoRunAndSaysWhy) {
  const QString conflict = AppLocalizations::current()->portConflictTip();
  const struct {
    bool linked, opens, listens;
    QString refusal;
    QString reason;
  } cases[] = {
      {false, true, true, {}, QStringLiteral("The core is not running.")},
      {false, true, true, QStringLiteral("refused"), QStringLiteral("refused")},
      {true, false, true, {}, conflict},
      {true, true, false, {}, conflict},
      {true, true, false, QStringLiteral("refused"), QStringLiteral("refused")},
  };
  // Each row fails at one step: not linked (the first two), listener refused (the third), or
  // opened with nothing accepting (the last two). Where a refusal text is given, it replaces the
  // general message.
  for (const auto& c : cases) {
    GlobalState state;
    FakeLink core{.linked = c.linked, .opens = c.opens};
    RunState::CoreLink link = core.link();
    link.listening = [&c]() -> QCoro::Task<bool> { co_return bool{c.listens}; };
    link.failureReason = [&c] { return c.refusal; };
    RunState run(state, link, 10ms);
    int runs = 0;
    const auto started = QCoro::waitFor(run.handleStart(std::vector{counting(runs)}));
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error(), c.reason);
    EXPECT_FALSE(state.startTime.has_value());
    EXPECT_FALSE(run.tasksRunning());
    // Stays 0 because the scheduler is started only after all checks have passed.
    EXPECT_EQ(runs, 0);
  }
}

// Neither optional hook is set here, so the core's refusal alone has to clear the mark and give
// the port-conflict text.
TEST(RunStateTest, RefusedListenersUndoTheStartWithThePortConflictText) {
  GlobalState state;
  FakeLink core{.opens = false};
  RunState run(state, core.link(), 10ms);
  int runs = 0;
  const auto started = QCoro::waitFor(run.handleStart(std::vector{counting(runs)}));
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(), AppLocalizations::current()->portConflictTip());
  EXPECT_FALSE(state.startTime.has_value());
  EXPECT_FALSE(run.tasksRunning());
  EXPECT_EQ(runs, 0);
}

TEST(RunStateTest, StartWithoutTasksRestartsThePreviousList) {
  GlobalState state;
  FakeLink core;
  RunState run(state, core.link(), 10ms);
  int runs = 0;
  ASSERT_TRUE(QCoro::waitFor(run.handleStart(std::vector{counting(runs)})).has_value());
  QCoro::waitFor(run.handleStop());
  EXPECT_FALSE(state.startTime.has_value());
  EXPECT_FALSE(run.tasksRunning());
  EXPECT_EQ(core.stopCalls, 1);
  const int before = runs;
  ASSERT_TRUE(QCoro::waitFor(run.handleStart()).has_value());
  // The run kept the first list, so a start without an argument runs the same task again by the
  // time it has been awaited.
  EXPECT_GT(runs, before);
  EXPECT_TRUE(state.isStart());
}

}  // namespace
}  // namespace norvane
