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

}  // namespace
}  // namespace norvane
