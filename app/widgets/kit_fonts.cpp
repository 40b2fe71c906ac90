/*
 * Makes the kit's font names usable by registering each one as a substitution for an installed
 * family, whose file is loaded first when the font database lacks it.
 */
#include "app/widgets/kit_fonts.h"

#include <QFile>
#include <QFont>
#include <QFontDatabase>
#include <QStringList>

namespace norvane::widgets {
namespace {

struct FontMapping {
  const char* name;    // the kit's name
  const char* family;  // the installed font's family
  const char* file;    // where Debian puts it
};

constexpr FontMapping kMappings[] = {
    {kIconFontFamily, "Material Icons",
     "/usr/share/fonts/truetype/material-design-icons-iconfont/MaterialIcons-Regular.ttf"},
    {kEmojiFontFamily, "Noto Color Emoji", "/usr/share/fonts/truetype/noto/NotoColorEmoji.ttf"},
};

}  // namespace

void installKitFonts() {
  // A function-local static is initialised once, so later calls neither load a file nor add a
  // substitution again.
  static const bool installed = [] {
    const QStringList families = QFontDatabase::families();
    for (const FontMapping& m : kMappings) {
      const QString family = QString::fromLatin1(m.family);
      if (!families.contains(family) && QFile::exists(QString::fromLatin1(m.file)))
        QFontDatabase::addApplicationFont(QString::fromLatin1(m.file));
      // The substitution is added even when neither the family nor its file was found.
      QFont::insertSubstitution(QString::fromLatin1(m.name), family);
    }
    return true;
  }();
  (void)installed;
}

}  // namespace norvane::widgets
