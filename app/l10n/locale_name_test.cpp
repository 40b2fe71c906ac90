/*
 * Checks the locale name rules with tables of inputs and expected results, then two users of those
 * rules: the delegate's test for supported locales and the scope's choice among preferred ones.
 * Nothing is loaded, so the tests share no state and need no fixture.
 */
#include "app/l10n/locale_name.h"

#include <gtest/gtest.h>

#include "app/l10n/app_localization_delegate.h"
#include "app/l10n/localization_scope.h"

namespace norvane::l10n {
namespace {

// "en-u" keeps its hyphen because names of up to four characters are returned untouched. "C.UTF-8"
// has no separator at the third or fourth character.
TEST(LocaleNameTest, CanonicalForm) {
  const struct {
    const char* name;
    const char* canonical;
  } cases[] = {
      {"zh-cn", "zh_CN"},     {"zh_cn", "zh_CN"},     {"en_US", "en_US"},           {"en", "en"},
      {"en-u", "en-u"},       {"fil-ph", "fil_PH"},   {"zh_Hans_CN", "zh_Hans_CN"}, {"zh-hant", "zh_hant"},
      {"english", "english"}, {"C.UTF-8", "C.UTF-8"},
  };
  for (const auto& c : cases) EXPECT_EQ(canonicalizedLocale(c.name), QString(c.canonical)) << c.name;
}

// "zh" and "zh_HK" find nothing although zh_CN is in the list, since matching shortens a name but
// never adds or swaps a country.
TEST(LocaleNameTest, MatchingAgainstCatalogueNames) {
  const QStringList catalogues = {"en", "ko", "ja", "ru", "vi", "zh_CN", "zh_TW", "he"};
  const auto exists = [&](const QString& name) { return catalogues.contains(name); };
  const struct {
    const char* name;
    const char* match;  // nullptr: no match
  } cases[] = {
      {"en", "en"},       {"en_US", "en"},    {"en-us", "en"}, {"EN", "en"},       {"ru_RU", "ru"},
      {"zh-cn", "zh_CN"}, {"zh_TW", "zh_TW"}, {"zh", nullptr}, {"zh_HK", nullptr}, {"zh_Hans_CN", nullptr},
      {"fr_FR", nullptr}, {"iw_IL", "he"},    {"iw", "he"},    {"", nullptr},
  };
  for (const auto& c : cases) {
    const std::optional<QString> match = verifiedLocale(c.name, exists);
    if (c.match) {
      EXPECT_EQ(match, std::optional<QString>(c.match)) << c.name;
    } else {
      // The message dereferences an empty optional in the passing case, but gtest evaluates it
      // only on failure, when there is a match.
      EXPECT_FALSE(match) << c.name << " matched " << match->toStdString();
    }
  }
}

// An empty country also removes the script (zh, Hant, "" gives "zh"), and a deprecated code is
// replaced before joining (iw with IL gives "he_IL").
TEST(LocaleNameTest, LoadName) {
  const struct {
    LocaleId locale;
    const char* name;
  } cases[] = {
      {{"en", {}, ""}, "en"},
      {{"en", {}, {}}, "en"},
      {{"en", {}, "US"}, "en_US"},
      {{"zh", {}, "CN"}, "zh_CN"},
      {{"zh", "Hans", "CN"}, "zh_Hans_CN"},
      {{"zh", "Hant", ""}, "zh"},
      {{"iw", {}, "IL"}, "he_IL"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.locale.loadName(), QString(c.name)) << c.name;
}

TEST(LocaleNameTest, ParsesSystemNames) {
  EXPECT_EQ(LocaleId::fromName("zh-Hant-TW"), (LocaleId{"zh", "Hant", "TW"}));
  EXPECT_EQ(LocaleId::fromName("en_US"), (LocaleId{"en", {}, "US"}));
  EXPECT_EQ(LocaleId::fromName("es-419"), (LocaleId{"es", {}, "419"}));
  EXPECT_EQ(LocaleId::fromName("ja"), (LocaleId{"ja", {}, {}}));
}

// The delegate accepts zh_HK, which no catalogue matches by name. "iw" is refused because it is
// compared as "he", which is not supported.
TEST(LocaleNameTest, SupportedLocalesCompareLanguageOnly) {
  const struct {
    LocaleId locale;
    bool supported;
  } cases[] = {
      {{"zh", {}, "HK"}, true},     {{"en", {}, "GB"}, true}, {{"ru", {}, "UA"}, true},
      {{"zh", "Hans", "SG"}, true}, {{"ko", {}, {}}, true},   {{"fr", {}, {}}, false},
      {{"de", {}, "DE"}, false},    {{"pt", {}, {}}, false},  {{"iw", {}, {}}, false},  // normalised to he
  };
  const AppLocalizationDelegate delegate;
  for (const auto& c : cases)
    EXPECT_EQ(delegate.isSupported(c.locale), c.supported) << c.locale.toString().toStdString();
  EXPECT_FALSE(delegate.shouldReload(AppLocalizationDelegate()));
}

// Preferences are tried in order, so ru_RU after fr_FR settles on ru and not on the default en.
TEST(LocaleNameTest, ScopeSettlesOnASupportedLocale) {
  const struct {
    const char* what;
    QList<LocaleId> preferred;
    LocaleId settled;
  } cases[] = {
      {"exact", {{"zh", {}, "TW"}}, {"zh", {}, "TW"}},
      {"language only", {{"ja", {}, "JP"}}, {"ja", {}, {}}},
      {"country fallback", {{"zh", {}, "HK"}}, {"zh", {}, "CN"}},
      {"language without country", {{"zh", {}, {}}}, {"zh", {}, "CN"}},
      {"unsupported", {{"fr", {}, "FR"}}, {"en", {}, {}}},
      {"later preference", {{"fr", {}, "FR"}, {"ru", {}, "RU"}}, {"ru", {}, {}}},
      {"no preference", {}, {"en", {}, {}}},
  };
  for (const auto& c : cases) {
    // The comparison covers every field, so an absent country differs from an empty one: ja_JP
    // must settle on ja with no country at all.
    EXPECT_EQ(LocalizationScope::resolve(c.preferred, AppLocalizationDelegate::supportedLocales()), c.settled)
        << c.what;
  }
}

}  // namespace
}  // namespace norvane::l10n
