// The geo database updater: fresh copies of the GeoIP list, the GeoSite
// list and the two MaxMind databases from their configured URLs. Every
// download is verified before any file is touched, and a file is replaced by
// renaming a complete new one over it, so lookups of the old database (a
// memory-mapped reader) keep answering until they take the new one.
//
// All of these block for the length of their downloads: call them from the
// blocking pool, never from a worker.
#pragma once

#include <string>

#include "Harlix/common/errors/error.h"

namespace harlix::component::updater {

// Every database in use (the GeoIP list in geodata mode, else the MaxMind
// GeoIP database; the ASN database; the GeoSite list), each downloaded
// conditionally and side by side; one run at a time ("GEO database is
// updating, skip" for a second caller). The first error, or none.
Error UpdateGeoDatabases();

// One database, conditionally: unchanged content (same MD5, or a 304 to the
// stored ETag) is neither written nor reloaded.
Error UpdateMMDB();
Error UpdateASN();
Error UpdateGeoIp();
Error UpdateGeoSite();

// One database, unconditionally, saved to `path` (its folder must exist),
// from `url`, or from the configured URL when `url` is empty. A caller may
// name the address because the configured one is only replaced by a set-up
// that succeeded, and a set-up can fail on the very file being repaired.
Error UpdateMMDBWithPath(const std::string& path, const std::string& url = {});
Error UpdateASNWithPath(const std::string& path, const std::string& url = {});
Error UpdateGeoIpWithPath(const std::string& path, const std::string& url = {});
Error UpdateGeoSiteWithPath(const std::string& path, const std::string& url = {});

}  // namespace harlix::component::updater
