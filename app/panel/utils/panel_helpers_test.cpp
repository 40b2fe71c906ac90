/*
 * Pins down the texts and numbers that the display helpers and the password policy give the
 * panel's screens. Larger sets of cases are tables: a row holds an input and its expected result,
 * and a loop calls the function and streams the input, so a failure names its row. Rows sit on
 * both sides of a limit, such as 1023 and 1024 bytes. The expected words are English, so the
 * current localization must be English when the tests run.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/panel/utils/panel_display_helpers.h"
#include "app/panel/utils/panel_password_policy.h"

namespace norvane::panel {
namespace {

// The unit is chosen before rounding: 1048575 is still below 1024 * 1024, so it is divided by 1024
// to about 1023.999 and prints as 1024.00 KB, not 1.00 MB. A negative count stays in bytes.
TEST(PanelDisplayHelpers, TrafficCrossesEachUnitAtItsPowerOfTwo) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "0 B"},           {1023, "1023 B"},           {1024, "1.00 KB"},       {1048575, "1024.00 KB"},
      {1048576, "1.00 MB"}, {1073741823, "1024.00 MB"}, {1073741824, "1.00 GB"}, {5LL << 40, "5120.00 GB"},
      {-5, "-5 B"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(formatPanelTraffic(bytes), QLatin1String(text)) << bytes;
}

TEST(PanelDisplayHelpers, ErrorTextsOfCodesMarkersAndPlainMessages) {
  struct Case {
    std::optional<QString> error;
    std::optional<QString> fallback;
    const char* shown;
  };
  // The bare code shows Unknown as its argument. %E0 starts a UTF-8 sequence that never ends, so
  // it cannot be decoded and is shown raw. A known code wins over a given fallback, and a colon
  // alone does not make a text a code.
  const Case cases[] = {
      {QStringLiteral("ApiException: Exception: Token expired"), {}, "Token expired"},
      {QStringLiteral("panelCachedConfigStale:7"), {}, "Cached cloud configuration is older than 7 days"},
      {QStringLiteral("panelSubscribeProfileUpdateFailed:My%20Profile"),
       {},
       "Node configuration update failed: My Profile"},
      {QStringLiteral("panelSubscribeProfileUpdateFailed"), {}, "Node configuration update failed: Unknown"},
      {QStringLiteral("panelSubscribeProfileUpdateFailed:%E0"), {}, "Node configuration update failed: %E0"},
      {QStringLiteral("panelConfigNotReady"), {}, "Configuration is not ready. Please try again later."},
      {QStringLiteral("panelPasswordChangedSignInAgain"), QStringLiteral("Password changed successfully"),
       "The password was changed and the panel ended this session. Please sign in again with the new password."},
      {QStringLiteral("Wrong: e-mail or password"), {}, "Wrong: e-mail or password"},
      {QString(), QStringLiteral("Redeem failed"), "Redeem failed"},
      {std::nullopt, QStringLiteral("Login failed"), "Login failed"},
      {std::nullopt, {}, "Unknown"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(formatPanelError(c.error, c.fallback), QString::fromUtf8(c.shown))
        << c.error.value_or("<none>").toStdString();
}

TEST(PanelDisplayHelpers, ExpiryDateIsLocalOrNoExpiration) {
  EXPECT_EQ(formatPanelTimestampDate(std::nullopt), QStringLiteral("No Expiration"));
  // Both directions use local time, so the expected day holds in any zone; noon keeps clear of the
  // hours at which clocks change.
  const qint64 seconds = QDateTime(QDate(2030, 1, 2), QTime(12, 0)).toSecsSinceEpoch();
  EXPECT_EQ(formatPanelTimestampDate(seconds), QStringLiteral("2030-01-02"));
}

TEST(PanelDisplayHelpers, MoneyHasTwoDecimalsAndTheSymbolFirst) {
  EXPECT_EQ(formatPanelCents(1999), QString::fromUtf8("¥19.99"));
  EXPECT_EQ(formatPanelCents(0), QString::fromUtf8("¥0.00"));
  EXPECT_EQ(formatPanelCents(1999, QStringLiteral("$")), QStringLiteral("$19.99"));
  // The sign stays with the number, after the symbol.
  EXPECT_EQ(formatPanelCents(-100), QString::fromUtf8("¥-1.00"));
  EXPECT_EQ(formatPanelCentsValue(5), QStringLiteral("0.05"));
  // This function takes whole units, not cents, so 12 is twelve and not 0.12.
  EXPECT_EQ(formatPanelCurrency(12, 1), QString::fromUtf8("¥12.0"));
  EXPECT_EQ(formatPanelCurrency(1234567.5), QString::fromUtf8("¥1234567.50")) << "no thousands separators";
}

TEST(PanelDisplayHelpers, OrderTextsAndDates) {
  EXPECT_EQ(panelOrderPeriodText(QStringLiteral("half_year_price")), QStringLiteral("Semi-Annually"));
  EXPECT_EQ(panelOrderPeriodText(QStringLiteral("deposit")), QStringLiteral("Commission Transfer"));
  EXPECT_EQ(panelOrderPeriodText(QStringLiteral("weekly_price")), QStringLiteral("weekly_price"));
  EXPECT_EQ(panelOrderPeriodText(std::nullopt, QStringLiteral("-")), QStringLiteral("-"));
  EXPECT_EQ(panelOrderStatusText(3), QStringLiteral("Completed"));
  // Numbers outside the known statuses still need a visible text, unlike the types below, where 0
  // and none give an empty one.
  for (const int status : {5, -1}) EXPECT_EQ(panelOrderStatusText(status), QStringLiteral("Unknown"));
  EXPECT_EQ(panelOrderTypeText(2), QStringLiteral("Renewal"));
  EXPECT_EQ(panelOrderTypeText(0), QString());
  EXPECT_EQ(panelOrderTypeText(std::nullopt), QString());
  const qint64 seconds = QDateTime(QDate(2031, 2, 3), QTime(4, 5, 6)).toSecsSinceEpoch();
  EXPECT_EQ(formatPanelDate(seconds, QStringLiteral("yyyy-MM-dd HH:mm:ss")), QStringLiteral("2031-02-03 04:05:06"));
  EXPECT_EQ(formatPanelDate(seconds, QStringLiteral("MM-dd HH:mm")), QStringLiteral("02-03 04:05"));
}

TEST(PanelDisplayHelpers, PlanGridColumnsByWidth) {
  // Whole multiples of 380 decide: 1139 / 380 is just under 3 and gives 2, while 1140 gives 3. At
  // 680 the quotient of about 1.79 is raised to 2, and at 5000 the 13 is cut to 4.
  const std::pair<double, int> cases[] = {{679.9, 1},
                                          {680, 2},
                                          {1139, 2},
                                          {1140, 3},
                                          {1520, 4},
                                          {5000, 4},
                                          {std::numeric_limits<double>::infinity(), 1},
                                          {std::nan(""), 1}};
  for (const auto& [width, columns] : cases) EXPECT_EQ(planGridColumnCount(width), columns) << width;
}

TEST(PanelDisplayHelpers, CarouselPrefetchWrapsAndNeverRepeats) {
  EXPECT_EQ(carouselPrefetchIndexes(0, 1), (std::vector<int>{0}));
  // Index 2 of 2 wraps to 0, then comes 1; a third step would give 0 again, so the list stops at
  // two entries.
  EXPECT_EQ(carouselPrefetchIndexes(2, 2), (std::vector<int>{0, 1}));
  // A negative index counts back from the end: -1 of 3 is 2. The % operator alone would give -1
  // here.
  EXPECT_EQ(carouselPrefetchIndexes(-1, 3), (std::vector<int>{2, 0, 1}));
  EXPECT_EQ(carouselPrefetchIndexes(4, 5), (std::vector<int>{4, 0, 1}));
  EXPECT_TRUE(carouselPrefetchIndexes(0, 0).empty());
}

TEST(PanelPasswordPolicy, LengthCountsUtf16UnitsAndEmptyTakesThePagesMessage) {
  const QString astral = QString::fromUtf8("\xF0\x9F\x98\x80");  // two code units
  struct Case {
    QString text;
    std::optional<QString> emptyMessage;
    std::optional<QString> shown;
  };
  const QString length = QStringLiteral("Password length cannot be less than 8 characters");
  // Four of the two-unit characters make 8 units and pass; three and an "a" make 7 and fail. Eight
  // equal letters pass, so the rule asks for no variety.
  const Case cases[] = {
      {QString(), std::nullopt, QStringLiteral("Please enter password")},
      {QString(), length, length},
      {QStringLiteral("1234567"), std::nullopt, length},
      {QStringLiteral("12345678"), std::nullopt, std::nullopt},
      {QStringLiteral("aaaaaaaa"), std::nullopt, std::nullopt},
      {astral.repeated(4), std::nullopt, std::nullopt},
      {astral.repeated(3) + QStringLiteral("a"), std::nullopt, length},
  };
  for (const Case& c : cases)
    EXPECT_EQ(validatePanelPasswordInput(c.text, c.emptyMessage), c.shown) << c.text.toStdString();
}

TEST(PanelPasswordPolicy, BlanksNeverEnterAPassword) {
  // U+3000 is the ideographic space, which a pattern limited to ASCII blanks would leave in.
  EXPECT_EQ(withoutWhitespace(QStringLiteral("ab cd\tef\u3000gh\n")), QStringLiteral("abcdefgh"));
  // Eleven characters go in and 8 remain, exactly the minimum.
  EXPECT_FALSE(validatePanelPasswordInput(withoutWhitespace(QStringLiteral("ab cd ef gh"))));
}

TEST(PanelPasswordPolicy, EmailNeedsOneInnerAtSign) {
  const std::pair<const char*, bool> cases[] = {
      {"a@b", true},   {"  user@example.com  ", true},
      {"@b", false},   {"a@", false},
      {"a@@b", false}, {"a@b@c", false},
      {"ab", false},   {"", false},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(isValidAuthEmail(QString::fromUtf8(text)), valid) << text;
  EXPECT_EQ(validateAuthEmailInput(QStringLiteral("  ")), QStringLiteral("Please enter email"));
  EXPECT_EQ(validateAuthEmailInput(QStringLiteral("a@")), QStringLiteral("Please enter a valid email"));
  EXPECT_EQ(validateAuthEmailInput(QStringLiteral("a@b")), std::nullopt);
}

}  // namespace
}  // namespace norvane::panel
