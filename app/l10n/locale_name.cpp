/*
 * Turns locale identifiers into names and matches a name against whatever set the caller can test.
 * A LocaleId keeps language, script and country apart and joins them into the name to load,
 * replacing a deprecated language code on the way. verifiedLocale() then derives the canonical
 * form, the language part and the legacy aliases from a name and takes the first that exists.
 * Nothing here depends on the current locale; the only static data are constant tables and one
 * pattern.
 */
#include "app/l10n/locale_name.h"

#include <QHash>
#include <QRegularExpression>

namespace norvane::l10n {
namespace {

// Deprecated language subtags of the IANA Language Subtag Registry with their
// preferred values.
const QHash<QString, QString>& deprecatedLanguages() {
  // The lookup makes a single step, so a value must be the final code and not itself a key of this
  // table.
  static const QHash<QString, QString> table = {
      {"in", "id"},   {"iw", "he"},   {"ji", "yi"},   {"jw", "jv"},   {"mo", "ro"},   {"aam", "aas"}, {"adp", "dz"},
      {"aue", "ktz"}, {"ayx", "nun"}, {"bgm", "bcg"}, {"bjd", "drl"}, {"ccq", "rki"}, {"cjr", "mom"}, {"cka", "cmr"},
      {"cmk", "xch"}, {"coy", "pij"}, {"cqu", "quh"}, {"drh", "khk"}, {"drw", "prs"}, {"gav", "dev"}, {"gfx", "vaj"},
      {"ggn", "gvr"}, {"gti", "nyc"}, {"guv", "duz"}, {"hrr", "jal"}, {"ibi", "opa"}, {"ilw", "gal"}, {"jeg", "oyb"},
      {"kgc", "tdf"}, {"kgh", "kml"}, {"koj", "kwv"}, {"krm", "bmf"}, {"ktr", "dtp"}, {"kvs", "gdj"}, {"kwq", "yam"},
      {"kxe", "tvd"}, {"kzj", "dtp"}, {"kzt", "dtp"}, {"lii", "raq"}, {"lmm", "rmx"}, {"meg", "cir"}, {"mst", "mry"},
      {"mwj", "vaj"}, {"myt", "mry"}, {"nad", "xny"}, {"ncp", "kdz"}, {"nnx", "ngv"}, {"nts", "pij"}, {"oun", "vaj"},
      {"pcr", "adx"}, {"pmc", "huw"}, {"pmu", "phr"}, {"ppa", "bfy"}, {"ppr", "lcq"}, {"pry", "prt"}, {"puz", "pub"},
      {"sca", "hle"}, {"skk", "oyb"}, {"tdu", "dtp"}, {"thc", "tpo"}, {"thx", "oyb"}, {"tie", "ras"}, {"tkk", "twm"},
      {"tlw", "weo"}, {"tmp", "tyj"}, {"tne", "kak"}, {"tnf", "prs"}, {"tsf", "taj"}, {"uok", "ema"}, {"xba", "cax"},
      {"xia", "acn"}, {"xkh", "waw"}, {"xsj", "suj"}, {"ybd", "rki"}, {"yma", "lrr"}, {"ymt", "mtm"}, {"yos", "zom"},
      {"yuu", "yug"},
  };
  return table;
}

bool isSeparator(QChar c) { return c == u'-' || c == u'_'; }

// Index of the separator that ends the language part: at position 2, else 3.
qsizetype languageSeparator(const QString& name) {
  // The size check also keeps the index in range for short names.
  if (name.size() > 2 && isSeparator(name[2])) return 2;
  if (name.size() > 3 && isSeparator(name[3])) return 3;
  return -1;
}

}  // namespace

// The match is case-sensitive: "iw" becomes "he", but "IW" stays as it is.
QString preferredLanguageSubtag(const QString& code) { return deprecatedLanguages().value(code, code); }

QString LocaleId::languageCode() const { return preferredLanguageSubtag(language); }

QString LocaleId::toString() const {
  QStringList parts{languageCode()};
  if (script && !script->isEmpty()) parts << *script;
  if (country && !country->isEmpty()) parts << *country;
  return parts.join(u'_');
}

QString LocaleId::loadName() const {
  // This drops the script as well: zh, Hant and an empty country load as "zh", where toString()
  // gives "zh_Hant".
  if (country && country->isEmpty()) return languageCode();
  return toString();
}

LocaleId LocaleId::fromName(const QString& name) {
  static const QRegularExpression separators(QStringLiteral("[-_]"));
  const QStringList parts = name.split(separators, Qt::SkipEmptyParts);
  LocaleId id;
  // A name that is empty or holds only separators gives an empty language.
  if (parts.isEmpty()) return id;
  id.language = parts[0];
  for (qsizetype i = 1; i < parts.size(); ++i) {
    const QString& part = parts[i];
    // Parts are told apart by length. A script counts only before the country, the first match of
    // each kind wins, and parts that fit neither are dropped.
    if (part.size() == 4 && !id.script && !id.country) {
      id.script = part;
    } else if ((part.size() == 2 || (part.size() == 3 && part[0].isDigit())) && !id.country) {
      id.country = part;
    }
  }
  return id;
}

QString canonicalizedLocale(const QString& name) {
  if (name.size() <= 4) return name;
  const qsizetype sep = languageSeparator(name);
  if (sep < 0) return name;
  QString region = name.mid(sep + 1);
  // Longer remainders keep their case: "fil-ph" becomes "fil_PH", but "zh-hant" becomes "zh_hant".
  if (region.size() <= 3) region = region.toUpper();
  return name.left(sep) + u'_' + region;
}

QString shortLocale(const QString& name) {
  const qsizetype sep = languageSeparator(name);
  if (sep >= 0) return name.left(sep).toLower();
  if (name.size() == 2 || name.size() == 3) return name.toLower();
  // Names with no recognisable language part, such as "english", are returned without lowering
  // their case.
  return name;
}

QString localeAlternate(const QString& name) {
  static const QHash<QString, QString> aliases = {{"he", "iw"}, {"iw", "he"}, {"fil", "tl"}, {"tl", "fil"},
                                                  {"id", "in"}, {"in", "id"}, {"nb", "no"},  {"no", "nb"}};
  return aliases.value(name, name);
}

std::optional<QString> verifiedLocale(const QString& name, const std::function<bool(const QString&)>& exists) {
  const QString canonical = canonicalizedLocale(name);
  const QString language = shortLocale(name);
  // The order sets the preference, with exact names before aliases. "iw_IL" fails as a whole, then
  // as "iw", and matches "he" through the alias of its language part. Candidates may repeat, so
  // exists() can be asked twice about one name.
  const QString candidates[] = {name,
                                canonical,
                                language,
                                localeAlternate(name),
                                localeAlternate(language),
                                localeAlternate(canonical),
                                QStringLiteral("fallback")};
  for (const QString& candidate : candidates) {
    if (exists(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace norvane::l10n
