// The engine-wide geo settings written when a configuration is applied and
// read by every load: geodata mode, loader, GeoSite matcher kind and the four
// download URLs. Each is read and written whole, without a lock.
#pragma once

#include <string>
#include <string_view>

namespace harlix::component::geodata {

// GEOIP lookups use the GeoIP list file instead of the GeoIP database.
void SetGeodataMode(bool on);
bool GeodataMode();

// "memc" is stored as "memconservative"; any other name unchanged (an
// unregistered name makes every later load fail).
void SetLoader(std::string_view name);
std::string LoaderName();

// "mph" for "mph" or "hybrid", otherwise "succinct".
void SetSiteMatcher(std::string_view name);
std::string SiteMatcher();

void SetGeoIpUrl(std::string_view url);
void SetGeoSiteUrl(std::string_view url);
void SetMmdbUrl(std::string_view url);
void SetASNUrl(std::string_view url);
std::string GeoIpUrl();
std::string GeoSiteUrl();
std::string MmdbUrl();
std::string ASNUrl();

}  // namespace harlix::component::geodata
