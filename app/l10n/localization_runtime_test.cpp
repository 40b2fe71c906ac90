/*
 * Tests the runtime singleton's locale, registry and cached lookup, then the functions that find
 * the built-in catalogues. The fixture resets the singleton around each test and supplies a finder
 * that knows one hand-made Russian catalogue and counts its calls. Tests that need that catalogue
 * call initializeRegistry() first, then register it and set a locale, in either order, before they
 * look texts up.
 */
#include "app/l10n/localization_runtime.h"

#include <gtest/gtest.h>

#include "app/l10n/messages_all.h"

namespace norvane::l10n {
namespace {

// A small catalogue standing in for a translated one: a fixed text and a
// plural message with Russian forms.
const MessageLookup& russianFixture() {
  // Puts argument 0 before the words, so the count 21 with " минуту назад" gives "21 минуту
  // назад".
  const auto form = [](const char* word) { return MessageTemplate{{QString(), 0}, {QString::fromUtf8(word), -1}}; };
  // Static because the registry stores its address and a test compares it. The forms stand in the
  // order of PluralCategory: one, few, many and other are given here, and the two nullopt slots
  // have none.
  static const MessageLookup catalogue(
      "ru", {{"cancel", Message::text("Отмена")},
             {"minutesAgo", Message::plural(0, {std::nullopt, form(" минуту назад"), std::nullopt,
                                                form(" минуты назад"), form(" минут назад"), form(" минуты назад")})}});
  return catalogue;
}

class LocalizationRuntimeTest : public ::testing::Test {
 protected:
  // The singleton outlives each test, so state left by an earlier one has to go first.
  void SetUp() override { runtime.reset(); }
  void TearDown() override { runtime.reset(); }

  // Finds the fixture for "ru" and counts the requests.
  LocalizationRuntime::Finder finder() {
    return [this](const QString& name) -> const MessageLookup* {
      ++finds;
      return name == u"ru" ? &russianFixture() : nullptr;
    };
  }

  LocalizationRuntime& runtime = LocalizationRuntime::instance();
  int finds = 0;
};

TEST_F(LocalizationRuntimeTest, UnsetLocaleReadsAsEnUsAndLookupsAnswerFallbacks) {
  // With no registry the lookup ends before it reads the locale; the currentLocale() call below is
  // what sets "en_US".
  EXPECT_EQ(runtime.text("Cancel", "cancel"), "Cancel");
  EXPECT_EQ(runtime.lookup("cancel"), std::nullopt);
  EXPECT_EQ(runtime.currentLocale(), "en_US");
  EXPECT_EQ(runtime.currentQLocale(), QLocale(QLocale::English, QLocale::UnitedStates));
  // Dates and numbers follow the current locale.
  const struct {
    const char* name;
    QLocale::Language language;
    QLocale::Territory territory;
  } cases[] = {{"zh_TW", QLocale::Chinese, QLocale::Taiwan},
               {"zh_CN", QLocale::Chinese, QLocale::China},
               {"ru", QLocale::Russian, QLocale::Russia}};
  for (const auto& c : cases) {
    runtime.setCurrentLocale(c.name);
    EXPECT_EQ(runtime.currentQLocale().language(), c.language) << c.name;
    EXPECT_EQ(runtime.currentQLocale().territory(), c.territory) << c.name;
  }
}

TEST_F(LocalizationRuntimeTest, CatalogueServesItsLocaleAndVariants) {
  runtime.initializeRegistry();
  runtime.registerCatalogue("ru", finder());
  runtime.registerCatalogue("ru", finder());  // registered already: the finder is not asked again
  EXPECT_EQ(finds, 1);
  const struct {
    const char* locale;
    const char* cancel;
  } cases[] = {{"ru", "Отмена"}, {"ru_RU", "Отмена"}, {"ru-ua", "Отмена"}, {"en", "Cancel"}, {"ja", "Cancel"}};
  for (const auto& c : cases) {
    runtime.setCurrentLocale(c.locale);
    // "ru_RU" and "ru-ua" fall back to "ru", while "en" and "ja" find nothing and show the
    // fallback.
    EXPECT_EQ(runtime.text("Cancel", "cancel"), QString::fromUtf8(c.cancel)) << c.locale;
  }
  // A key the catalogue lacks answers the fallback; an empty key looks up the
  // fallback text itself.
  runtime.setCurrentLocale("ru");
  EXPECT_EQ(runtime.text("Leave payment?", "leavePaymentTitle"), "Leave payment?");
  EXPECT_EQ(runtime.text("cancel", ""), "Отмена");
}

TEST_F(LocalizationRuntimeTest, PluralFormsFollowTheCurrentLocale) {
  runtime.initializeRegistry();
  runtime.registerCatalogue("ru", finder());
  runtime.setCurrentLocale("ru_RU");
  // 1 and 21 take the one form, 3 the few form, and 5, 11 and 0 the many form: 11 ends in 1 but
  // does not count as one.
  const struct {
    qint64 count;
    const char* text;
  } cases[] = {{1, "1 минуту назад"}, {21, "21 минуту назад"}, {3, "3 минуты назад"},
               {5, "5 минут назад"},  {11, "11 минут назад"},  {0, "0 минут назад"}};
  for (const auto& c : cases) EXPECT_EQ(runtime.lookup("minutesAgo", {c.count}), QString::fromUtf8(c.text)) << c.count;
}

TEST_F(LocalizationRuntimeTest, RegisteringForgetsACachedMiss) {
  runtime.initializeRegistry();
  runtime.setCurrentLocale("ru");
  EXPECT_EQ(runtime.currentCatalogue(), nullptr);  // cached: no catalogue for "ru"
  runtime.registerCatalogue("ru", finder());
  EXPECT_EQ(runtime.currentCatalogue(), &russianFixture());
  // The name and its canonical form are both "ru" here, so the two inserts leave one entry.
  EXPECT_EQ(runtime.registeredNames(), QStringList{"ru"});
}

TEST_F(LocalizationRuntimeTest, RegistryNeedsInitialisation) {
  runtime.registerCatalogue("ru", finder());
  // Without a registry, registerCatalogue() returns before it asks the finder.
  EXPECT_EQ(finds, 0);
  EXPECT_FALSE(runtime.hasRegistry());
  runtime.setCurrentLocale("ru");
  EXPECT_EQ(runtime.text("Cancel", "cancel"), "Cancel");
}

TEST_F(LocalizationRuntimeTest, CataloguesByExactName) {
  const struct {
    const char* name;
    bool exists;
  } cases[] = {{"en", true}, {"en_US", false}, {"EN", false}, {"zh", false}, {"fr", false}};
  // Only exact names count here: neither country nor letter case is adjusted.
  for (const auto& c : cases) EXPECT_EQ(messagesExistFor(c.name), c.exists) << c.name;
  EXPECT_EQ(findExact("en"), &englishMessages());
  EXPECT_EQ(findExact("en")->localeName(), "en");
  EXPECT_EQ(findGeneratedMessagesFor("en_GB"), &englishMessages());
  // The fallback does not cross countries: "zh_HK" reaches neither "zh_CN" nor "zh_TW".
  EXPECT_EQ(findGeneratedMessagesFor("zh_HK"), nullptr);
  QStringList names;
  for (const auto& [name, loader] : deferredLibraries()) {
    names << name;
    EXPECT_TRUE(loader().isFinished()) << name.toStdString();
  }
  EXPECT_EQ(names, (QStringList{"en", "ko", "ja", "ru", "vi", "zh_CN", "zh_TW"}));
}

}  // namespace
}  // namespace norvane::l10n
