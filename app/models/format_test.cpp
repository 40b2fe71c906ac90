/*
 * Pins the display texts at the points where they change: unit steps, rounding halves, age
 * thresholds and the edges of the key table. Most tests walk a table of input and expected text,
 * with the failing input printed alongside. The expected wording is English, so the relative-age
 * and hot-key checks need the English localization to be current.
 */
#include "app/models/format.h"

#include <gtest/gtest.h>

#include <cmath>

namespace norvane {
namespace {

TEST(AppFormat, TrafficAmounts) {
  struct Case {
    double bytes;
    std::string shown;
    std::string shortValue;
    std::string shortUnit;
  };
  // 1.25 MB separates the two roundings, 1.3 against 1. The 1023.96 GB row shows that rounding up
  // to 1024 does not change the unit, and the last row that amounts past TB stay in TB.
  const std::vector<Case> cases = {
      {0, "0B", "0", " B"},
      {1023, "1023B", "1023", " B"},
      {1024, "1KB", "1", " KB"},
      {1536, "1.5KB", "2", " KB"},
      {1048576 * 1.25, "1.3MB", "1", " MB"},
      {1048576 * 2.5, "2.5MB", "3", " MB"},
      {1024.0 * 1024 * 1024 * 1023.96, "1024GB", "1024", " GB"},
      {std::pow(1024.0, 5) * 2, "2048TB", "2048", " TB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(traffic(c.bytes).show(), c.shown);
    EXPECT_EQ(shortTraffic(c.bytes), (TrafficShow{c.shortValue, c.shortUnit}));
  }
  EXPECT_EQ(traffic(0), (TrafficShow{"0", "B"}));
}

TEST(AppFormat, Fixed) {
  // 0.04 and 0.05 lie on either side of the first half, and 99.96 carries into the whole part,
  // leaving no digit after the point.
  const std::vector<std::pair<double, std::string>> cases = {
      {1.0, "1"}, {1.25, "1.3"}, {10.0, "10"}, {0.04, "0"}, {0.05, "0.1"}, {99.96, "100"}, {1023.5, "1023.5"}};
  for (const auto& [value, text] : cases) EXPECT_EQ(fixed(value), text) << value;
}

TEST(AppFormat, RelativeAge) {
  // No zone in the text means local time, so the date checks below hold in whichever time zone the
  // test runs.
  const QDateTime now = QDateTime::fromString("2024-06-01T12:00:00", Qt::ISODate);
  struct Case {
    qint64 secondsAgo;
    std::string text;
  };
  const qint64 day = 86400;
  // Pairs sit on both sides of a threshold, such as 59 and 60 seconds or 364 and 365 days. 800
  // days divides to 2 whole years.
  const std::vector<Case> cases = {
      {0, "Just now"},           {59, "Just now"},
      {60, "1 minute ago"},      {59 * 60, "59 minutes ago"},
      {61 * 60, "1 hour ago"},   {23 * 3600, "23 hours ago"},
      {day, "1 day ago"},        {29 * day, "29 days ago"},
      {30 * day, "1 month ago"}, {364 * day, "12 months ago"},
      {365 * day, "1 year ago"}, {800 * day, "2 years ago"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.secondsAgo);
    EXPECT_EQ(lastUpdateTimeDesc(now.addSecs(-c.secondsAgo), now), c.text);
  }
  EXPECT_EQ(showDate(now), "2024-06-01");
  EXPECT_EQ(showFullDate(now.addSecs(5)), "2024-06-01 12:00:05");
  EXPECT_TRUE(isBeforeNow(QDateTime::currentDateTime().addSecs(-1)));
  // A full minute ahead, so a slow run does not reach the tested time before the comparison.
  EXPECT_FALSE(isBeforeNow(QDateTime::currentDateTime().addSecs(60)));
}

TEST(AppFormat, Texts) {
  EXPECT_EQ(toMd5("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_TRUE(isUrl("https://a.b/c"));
  EXPECT_TRUE(isUrl("ftp://host"));
  EXPECT_FALSE(isUrl("HTTP://host"));
  EXPECT_FALSE(isUrl(" http://host"));
  EXPECT_TRUE(isSvg("icon.svg"));
  EXPECT_FALSE(isSvg("icon.SVG"));

  // The payload ends at the line break; the text after it would otherwise make the decoding fail.
  EXPECT_EQ(getBase64("data:image/png;base64,aGVsbG8=\nnext line"), QByteArray("hello"));
  EXPECT_EQ(getBase64("data:image/png,aGVsbG8="), std::nullopt);
  EXPECT_EQ(getBase64("data:image/png;base64,"), std::nullopt);
  EXPECT_EQ(getBase64("data:image/png;base64,@@not base64@@"), std::nullopt);
}

TEST(AppFormat, KeyLabels) {
  // Covers both ends of each computed run, and 0x32, a gap between the named keys.
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {0x70004, "A"},        {0x7001D, "Z"},
      {0x7001E, "1"},        {0x70027, "0"},
      {0x70031, "\\"},       {0x70034, "\""},
      {0x70039, "CAPSLOCK"}, {0x7003A, "F1"},
      {0x70045, "F12"},      {0x7004F, "→"},
      {0x700E3, "⌘"},        {0x700E7, "⌘"},
      {0x12, "FN"},          {0x70068, "Unknown"} /* F13 */,
      {0x70032, "Unknown"},
  };
  for (const auto& [key, label] : cases) EXPECT_EQ(keyLabel(key), label) << std::hex << key;
  // Shift is listed first but control comes out first, because the set orders its members.
  EXPECT_EQ(hotKeyLabel({KeyboardModifier::shift, KeyboardModifier::control}, 0x70004), "CTRL SHIFT+A");
  EXPECT_EQ(hotKeyLabel({KeyboardModifier::meta}, std::nullopt), "No HotKey");
}

}  // namespace
}  // namespace norvane
