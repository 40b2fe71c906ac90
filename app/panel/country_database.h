// Whether the core's home folder holds a country database the engine can
// open. The fallback engine asks for its DNS filter by country only then:
// with no database the core would try to download one, which a network
// that needs the fallback cannot reach, and the whole set-up would fail.
#pragma once

#include <QString>

namespace norvane::panel {

// The file the engine reads as its GeoIP database in `homeDir` ("Country.mmdb",
// "geoip.db" or "geoip.harlixdb" in any letter case, the first in name
// order, as the engine looks it up); empty when there is none.
QString countryDatabasePath(const QString& homeDir);

// True when that file opens as a MaxMind database.
bool countryDatabaseOpens(const QString& homeDir);

}  // namespace norvane::panel
