// The geo settings every load reads: geodata mode, loader, GeoSite matcher
// kind and the four download URLs, taken from the engine's current settings
// snapshot (component/settings), which the control plane publishes.
#pragma once

#include <string>

namespace harlix::component::geodata {

// GEOIP lookups use the GeoIP list file instead of the GeoIP database.
bool GeodataMode();
// "memconservative", "standard", or an unregistered name (every load fails).
std::string LoaderName();
// "mph" or "succinct".
std::string SiteMatcher();

std::string GeoIpUrl();
std::string GeoSiteUrl();
std::string MmdbUrl();
std::string ASNUrl();

}  // namespace harlix::component::geodata
