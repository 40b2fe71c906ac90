/*
 * Pins the figures the dashboard's layout, chart, flag and subscription helpers return, mostly at
 * the values where their result switches. The layout tests walk small tables of cases and stream
 * the input into each failure, so a broken row names itself. The helpers are called directly with
 * plain values, with no window or model involved. Only the expiry test touches state outside
 * itself: it changes the process's time zone and puts it back at the end.
 */
#include "app/views/dashboard/dashboard_math.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QTimeZone>
#include <ctime>
#include <utility>

namespace norvane {
namespace {

TEST(DashboardBodyLayoutTest, FollowsTheBodyHeightAtTheRowBorders) {
  struct Case {
    double height;
    DashboardBodyLayout layout;
  };
  // The lower border of each step belongs to the roomier layout: 720 and 640 still get it, 719.5
  // and 639 do not. Height 0 is valid input and gives the tightest layout.
  const Case cases[] = {
      {900, {16, 48, 88, false}}, {720, {16, 48, 88, false}}, {719.5, {16, 32, 24, true}},
      {640, {16, 32, 24, true}},  {639, {8, 20, 16, true}},   {0, {8, 20, 16, true}},
  };
  for (const Case& c : cases) EXPECT_EQ(dashboardBodyLayout(c.height), c.layout) << c.height;
}

TEST(DashboardBodyLayoutTest, StatusPillShowsTextFrom380AndVersionFrom520) {
  EXPECT_FALSE(showsCoreStatusText(379));
  EXPECT_TRUE(showsCoreStatusText(380));
  EXPECT_FALSE(showsCoreVersion(519));
  EXPECT_TRUE(showsCoreVersion(520));
}

TEST(EndDrawerTest, WidthAndGridFollowWindowAndTextScale) {
  // The drawer takes 92% of the window up to 400: 380 × 0.92 = 349.6, while 1000 × 0.92 = 920 is
  // capped.
  EXPECT_DOUBLE_EQ(endDrawerWidth(380), 349.6);
  EXPECT_DOUBLE_EQ(endDrawerWidth(1000), 400);
  struct Case {
    double innerWidth;
    double scale;
    DrawerGrid grid;
  };
  // Two columns need both an inner width of at least 360 and a text scale below 1.3. One column is
  // 92 + 46 × scale high but at least 140, so scale 1.0 (138) gives 140.
  const Case cases[] = {
      {349.6, 1.0, {1, 140}},  // a 380 window: below 360, one column
      {359.9, 1.0, {1, 140}},  //
      {360, 1.0, {2, 156}},    //
      {400, 1.29, {2, 156}},   //
      {400, 1.3, {1, 151.8}},  // 92 + 46 × 1.3
      {400, 1.4, {1, 156.4}},  //
      {300, 0.8, {1, 140}},    // 92 + 36.8 stays below the floor
  };
  for (const Case& c : cases) {
    const DrawerGrid grid = endDrawerGrid(c.innerWidth, c.scale);
    EXPECT_EQ(grid.columns, c.grid.columns) << c.innerWidth << " @" << c.scale;
    // Compared with a tolerance because sums such as 92 + 46 × 1.3 need not hit the written
    // decimal exactly in binary.
    EXPECT_NEAR(grid.cellHeight, c.grid.cellHeight, 1e-9) << c.innerWidth << " @" << c.scale;
  }
}

TEST(FeatureCardTest, LowerRowIs48UpToTextScale14) {
  EXPECT_DOUBLE_EQ(featureCardLowerRowHeight(0.8), 48);
  EXPECT_DOUBLE_EQ(featureCardLowerRowHeight(1.4), 48);
  EXPECT_DOUBLE_EQ(featureCardLowerRowHeight(1.5), 50);
}

TEST(SpeedPointsTest, TwoZeroPointsLeadTheSamples) {
  EXPECT_EQ(speedPoints({}), (std::vector<QPointF>{{0, 0}, {1, 0}}));
  // Each point's height is up plus down (100 + 20 = 120), and its x is the sample's index plus 2.
  // A zero sample keeps its place.
  EXPECT_EQ(speedPoints({{100, 20}, {0, 0}, {5, 5}}),
            (std::vector<QPointF>{{0, 0}, {1, 0}, {2, 120}, {3, 0}, {4, 10}}));
}

TEST(CountryFlagTest, TwoCharactersBecomeRegionalIndicators) {
  const auto flag = [](char32_t a, char32_t b) {
    const char32_t points[] = {a, b};
    return QString::fromUcs4(points, 2);
  };
  struct Case {
    QString code;
    QString shown;
  };
  // The offset is 127397: 'D' is 68, and 68 + 127397 = 0x1F1E9. Only codes of exactly two
  // characters are mapped; other lengths come back unchanged.
  const Case cases[] = {
      {QStringLiteral("DE"), flag(0x1F1E9, 0x1F1EA)},
      {QStringLiteral("de"), flag(0x1F1E9, 0x1F1EA)},  // upper-cased first
      {QStringLiteral("uS"), flag(0x1F1FA, 0x1F1F8)},
      {QStringLiteral("12"), flag(U'1' + 127397, U'2' + 127397)},  // outside the indicators, still mapped
      {QStringLiteral("usa"), QStringLiteral("usa")},              // kept as given, not upper-cased
      {QString(), QString()},
      {QStringLiteral("x"), QStringLiteral("x")},
  };
  for (const Case& c : cases) EXPECT_EQ(countryCodeToEmoji(c.code), c.shown) << c.code.toStdString();
}

TEST(SubscriptionUsageTest, BarAndLineOfUsageAndExpiry) {
  constexpr std::int64_t kGB = 1024LL * 1024 * 1024;
  const QString longTerm = QStringLiteral("Long term effective");

  // Upload and download count together: 1 + 1.5 = 2.5 GB of 10 GB is 0.25. An expiry of 0 means no
  // end date, so the given text stands in its place.
  const auto quarter = subscriptionUsage(SubscriptionInfo{kGB, kGB * 3 / 2, 10 * kGB, 0}, longTerm);
  ASSERT_TRUE(quarter);
  EXPECT_DOUBLE_EQ(quarter->progress, 0.25);
  EXPECT_EQ(quarter->line, QStringLiteral("2.5GB / 10GB · Long term effective"));

  // Usage beyond the total: a full bar, the real figures.
  const auto over = subscriptionUsage(SubscriptionInfo{6 * kGB, 6 * kGB, 10 * kGB, 0}, longTerm);
  ASSERT_TRUE(over);
  EXPECT_DOUBLE_EQ(over->progress, 1);
  EXPECT_EQ(over->line, QStringLiteral("12GB / 10GB · Long term effective"));

  // No total, however much was used: nothing at all.
  EXPECT_FALSE(subscriptionUsage(SubscriptionInfo{5, 5, 0, 0}, longTerm));
  EXPECT_FALSE(subscriptionUsage(std::nullopt, longTerm));
}

TEST(SubscriptionUsageTest, ExpiryIsTheLocalDate) {
  // 2027-03-01 00:30 UTC: still the previous day west of UTC.
  const std::int64_t expire = QDateTime(QDate(2027, 3, 1), QTime(0, 30), QTimeZone::utc()).toSecsSinceEpoch();
  // A null result means TZ was unset, which differs from set but empty; the restore below relies
  // on that.
  const QByteArray saved = qgetenv("TZ");
  // 00:30 UTC is 09:30 the same day in Seoul (UTC+9) and 16:30 the day before in Los Angeles
  // (UTC-8 on that date).
  const std::pair<const char*, const char*> zones[] = {{"Asia/Seoul", "2027-03-01"},
                                                       {"America/Los_Angeles", "2027-02-28"}};
  for (const auto& [zone, date] : zones) {
    qputenv("TZ", zone);
    // Makes the C library read the changed TZ; without it the local date could still follow the
    // previous zone.
    tzset();
    const auto usage = subscriptionUsage(SubscriptionInfo{0, 1024, 2048, expire}, QStringLiteral("never"));
    ASSERT_TRUE(usage);
    EXPECT_EQ(usage->line, QStringLiteral("1KB / 2KB · ") + QLatin1String(date)) << zone;
  }
  if (saved.isNull()) {
    qunsetenv("TZ");
  } else {
    qputenv("TZ", saved);
  }
  tzset();
}

}  // namespace
}  // namespace norvane
