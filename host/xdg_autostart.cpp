/*
 * Switches login start by writing or deleting one desktop entry, and reads the state back from
 * that file, so nothing is cached and changes made by the desktop are seen. Enabling quotes the
 * executable's path first, then creates the folder, then replaces the entry as a whole.
 */
#include "host/xdg_autostart.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QTextStream>

namespace norvane {

QString XdgAutostart::defaultEntryPath() {
  QString configHome = qEnvironmentVariable("XDG_CONFIG_HOME");
  // XDG base-directory rules ignore a relative XDG_CONFIG_HOME.
  if (configHome.isEmpty() || QDir::isRelativePath(configHome)) {
    configHome = QDir::homePath() + QStringLiteral("/.config");
  }
  return configHome + QStringLiteral("/autostart/norvane.desktop");
}

Outcome<QString> XdgAutostart::execValue(const QString& executable) {
  if (executable.isEmpty()) return std::unexpected(QStringLiteral("no executable to start"));
  QString quoted = QStringLiteral("\"");
  for (QChar ch : executable) {
    // A line break, for one, would end the Exec line early and let the rest be read as another
    // key.
    if (ch.unicode() < 0x20 || ch.unicode() == 0x7F) {
      return std::unexpected(QStringLiteral("executable path holds a control character"));
    }
    // Inside a quoted argument ", `, $ and \ are escaped with a backslash; the
    // string escaping of the file then doubles every backslash again. A
    // percent sign would start a field code.
    if (ch == u'"' || ch == u'`' || ch == u'$') {
      // Two backslashes go into the file: /opt/a$b is written as "/opt/a\\$b", which the file's
      // unescaping turns into \$ and the unquoting into $.
      quoted += QStringLiteral("\\\\") + ch;
    } else if (ch == u'\\') {
      quoted += QStringLiteral("\\\\\\\\");
    } else if (ch == u'%') {
      quoted += QStringLiteral("%%");
    } else {
      quoted += ch;
    }
  }
  return quoted + u'"';
}

bool XdgAutostart::isEnabled() const {
  QFile file(entryPath_);
  if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) return false;
  QTextStream in(&file);
  bool inMainGroup = false;
  while (!in.atEnd()) {
    const QString line = in.readLine().trimmed();
    if (line.startsWith(u'[')) {
      // Another group, such as a desktop action, ends the main one, so a Hidden key there is not
      // counted.
      inMainGroup = line == u"[Desktop Entry]";
      continue;
    }
    if (!inMainGroup) continue;
    const qsizetype eq = line.indexOf(u'=');
    if (eq < 0) continue;
    const QString key = line.left(eq).trimmed();
    const QString value = line.mid(eq + 1).trimmed();
    if ((key == u"Hidden" && value == u"true") || (key == u"X-GNOME-Autostart-enabled" && value == u"false")) {
      return false;
    }
  }
  // Neither key is required: an entry without them, even an empty file, counts as enabled.
  return true;
}

Outcome<void> XdgAutostart::setEnabled(bool enabled) {
  if (!enabled) {
    if (QFileInfo::exists(entryPath_) && !QFile::remove(entryPath_)) {
      return std::unexpected(QStringLiteral("cannot remove %1").arg(entryPath_));
    }
    return {};
  }
  const auto exec = execValue(executable_);
  if (!exec) return std::unexpected(exec.error());
  if (!QDir().mkpath(QFileInfo(entryPath_).absolutePath())) {
    return std::unexpected(QStringLiteral("cannot create the folder of %1").arg(entryPath_));
  }
  QSaveFile file(entryPath_);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Text)) {
    return std::unexpected(QStringLiteral("cannot write %1: %2").arg(entryPath_, file.errorString()));
  }
  // This single arg() call does not scan the inserted text again, so a doubled percent sign in the
  // path survives.
  const QString entry = QStringLiteral(
                            "[Desktop Entry]\n"
                            "Type=Application\n"
                            "Name=Norvane\n"
                            "Exec=%1\n"
                            "Terminal=false\n"
                            "X-GNOME-Autostart-enabled=true\n")
                            .arg(*exec);
  file.write(entry.toUtf8());
  // The write above goes to a temporary file, and its failure surfaces here; until commit()
  // renames it, the old entry stays in place.
  if (!file.commit()) return std::unexpected(QStringLiteral("cannot write %1: %2").arg(entryPath_, file.errorString()));
  return {};
}

}  // namespace norvane
