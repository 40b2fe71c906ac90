/*
 * Checks the debouncer and the throttler, mostly on a hand-driven clock. A table of scenarios is
 * played step by step, and the log of runs and drops is compared with the expected one. Further
 * tests call each from inside its own function, where the debouncer starts a new delay and the
 * throttler refuses. The last test repeats a burst on real Qt timers.
 */
#include "app/common/debouncer.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QStringList>
#include <QTest>

#include "app/common/manual_timer_source.h"
#include "app/common/throttler.h"

namespace norvane {
namespace {

using std::chrono::milliseconds;

enum class Op { Debounce, Throttle, ThrottleFire, CancelDebounce, CancelThrottle };

// The time counts from the start of the scenario, not from the previous step, so steps must be
// listed in rising order. Cancel steps do not use the label.
struct Step {
  int atMs;
  Op op;
  FunctionTag tag;
  QString label;
};

struct Scenario {
  const char* name;
  std::vector<Step> steps;
  // "label@ms" for each run, "label:dropped" for each throttled call dropped.
  QStringList expected;
};

// Plays the steps on a hand-driven clock with the default 600 ms windows and
// records what ran when.
QStringList play(const std::vector<Step>& steps) {
  ManualTimerSource clock;
  Debouncer debouncer(clock);
  Throttler throttler(clock);
  QStringList seen;
  for (const Step& step : steps) {
    // Moves the clock by the difference, for example 499 ms from a step at 100 to one at 599. What
    // falls due on the way runs before the step acts, so a throttle window ending at 600 is
    // already over for a step at 600.
    clock.advance(milliseconds(step.atMs) - clock.now());
    // The label is copied into the function, and the time is read when it runs, not when it is
    // scheduled.
    auto run = [&seen, &clock, label = step.label] { seen << label + u'@' + QString::number(clock.now().count()); };
    bool dropped = false;
    switch (step.op) {
      case Op::Debounce:
        debouncer.call(step.tag, run);
        break;
      case Op::Throttle:
        dropped = throttler.call(step.tag, run);
        break;
      case Op::ThrottleFire:
        dropped = throttler.call(step.tag, run, Throttler::kDefaultDuration, true);
        break;
      case Op::CancelDebounce:
        debouncer.cancel(step.tag);
        break;
      case Op::CancelThrottle:
        throttler.cancel(step.tag);
        break;
    }
    // With fire the function runs inside the call itself, so its entry is already logged by this
    // point.
    if (dropped) seen << step.label + QStringLiteral(":dropped");
  }
  // Far longer than the 600 ms windows, so whatever is still pending runs before the log is
  // returned.
  clock.advance(milliseconds(10'000));
  return seen;
}

TEST(DebounceAndThrottle, Scenarios) {
  // The times follow from the 600 ms window. A debounce restarts it, so a last call at 200 runs at
  // 800. A throttle does not: the call at 0 runs at 600, the one at 100 is dropped, and the one at
  // 700 opens a window that ends at 1300.
  const std::vector<Scenario> scenarios = {
      {"burst runs the last call 600 ms after it",
       {{0, Op::Debounce, FunctionTag::updateGroups, "x"},
        {100, Op::Debounce, FunctionTag::updateGroups, "y"},
        {200, Op::Debounce, FunctionTag::updateGroups, "z"}},
       {"z@800"}},
      {"tags do not cancel each other",
       {{0, Op::Debounce, FunctionTag::updateGroups, "x"}, {100, Op::Debounce, FunctionTag::checkIp, "y"}},
       {"x@600", "y@700"}},
      {"debounce cancel drops the pending call",
       {{0, Op::Debounce, FunctionTag::updateGroups, "x"}, {599, Op::CancelDebounce, FunctionTag::updateGroups, ""}},
       {}},
      {"debounce after cancel starts afresh",
       {{0, Op::Debounce, FunctionTag::updateGroups, "x"},
        {100, Op::CancelDebounce, FunctionTag::updateGroups, ""},
        {200, Op::Debounce, FunctionTag::updateGroups, "y"}},
       {"y@800"}},
      {"throttle runs the first call when the window ends and drops the rest",
       {{0, Op::Throttle, FunctionTag::updateGroups, "x"},
        {100, Op::Throttle, FunctionTag::updateGroups, "y"},
        {700, Op::Throttle, FunctionTag::updateGroups, "z"}},
       {"y:dropped", "x@600", "z@1300"}},
      {"throttle with fire runs at once; the window ends on time",
       {{0, Op::ThrottleFire, FunctionTag::updateGroups, "x"},
        {599, Op::ThrottleFire, FunctionTag::updateGroups, "y"},
        {600, Op::ThrottleFire, FunctionTag::updateGroups, "z"}},
       {"x@0", "y:dropped", "z@600"}},
      {"throttle cancel drops the trailing call and opens the next window at once",
       {{0, Op::Throttle, FunctionTag::updateGroups, "x"},
        {100, Op::CancelThrottle, FunctionTag::updateGroups, ""},
        {100, Op::Throttle, FunctionTag::updateGroups, "y"}},
       {"y@700"}},
      {"throttle cancel after fire accepts the next call",
       {{0, Op::ThrottleFire, FunctionTag::updateGroups, "x"},
        {100, Op::CancelThrottle, FunctionTag::updateGroups, ""},
        {100, Op::ThrottleFire, FunctionTag::updateGroups, "y"}},
       {"x@0", "y@100"}},
      {"throttle tags are separate",
       {{0, Op::Throttle, FunctionTag::updateGroups, "x"}, {10, Op::Throttle, FunctionTag::checkIp, "y"}},
       {"x@600", "y@610"}},
  };
  for (const Scenario& scenario : scenarios) {
    EXPECT_EQ(play(scenario.steps), scenario.expected) << scenario.name;
  }
}

TEST(Debouncer, FunctionMayDebounceItselfAgain) {
  ManualTimerSource clock;
  Debouncer debouncer(clock);
  QList<qint64> runs;
  // The function refers to itself by reference, so it has to stay alive until the clock has been
  // advanced.
  std::function<void()> again = [&] {
    runs << clock.now().count();
    if (runs.size() < 3) debouncer.call(FunctionTag::updateGroups, again, milliseconds(100));
  };
  debouncer.call(FunctionTag::updateGroups, again, milliseconds(100));
  // One advance covers the whole chain: each run starts the next 100 ms delay from its own due
  // time, and the third starts none, which leaves the tag free.
  clock.advance(milliseconds(1000));
  EXPECT_EQ(runs, (QList<qint64>{100, 200, 300}));
  EXPECT_FALSE(debouncer.isPending(FunctionTag::updateGroups));
}

TEST(Throttler, CallFromInsideTheFunctionIsDropped) {
  // Without fire the function runs at the end of the window, with fire inside the outer call. In
  // both cases the tag must still be taken while it runs.
  for (bool fire : {false, true}) {
    ManualTimerSource clock;
    Throttler throttler(clock);
    int runs = 0;
    // Starts empty, so a function that never ran cannot pass for one whose inner call was
    // accepted.
    std::optional<bool> innerDropped;
    throttler.call(
        FunctionTag::updateGroups,
        [&] {
          ++runs;
          innerDropped = throttler.call(
              FunctionTag::updateGroups, [&] { ++runs; }, milliseconds(100), fire);
        },
        milliseconds(100), fire);
    clock.advance(milliseconds(1000));
    EXPECT_EQ(runs, 1) << "fire " << fire;
    EXPECT_EQ(innerDropped, true) << "fire " << fire;
    EXPECT_FALSE(throttler.isPending(FunctionTag::updateGroups)) << "fire " << fire;
  }
}

// On the Qt loop's own timers a burst runs once, no sooner than its delay;
// a later call of the same tag, queued after it, shows that no second run of
// the burst was pending.
TEST(Debouncer, RunsOnTheQtEventLoop) {
  Debouncer debouncer;
  int runs = 0;
  QElapsedTimer elapsed;
  elapsed.start();
  for (int k = 0; k < 3; ++k)
    debouncer.call(
        FunctionTag::checkIp, [&] { ++runs; }, milliseconds(50));
  // The 5000 ms are only an upper bound; the wait ends with the first run. Five percent off 50 ms
  // leaves 47.5, which whole milliseconds can show as 47.
  ASSERT_TRUE(QTest::qWaitFor([&] { return runs > 0; }, 5000));
  // Coarse timers may fire up to 5 % early.
  EXPECT_GE(elapsed.elapsed(), 47);
  bool sentinel = false;
  debouncer.call(
      FunctionTag::checkIp, [&] { sentinel = true; }, milliseconds(50));
  ASSERT_TRUE(QTest::qWaitFor([&] { return sentinel; }, 5000));
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace norvane
