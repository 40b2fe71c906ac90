#include "app/core/completer.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QPointer>
#include <string>

#include "app/core/fake_core_fixture.h"

namespace norvane {
namespace {

QCoro::Task<std::optional<std::string>> waitText(Completer<std::string> completer,
                                                 std::optional<std::chrono::milliseconds> limit) {
  auto waiting = completer.wait(limit);
  auto value = co_await waiting;
  co_return value;
}

TEST(CompleterTest, WaitersGetTheValueOrNoneAfterTheirLimit) {
  Completer<std::string> completer;
  QElapsedTimer clock;
  clock.start();
  auto early = waitText(completer, std::chrono::milliseconds(50));
  auto patient = waitText(completer, std::nullopt);
  EXPECT_EQ(await(std::move(early)), std::nullopt);
  EXPECT_GE(clock.elapsed(), 50);
  EXPECT_TRUE(completer.complete("a long value that does not fit a small string"));
  EXPECT_FALSE(completer.complete("second"));
  EXPECT_EQ(await(std::move(patient)), "a long value that does not fit a small string");
  EXPECT_EQ(await(waitText(completer, std::nullopt)), "a long value that does not fit a small string");
}

TEST(CompleterTest, CarriesGuardedPointers) {
  QObject object;
  Completer<QPointer<QObject>> completer;
  completer.complete(QPointer<QObject>(&object));
  auto task = completer.wait();
  auto value = await(std::move(task));
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(value->data(), &object);
}

// Waits on `completer` and records how the coroutine ended: "value",
// "none" (the limit passed) or "unwound" (its frame went without either).
QCoro::Task<> waitAndRecord(Completer<int> completer, std::optional<std::chrono::milliseconds> limit,
                            std::string& outcome) {
  struct Unwound {
    std::string& outcome;
    ~Unwound() {
      if (outcome.empty()) outcome = "unwound";
    }
  } unwound{outcome};
  const auto value = co_await completer.wait(limit);
  outcome = value ? "value" : "none";
}

// A scope's cancel ends the coroutines suspended in it, whatever they wait
// for, before it returns; their later steps never run.
TEST(TaskScopeTest, CancelUnwindsTheWaitsOfTheScopeAtOnce) {
  const std::optional<std::chrono::milliseconds> limits[] = {std::nullopt, std::chrono::milliseconds(60000)};
  for (const auto limit : limits) {
    Completer<int> answer;
    std::string outcome;
    TaskScope scope;
    scope.spawn([&] { return waitAndRecord(answer, limit, outcome); });
    EXPECT_EQ(scope.running(), 1);
    scope.cancel();
    EXPECT_EQ(outcome, "unwound");
    EXPECT_EQ(scope.running(), 0);
    // A late answer resumes nothing.
    answer.complete(1);
    spinUntil([] { return false; }, 20);
    EXPECT_EQ(outcome, "unwound");
  }
}

// A cancelled scope refuses new waits at once; another scope is untouched.
TEST(TaskScopeTest, ScopesAreIndependentAndACancelledOneRefusesWaits) {
  Completer<int> answer;
  std::string kept, refused;
  TaskScope keeping, cancelled;
  cancelled.cancel();
  keeping.spawn([&] { return waitAndRecord(answer, std::nullopt, kept); });
  cancelled.spawn([&] { return waitAndRecord(answer, std::nullopt, refused); });
  EXPECT_EQ(refused, "unwound");
  EXPECT_EQ(cancelled.running(), 0);
  answer.complete(7);
  EXPECT_TRUE(spinUntil([&] { return !kept.empty(); }));
  EXPECT_EQ(kept, "value");
  EXPECT_EQ(keeping.running(), 0);
}

QCoro::Task<> twoWaits(Completer<int> first, Completer<int> second, std::string& outcome) {
  co_await first.wait();
  co_await waitAndRecord(second, std::nullopt, outcome);
}

// A coroutine resumed from the loop goes on in its scope: its next wait is
// cancelled with the scope; a scope's end cancels what it still holds.
TEST(TaskScopeTest, AResumedTaskStaysInItsScope) {
  Completer<int> first, second, third;
  std::string inScope, elsewhere;
  TaskScope scope;
  {
    TaskScope other;
    scope.spawn([&] { return twoWaits(first, second, inScope); });
    other.spawn([&] { return waitAndRecord(third, std::nullopt, elsewhere); });
    first.complete(1);
    spinUntil([] { return false; }, 20);
    EXPECT_TRUE(inScope.empty());
    scope.cancel();
    EXPECT_EQ(inScope, "unwound");
    EXPECT_TRUE(elsewhere.empty());
  }
  EXPECT_EQ(elsewhere, "unwound");
}

}  // namespace
}  // namespace norvane
