/*
 * Finds the core's GeoIP file in a home folder by scanning its entries, then proves it usable by
 * opening it with libmaxminddb and closing it at once.
 */
#include "app/panel/country_database.h"

#include <maxminddb.h>

#include <QDir>
#include <QFile>
#include <array>

namespace norvane::panel {

QString countryDatabasePath(const QString& homeDir) {
  static constexpr std::array<QLatin1StringView, 3> kNames = {
      QLatin1StringView("Country.mmdb"), QLatin1StringView("geoip.db"), QLatin1StringView("geoip.harlixdb")};
  const QDir home(homeDir);
  // Directories are skipped; name order decides the winner, so with both geoip.db and Country.mmdb
  // present, Country.mmdb is returned.
  for (const QString& name : home.entryList(QDir::Files | QDir::Hidden, QDir::Name)) {
    for (const QLatin1StringView candidate : kNames) {
      if (name.compare(candidate, Qt::CaseInsensitive) == 0) return home.filePath(name);
    }
  }
  return {};
}

bool countryDatabaseOpens(const QString& homeDir) {
  const QString path = countryDatabasePath(homeDir);
  if (path.isEmpty()) return false;
  MMDB_s db{};
  if (MMDB_open(QFile::encodeName(path).constData(), MMDB_MODE_MMAP, &db) != MMDB_SUCCESS) return false;
  MMDB_close(&db);
  return true;
}

}  // namespace norvane::panel
