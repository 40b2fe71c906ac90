#pragma once
// Plural categories of whole counts for the languages the app has
// catalogues for.

#include <QString>

namespace norvane::l10n {

enum class PluralCategory { Zero, One, Two, Few, Many, Other };

// The category a whole count takes in the language of the given locale name
// ("ru_RU" uses the Russian rule). en: one for 1; ru: one, few and many by the
// last digits; ja, ko, vi, zh: always other. A language without a rule here
// selects other.
PluralCategory pluralCategory(const QString& localeName, qint64 count);

}  // namespace norvane::l10n
