/*
 * Checks the helpers against tables of inputs and expected results, and the random ones against
 * the form their results must have. Table tests stream the input or the case name into the failure
 * message, so a broken row can be told from its neighbours. Asserts stand before a value is
 * dereferenced, expectations where the loop can go on. No test shares state with another.
 */
#include "app/common/utils.h"

#include <gtest/gtest.h>

#include <QDate>
#include <QRegularExpression>
#include <QSet>

namespace norvane {
namespace {

// Parts left out count as zero, so "1.2" equals "1.2.0". Parts compare as numbers: build 4 is
// below build 10 and minor 10 above minor 9, where text order would say the opposite.
TEST(Utils, CompareVersions) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  };
  const Case cases[] = {
      {"1.2", "1.2.0", 0},    {"1.2.3+4", "1.2.3+10", -1}, {"2.0.0", "1.9.9+99", 1}, {"1", "1.0.0+0", 0},
      {"1.10.0", "1.9.0", 1}, {"0.9.9", "1.0.0", -1},      {"1.2.3", "1.2.3+1", -1}, {"1.2.4", "1.2.3+99", 1},
  };
  for (const Case& c : cases) {
    const auto result = Utils::compareVersions(c.a, c.b);
    // The assert ends the test here on an error, since the line below reads the value.
    ASSERT_TRUE(result.has_value()) << c.a << " " << c.b;
    EXPECT_EQ(*result, c.expected) << c.a << " vs " << c.b;
  }
  // Each bad text is tried on both sides, so a good first version cannot hide an error in the
  // second. An empty part, as in "1..2", is an error, unlike a part missing at the end.
  for (const char* bad : {"1.x.0", "", "1..2", "1.2.3+beta", "v1.2"}) {
    EXPECT_FALSE(Utils::compareVersions(bad, "1.0.0").has_value()) << bad;
    EXPECT_FALSE(Utils::compareVersions("1.0.0", bad).has_value()) << bad;
  }
}

// Only digits in parentheses at the very end count as a number, so "a(1)b" and "name()" get a new
// "(1)". The 20-digit label is too large for a 64-bit integer and still has to carry into a 21st
// digit.
TEST(Utils, GetOverwriteLabel) {
  const std::pair<QString, QString> cases[] = {
      {"name", "name(1)"},       {"name(2)", "name(3)"},     {"name(7)", "name(8)"},
      {"name(99)", "name(100)"}, {"name(100)", "name(101)"}, {"(1)", "(2)"},
      {"a(1)b", "a(1)b(1)"},     {"name()", "name()(1)"},    {"x(99999999999999999999)", "x(100000000000000000000)"},
  };
  for (const auto& [label, expected] : cases)
    EXPECT_EQ(Utils::getOverwriteLabel(label), expected) << label.toStdString();
}

