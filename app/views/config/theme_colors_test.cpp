// The colour list's edits and the colour grid's measures.
#include "app/views/config/theme_colors.h"

#include <gtest/gtest.h>

namespace norvane::config {
namespace {

// Must equal the default theme's primary colour, because the deletion cases expect the fallback to
// land on it.
constexpr std::int64_t kAccent = 0xFF4A90E2;

// The widths 288 and 289 sit on either side of a column step. Width 0 still gives three columns,
// but its side would be (0 - 32) / 3, so that case covers the clamp.
TEST(ThemeColors, GridColumnsAndSquares) {
  const struct {
    double width;
    int columns;
    double side;
  } cases[] = {
      {200, 3, 56},  // (200 - 2 * 16) / 3
      {500, 6, (500 - 5 * 16) / 6.0},
      {288, 3, (288 - 32) / 3.0},  // exactly 3 × 96
      {289, 4, (289 - 48) / 4.0},
      {0, 3, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(themeColorColumns(c.width), c.columns) << c.width;
    EXPECT_DOUBLE_EQ(themeColorSide(c.width), c.side) << c.width;
  }
}

TEST(ThemeColors, DeletingChoosesTheAccentOrTheSystemColour) {
  ThemeProps theme = ThemeProps::defaultThemeProps();
  // One colour is listed twice so that a case can show that only its first entry goes, and that
  // the primary colour falls back although the second entry remains.
  theme.primaryColors = {0xFF795548, kAccent, 0xFF03A9F4, 0xFF795548};
  const struct {
    const char* what;
    std::optional<std::int64_t> primary;
    std::int64_t removed;
    std::vector<std::int64_t> list;
    std::optional<std::int64_t> after;
  } cases[] = {
      {"another colour: the primary stays", 0xFF03A9F4, 0xFF795548, {kAccent, 0xFF03A9F4, 0xFF795548}, 0xFF03A9F4},
      {"the primary, accent still listed", 0xFF03A9F4, 0xFF03A9F4, {0xFF795548, kAccent, 0xFF795548}, kAccent},
      {"the primary that is the accent", kAccent, kAccent, {0xFF795548, 0xFF03A9F4, 0xFF795548}, std::nullopt},
      {"only the first of equal entries", 0xFF795548, 0xFF795548, {kAccent, 0xFF03A9F4, 0xFF795548}, kAccent},
      {"a colour not listed", 0xFF03A9F4, 0x12345678, theme.primaryColors, 0xFF03A9F4},
      {"alpha counts", 0xFF03A9F4, 0x0003A9F4, theme.primaryColors, 0xFF03A9F4},
  };
  for (const auto& c : cases) {
    // Each case edits a fresh copy, so no deletion carries over into the next case.
    ThemeProps start = theme;
    start.primaryColor = c.primary;
    const ThemeProps after = deleteThemeColor(start, c.removed);
    EXPECT_EQ(after.primaryColors, c.list) << c.what;
    EXPECT_EQ(after.primaryColor, c.after) << c.what;
  }
}

// Zero is a valid colour value and must not be mistaken for "no colour", neither when it is added
// nor when it is looked up.
TEST(ThemeColors, TransparentBlackIsAddedLikeAnyColour) {
  const ThemeProps theme = ThemeProps::defaultThemeProps();
  const auto added = addThemeColor(theme, 0);
  ASSERT_TRUE(added);
  EXPECT_EQ(added->primaryColors.back(), 0);
  EXPECT_FALSE(addThemeColor(*added, 0));
  EXPECT_FALSE(themeColorsAtDefaults(*added)) << "the list no longer equals the default one";
  // Comparing whole records shows that the deletion undoes the addition exactly and leaves the
  // primary colour alone, as that was not the entry removed.
  EXPECT_EQ(deleteThemeColor(*added, 0), theme);
}

}  // namespace
}  // namespace norvane::config
