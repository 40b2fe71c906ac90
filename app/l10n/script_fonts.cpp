#include "app/l10n/script_fonts.h"

#include <QFont>
#include <QFontDatabase>
#include <QGuiApplication>

namespace norvane::l10n {

QStringList scriptFontFamilies(const LocaleId& locale) {
  static const QStringList kRegions = {QStringLiteral("SC"), QStringLiteral("TC"), QStringLiteral("HK"),
                                       QStringLiteral("JP"), QStringLiteral("KR")};
  const QString language = locale.languageCode();
  const QString script = locale.script.value_or(QString());
  const QString country = locale.country.value_or(QString());
  QString first = QStringLiteral("SC");
  if (language == QLatin1String("ko")) {
    first = QStringLiteral("KR");
  } else if (language == QLatin1String("ja")) {
    first = QStringLiteral("JP");
  } else if (language == QLatin1String("zh")) {
    if (country == QLatin1String("HK") || country == QLatin1String("MO"))
      first = QStringLiteral("HK");
    else if (script == QLatin1String("Hant") || country == QLatin1String("TW"))
      first = QStringLiteral("TC");
  }
  QStringList families{QStringLiteral("DejaVu Sans"), QStringLiteral("Noto Sans CJK ") + first};
  for (const QString& region : kRegions)
    if (region != first) families << QStringLiteral("Noto Sans CJK ") + region;
  return families;
}

void installScriptFonts(const LocaleId& locale) {
  if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return;
  QFont font = QGuiApplication::font();
  const QStringList families = scriptFontFamilies(locale);
  if (font.families() == families) return;
  font.setFamilies(families);
  QGuiApplication::setFont(font);
  // The toolkit keeps the font engines it made, with the fallback order of the
  // families they were made for, until its font database changes: text laid
  // out before (under the system's language, say) would keep its Han form.
  // Adding and removing a font is the public way to make it start afresh.
  const int id = QFontDatabase::addApplicationFont(QStringLiteral("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"));
  if (id >= 0) QFontDatabase::removeApplicationFont(id);
}

}  // namespace norvane::l10n
