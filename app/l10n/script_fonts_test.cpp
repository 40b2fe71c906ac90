#include "app/l10n/script_fonts.h"

#include <gtest/gtest.h>

#include <QFontDatabase>
#include <QGlyphRun>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QRawFont>
#include <QTextLayout>
#include <memory>

#include "app/l10n/localization_runtime.h"
#include "app/l10n/localization_scope.h"

namespace norvane::l10n {
namespace {

// The fonts the glyphs of `text` are drawn from, in `font`.
std::string familiesOf(const QString& text, const QFont& font) {
  QTextLayout layout(text, font);
  layout.beginLayout();
  layout.createLine();
  layout.endLayout();
  QStringList families;
  for (const QGlyphRun& run : layout.glyphRuns()) families << run.rawFont().familyName();
  families.removeDuplicates();
  return families.join(QLatin1Char(',')).toStdString();
}

// Each script of a label is drawn from the font the app names for it, in the
// regional form of the language, whatever other fonts the machine has (the
// machine's own fallback takes Han from one font and Hangul from another, or
// from whichever CJK font happens to be installed).
TEST(ScriptFontsTest, LabelsAreDrawnFromTheFontsNamedForTheirScripts) {
  if (!QFontDatabase::families().contains(QStringLiteral("Noto Sans CJK KR")))
    GTEST_SKIP() << "fonts-noto-cjk is not installed (scripts/packages.txt lists it)";
  LocalizationRuntime::instance().reset();
  const struct {
    LocaleId locale;
    const char* cjk;  // the font of Han, and with it Hangul and Kana
  } cases[] = {
      {{"ko", {}, {}}, "Noto Sans CJK KR"},   {{"ja", {}, {}}, "Noto Sans CJK JP"},
      {{"zh", {}, "CN"}, "Noto Sans CJK SC"}, {{"zh", "Hant", "TW"}, "Noto Sans CJK TC"},
      {{"ru", {}, {}}, "Noto Sans CJK SC"},   {{"en", {}, {}}, "Noto Sans CJK SC"},
  };
  QQmlEngine engine;
  LocalizationScope* scope = LocalizationScope::install(&engine);
  for (const auto& c : cases) {
    scope->setRequestedLocale(c.locale);
    // A label made after the language was settled; the language before it
    // had drawn the same glyphs in its own regional form.
    QQmlComponent component(&engine);
    component.setData("import QtQuick\nText { text: \"x\" }", QUrl());
    std::unique_ptr<QObject> label(component.create());
    ASSERT_TRUE(label) << component.errorString().toStdString();
    const QFont font = label->property("font").value<QFont>();
    const std::string name = c.locale.toString().toStdString();
    EXPECT_EQ(familiesOf(QStringLiteral("Proxy Привет Ελλάδα"), font), "DejaVu Sans")
        << name << " " << font.families().join(QLatin1Char(',')).toStdString();
    for (const QString& text : {QStringLiteral("日本語"), QStringLiteral("프로필"), QStringLiteral("かな")})
      EXPECT_EQ(familiesOf(text, font), c.cjk) << name << " " << text.toStdString();
  }
  LocalizationRuntime::instance().reset();
}

}  // namespace
}  // namespace norvane::l10n
