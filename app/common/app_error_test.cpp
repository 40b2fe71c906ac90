#include "app/common/app_error.h"

#include <gtest/gtest.h>

namespace norvane {
namespace {

Outcome<int> half(int value) {
  if (value % 2) return fail(AppError(QStringLiteral("Not even"), AppError::fromStd("odd: " + std::to_string(value))));
  return value / 2;
}

TEST(AppError, TellsTheUserItsTextAndTheLogItsCauses) {
  EXPECT_EQ(half(8), 4);
  const Outcome<int> odd = half(3);
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().text(), QStringLiteral("Not even"));
  ASSERT_NE(odd.error().cause(), nullptr);
  EXPECT_EQ(odd.error().describe(), QStringLiteral("Not even: odd: 3"));

  // A quiet failure keeps its cause for the log and tells the user nothing.
  const AppError quiet(QString(), AppError(QStringLiteral("cancelled")));
  EXPECT_TRUE(quiet.quiet());
  EXPECT_EQ(quiet.describe(), QStringLiteral("cancelled"));
  // A step may fail with its text alone.
  const Outcome<void> step = std::unexpected(QStringLiteral("no profile"));
  EXPECT_EQ(step.error().describe(), QStringLiteral("no profile"));
  EXPECT_EQ(step.error().cause(), nullptr);
}

}  // namespace
}  // namespace norvane
