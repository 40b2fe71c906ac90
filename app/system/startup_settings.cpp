/*
 * Tries the settings file with the Preferences readers and, at the first one that fails, renames
 * the file and logs the reason. A file that passes is left in place.
 */
#include "app/system/startup_settings.h"

#include <QDateTime>
#include <QFile>

#include "app/applog/diagnostic_log.h"
#include "app/models/preferences.h"

namespace norvane {

std::optional<QString> setAsideUnreadableSettings(const QString& path) {
  if (!QFile::exists(path)) return std::nullopt;
  QString problem;
  {
    // The probe has its own block, so it is destroyed before the file is renamed.
    Preferences probe(path);
    if (!probe.isInit()) {
      problem = QStringLiteral("the file is no JSON object");
    } else if (auto config = probe.getConfig(); !config) {
      problem = config.error().describe();
    } else if (auto travine = probe.getTravineConfig(); !travine) {
      problem = travine.error().describe();
    }
  }
  if (problem.isEmpty()) return std::nullopt;
  const QString aside =
      path + QStringLiteral(".bad-") + QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
  // None is also the answer when the rename fails; the file then stays at its path.
  if (!QFile::rename(path, aside)) return std::nullopt;
  CommonPrint::instance().log(QStringLiteral("Unreadable settings moved to %1: %2").arg(aside, problem),
                              LogLevel::warning);
  return aside;
}

}  // namespace norvane
