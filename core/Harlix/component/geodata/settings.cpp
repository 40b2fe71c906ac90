/*
 * Answers each geo setting from the settings snapshot that is current at the moment of the call.
 * Nothing is kept between calls, so two calls may see different snapshots if one is published in
 * between.
 */
#include "Harlix/component/geodata/settings.h"

#include "Harlix/component/settings/settings.h"

namespace harlix::component::geodata {

bool GeodataMode() { return settings::Current()->GeodataMode; }
std::string LoaderName() { return settings::Current()->GeodataLoader; }
std::string SiteMatcher() { return settings::Current()->GeositeMatcher; }
std::string GeoIpUrl() { return settings::Current()->Urls.GeoIp; }
std::string GeoSiteUrl() { return settings::Current()->Urls.GeoSite; }
std::string MmdbUrl() { return settings::Current()->Urls.Mmdb; }
std::string ASNUrl() { return settings::Current()->Urls.ASN; }

}  // namespace harlix::component::geodata
