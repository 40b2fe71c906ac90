#pragma once
// Locale identifiers and the name rules of the localisation runtime:
// canonical form, language part, legacy aliases and the matching of a
// locale name against a set of names.

#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

namespace norvane::l10n {

// A locale as the UI hands it over: a language code, and optionally a script
// and a country. A country that is present but empty is kept apart from an
// absent one, since the load name treats the two differently.
struct LocaleId {
  QString language;
  std::optional<QString> script;
  std::optional<QString> country;

  // The language code in normal form: a deprecated subtag is replaced by its
  // preferred value (in -> id, iw -> he, mo -> ro, ...).
  QString languageCode() const;
  // Language, script and country, those present and non-empty, joined by "_".
  QString toString() const;
  // The name a locale is loaded under: the language code alone when the
  // country is present and empty, else toString().
  QString loadName() const;

  // Parses "zh_CN", "zh-Hant-TW", "en": the first part is the language, a
  // four-letter part the script, a two-letter or three-digit part the country.
  static LocaleId fromName(const QString& name);

  bool operator==(const LocaleId&) const = default;
};

// The preferred value of a deprecated language subtag, or the code itself.
QString preferredLanguageSubtag(const QString& code);

// "zh-cn" and "zh_cn" -> "zh_CN"; names of four characters or less and names
// without a separator at the third or fourth character stay as they are.
QString canonicalizedLocale(const QString& name);

// The language part in lower case ("en_US" -> "en", "EN" -> "en").
QString shortLocale(const QString& name);

// The legacy alias of a code (he <-> iw, fil <-> tl, id <-> in, nb <-> no);
// any other name is its own alias.
QString localeAlternate(const QString& name);

// The first of name, its canonical form, its language part, their aliases and
// "fallback" for which exists() is true; nothing when none is.
std::optional<QString> verifiedLocale(const QString& name, const std::function<bool(const QString&)>& exists);

}  // namespace norvane::l10n
