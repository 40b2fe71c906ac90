/*
 * Runs LogsModel against the app's shared container and checks the payloads shown, the resets and
 * revisions signalled, and the level colours. The fixture empties the log list around each test
 * and lowers the capacity to 4, so that old lines drop out after a few additions. Lines added
 * while the page is active arrive through the throttler and have to be waited for, whereas
 * activation and filter changes are checked at once.
 */
#include "app/views/logs/logs_model.h"

#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <QTest>

#include "app/providers/app_notifiers.h"
#include "app/providers/app_store.h"

namespace norvane::logs {
namespace {

Log line(LogLevel level, std::string payload) {
  Log log;
  log.logLevel = level;
  log.payload = std::move(payload);
  log.dateTime = "2026-12-17 18:00:00";
  return log;
}

QStringList shown(const LogsModel& model) {
  QStringList out;
  for (int i = 0; i < model.rowCount(); ++i) out.append(model.index(i, 0).data(LogsModel::PayloadRole).toString());
  return out;
}

class LogsPage : public ::testing::Test {
 protected:
  void SetUp() override {
    state_.globalState().logsCapacity = 4;
    state_.set(logsProvider(), {});
  }
  void TearDown() override {
    state_.set(logsProvider(), {});
    state_.globalState().logsCapacity = capacity_;
  }
  ProviderContainer& state_ = appContainer();
  // Initialised when the fixture is constructed, before SetUp lowers the capacity, so it holds the
  // value TearDown has to put back.
  std::size_t capacity_ = appContainer().globalState().logsCapacity;
};

TEST_F(LogsPage, NewLinesComeInAtTheTopAndTheOldestLeaveWithoutAReset) {
  LogsModel model;
  QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
  model.setActive(true);
  // Created after the activation, so only resets caused by the steps below are counted.
  QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
  const struct {
    std::vector<const char*> added;
    QStringList rows;
  } steps[] = {
      {{"one", "two"}, {"two", "one"}},
      {{"three"}, {"three", "two", "one"}},
      {{"four", "five"}, {"five", "four", "three", "two"}},                    // capacity 4: "one" left at the bottom
      {{"six", "seven", "eight", "nine"}, {"nine", "eight", "seven", "six"}},  // all replaced
  };
  // Each step waits for its rows before the next one adds lines; otherwise the throttler could
  // merge two steps into one update and the reset count would mean nothing.
  for (const auto& step : steps) {
    for (const char* text : step.added) addLog(state_, line(LogLevel::info, text));
    ASSERT_TRUE(QTest::qWaitFor([&] { return shown(model) == step.rows; }, 1500))
        << shown(model).join(',').toStdString();
  }
  EXPECT_EQ(resets.count(), 1) << "only the step that kept none of the shown lines rebuilt the list";
}

TEST_F(LogsPage, LevelChipsAndSearch) {
  for (const auto& log : {line(LogLevel::info, "dial tcp ok"), line(LogLevel::warning, "slow dns "),
                          line(LogLevel::error, "refused"), line(LogLevel::info, "Warm up")})
    addLog(state_, log);
  // Made after the lines were added: the constructor reads the stored list itself, so they need no
  // throttled update.
  LogsModel model;
  model.setActive(true);
  // Rows are expected newest first. The query "war" finds "Warm up" by its payload, ignoring case,
  // and "slow dns " by its level name, warning.
  const struct {
    QStringList keywords;
    QString query;
    QStringList rows;
  } cases[] = {
      {{"info"}, "", {"Warm up", "dial tcp ok"}},
      {{"info", "error"}, "", {}},                                   // two different levels: no line has both
      {{}, "war", {"Warm up", "slow dns "}},                         // the level's name or the payload
      {{}, "dns ", {"slow dns "}},                                   // a trailing blank counts
      {{}, "", {"Warm up", "refused", "slow dns ", "dial tcp ok"}},  // lines come back on both sides
  };
  // Both filters are set in each case, so nothing carries over from the one before.
  for (const auto& c : cases) {
    model.setKeywords(c.keywords);
    model.setQuery(c.query);
    EXPECT_EQ(shown(model), c.rows) << c.keywords.join(',').toStdString() << " / " << c.query.toStdString();
  }
}

TEST_F(LogsPage, HiddenPageOnlyStoresAndABurstIsOneUpdate) {
  LogsModel model;
  addLog(state_, line(LogLevel::info, "while hidden"));
  // Longer than the 300 ms throttle interval, so an update that was merely pending would have
  // shown up by now.
  QTest::qWait(400);
  EXPECT_EQ(model.rowCount(), 0);
  model.setActive(true);
  EXPECT_EQ(shown(model), QStringList{"while hidden"}) << "taken at once when shown";
  QSignalSpy revisions(&model, &LogsModel::revisionChanged);
  for (const char* text : {"a", "b", "c"}) addLog(state_, line(LogLevel::debug, text));
  // Still the one row from the activation: the three new lines are stored but the update has not
  // run yet.
  EXPECT_EQ(model.rowCount(), 1);
  ASSERT_TRUE(QTest::qWaitFor([&] { return model.rowCount() == 4; }, 1000));
  // Leaves time for a second, late update, which would raise the revision count above 1.
  QTest::qWait(400);
  EXPECT_EQ(revisions.count(), 1);
}

TEST(LogLevelColors, FromTheStandardPalette) {
  EXPECT_FALSE(levelColor(LogLevel::info)) << "the theme's text colour";
  EXPECT_EQ(levelColor(LogLevel::debug)->name(), QStringLiteral("#bdbdbd"));
  EXPECT_EQ(levelColor(LogLevel::error)->name(), QStringLiteral("#ff5252"));
  EXPECT_EQ(levelColor(LogLevel::silent)->name(), QStringLiteral("#616161"));
  const QColor warning = *levelColor(LogLevel::warning);
  // The tolerance leaves room for rounding in the colour conversion.
  EXPECT_NEAR(warning.lightnessF(), QColor(0xFF, 0xAB, 0x40).lightnessF() - 0.1, 0.01);
  EXPECT_NEAR(warning.hslHueF(), QColor(0xFF, 0xAB, 0x40).hslHueF(), 0.01);
}

}  // namespace
}  // namespace norvane::logs