// The filename* form wins even when it comes second, but one without the two quote marks falls
// back to filename. A semicolon inside quotes belongs to the name.
TEST(Utils, GetFileNameForDisposition) {
  const std::pair<std::optional<QString>, std::optional<QString>> cases[] = {
      {QString("attachment; filename*=UTF-8''%E4%B8%AD.yaml"), QString::fromUtf8("\xE4\xB8\xAD.yaml")},
      {QString("attachment; filename=sub.yaml"), QString("sub.yaml")},
      {QString("attachment; filename=plain.yaml; filename*=UTF-8''%E4%B8%AD.yaml"),
       QString::fromUtf8("\xE4\xB8\xAD.yaml")},
      {QString("attachment; filename=\"a b;c.yaml\""), QString("a b;c.yaml")},
      {QString("attachment; FILENAME=up.yaml"), QString("up.yaml")},
      {QString("attachment; filename*=UTF-8''first''rest"), QString("first")},
      {QString("attachment; filename*=noquotes.yaml; filename=fallback.yaml"), QString("fallback.yaml")},
      {QString("attachment"), std::nullopt},
      {QString("inline; name=x"), std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(Utils::getFileNameForDisposition(value), expected) << value.value_or("<none>").toStdString();
  }
}

// 3,723,000 ms are 3723 s, so 1 h 2 min 3 s. From 100 hours the seconds go: 360,300,000 ms are 100
// h 5 min, "100:05".
TEST(Utils, GetTimeText) {
  const std::pair<std::optional<qint64>, QString> cases[] = {
      {std::nullopt, "00:00:00"}, {0, "00:00:00"},           {-5, "00:00:00"},        {999, "00:00:00"},
      {3'723'000, "01:02:03"},    {359'999'000, "99:59:59"}, {360'000'000, "100:00"}, {360'300'000, "100:05"},
  };
  for (const auto& [ms, expected] : cases) EXPECT_EQ(Utils::getTimeText(ms), expected) << ms.value_or(-1);
  EXPECT_EQ(Utils::getDateStringLast2(7), "07");
  EXPECT_EQ(Utils::getDateStringLast2(42), "42");
}

TEST(Utils, GetLocaleForString) {
  EXPECT_FALSE(Utils::getLocaleForString(std::nullopt));
  EXPECT_FALSE(Utils::getLocaleForString(QString("a_b_c_d")));
  const auto zh = Utils::getLocaleForString(QString("zh_Hant_TW"));
  ASSERT_TRUE(zh);
  EXPECT_EQ(zh->language(), QLocale::Chinese);
  EXPECT_EQ(zh->script(), QLocale::TraditionalChineseScript);
  EXPECT_EQ(zh->territory(), QLocale::Taiwan);
  const auto enGb = Utils::getLocaleForString(QString("en_GB"));
  ASSERT_TRUE(enGb);
  EXPECT_EQ(enGb->language(), QLocale::English);
  EXPECT_EQ(enGb->territory(), QLocale::UnitedKingdom);
  const auto ru = Utils::getLocaleForString(QString("ru"));
  ASSERT_TRUE(ru);
  EXPECT_EQ(ru->language(), QLocale::Russian);
}

TEST(Utils, PickLocalIpAddress) {
  const QHostAddress v4a("192.168.1.5"), v4b("10.0.0.2"), v6("2001:db8::1");
  struct Case {
    const char* name;
    QList<NetworkInterfaceInfo> interfaces;
    QString expected;
  };
  const Case cases[] = {
      {"nothing", {}, ""},
      {"no addresses", {{"eth1", {}}}, ""},
      {"wifi first", {{"docker0", {v4b}}, {"wlan0", {v4a}}}, "192.168.1.5"},
      {"eth0 counts as main", {{"br0", {v4b}}, {"eth0", {v4a}}}, "192.168.1.5"},
      {"IPv4 before IPv6-only", {{"tun0", {v6}}, {"enp3s0", {v4b}}}, "10.0.0.2"},
      {"IPv4 preferred within one", {{"Wi-Fi 2", {v6, v4a}}}, "192.168.1.5"},
      {"IPv6 when that is all", {{"en5", {v6}}}, "2001:db8::1"},
      {"empty interface skipped", {{"wlan0", {}}, {"enp3s0", {v4b}}}, "10.0.0.2"},
  };
  for (const Case& c : cases) EXPECT_EQ(Utils::pickLocalIpAddress(c.interfaces), c.expected) << c.name;
}

TEST(Utils, RandomTextsHaveTheirForm) {
  // The fixed 4 is the version digit; the digit after the next dash is 8, 9, a or b because its
  // top two bits are the variant's 10.
  static const QRegularExpression uuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  // Microseconds since the epoch have had at least 16 digits since 2001.
  static const QRegularExpression id("^[0-9]{16,}[a-z]{8}$");
  QSet<QString> uuids;
  for (int k = 0; k < 200; ++k) {
    const QString u = Utils::uuidV4();
    EXPECT_TRUE(uuid.match(u).hasMatch()) << u.toStdString();
    uuids.insert(u);
    EXPECT_TRUE(id.match(Utils::id()).hasMatch());
    const QString text = Utils::generateRandomString();
    EXPECT_GE(text.size(), 20);
    EXPECT_LE(text.size(), 200);
    for (QChar ch : text) {
      // isLetterOrNumber() is also true for letters of other scripts, so the bound of 128 is what
      // limits it to ASCII.
      const bool ascii = ch.isLetterOrNumber() && ch.unicode() < 128;
      const bool ideograph = ch.unicode() >= 0x4E00 && ch.unicode() <= 0x9FA5;
      ASSERT_TRUE(ascii || ideograph) << int(ch.unicode());
    }
  }
  // A set drops duplicates, so 200 entries after 200 rounds mean that no UUID came twice.
  EXPECT_EQ(uuids.size(), 200);
}

TEST(Utils, LogFileAndShortcut) {
  EXPECT_EQ(Utils::logFile(), "Norvane_" + QDate::currentDate().toString("yyyy-MM-dd") + ".log");
  EXPECT_EQ(Utils::controlSingleActivator(), QKeySequence(Qt::CTRL | Qt::Key_W));
}

}  // namespace
}  // namespace norvane
