// The fonts the app's text is drawn from, named for each script the app
// shows, so that what a user sees does not depend on what other fonts the
// machine has: DejaVu Sans (fonts-dejavu-core) for Latin, Greek and Cyrillic,
// Noto Sans CJK (fonts-noto-cjk) for Hangul, Kana and Han.
#pragma once

#include <QStringList>

#include "app/l10n/locale_name.h"

namespace norvane::l10n {

// The families in the order their glyphs are looked for. A Han character is
// drawn differently in Korean, Japanese and the Chinese writings, so the
// regional form of `locale` comes first; a language that writes no Han gets
// the Simplified Chinese form, as such names (proxy nodes, mostly) usually are.
QStringList scriptFontFamilies(const LocaleId& locale);

// Makes scriptFontFamilies(locale) the application's default font families.
void installScriptFonts(const LocaleId& locale);

}  // namespace norvane::l10n
