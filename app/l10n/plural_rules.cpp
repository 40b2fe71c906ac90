#include "app/l10n/plural_rules.h"

#include "app/l10n/locale_name.h"

namespace norvane::l10n {
namespace {

// CLDR rules read the integer digits of the count, so a sign does not matter.
qint64 digits(qint64 n) { return n < 0 ? -n : n; }

PluralCategory english(qint64 n) { return digits(n) == 1 ? PluralCategory::One : PluralCategory::Other; }

PluralCategory russian(qint64 n) {
  const qint64 mod10 = digits(n) % 10;
  const qint64 mod100 = digits(n) % 100;
  if (mod10 == 1 && mod100 != 11) return PluralCategory::One;
  if (mod10 >= 2 && mod10 <= 4 && (mod100 < 12 || mod100 > 14)) return PluralCategory::Few;
  return PluralCategory::Many;
}

}  // namespace

PluralCategory pluralCategory(const QString& localeName, qint64 count) {
  const QString language = shortLocale(localeName);
  if (language == u"en") return english(count);
  if (language == u"ru") return russian(count);
  return PluralCategory::Other;
}

}  // namespace norvane::l10n
