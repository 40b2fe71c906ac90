#include "Harlix/component/geodata/settings.h"

#include <atomic>
#include <memory>

#include "Harlix/common/atomic/shared_value.h"

namespace harlix::component::geodata {
namespace {

using Text = common::atomic::SharedValue<std::string>;

std::shared_ptr<const std::string> Box(std::string_view s) { return std::make_shared<const std::string>(s); }

struct Settings {
  std::atomic<bool> geodata_mode{false};
  Text loader{Box("memconservative")};
  Text site_matcher{Box("succinct")};
  Text geoip_url{Box("")};
  Text geosite_url{Box("")};
  Text mmdb_url{Box("")};
  Text asn_url{Box("")};
};

Settings& S() {
  static Settings s;
  return s;
}

}  // namespace

void SetGeodataMode(bool on) { S().geodata_mode.store(on); }
bool GeodataMode() { return S().geodata_mode.load(); }

void SetLoader(std::string_view name) { S().loader.StoreBox(Box(name == "memc" ? "memconservative" : name)); }
std::string LoaderName() { return *S().loader.LoadBox(); }

void SetSiteMatcher(std::string_view name) {
  S().site_matcher.StoreBox(Box(name == "mph" || name == "hybrid" ? "mph" : "succinct"));
}
std::string SiteMatcher() { return *S().site_matcher.LoadBox(); }

void SetGeoIpUrl(std::string_view url) { S().geoip_url.StoreBox(Box(url)); }
void SetGeoSiteUrl(std::string_view url) { S().geosite_url.StoreBox(Box(url)); }
void SetMmdbUrl(std::string_view url) { S().mmdb_url.StoreBox(Box(url)); }
void SetASNUrl(std::string_view url) { S().asn_url.StoreBox(Box(url)); }
std::string GeoIpUrl() { return *S().geoip_url.LoadBox(); }
std::string GeoSiteUrl() { return *S().geosite_url.LoadBox(); }
std::string MmdbUrl() { return *S().mmdb_url.LoadBox(); }
std::string ASNUrl() { return *S().asn_url.LoadBox(); }

}  // namespace harlix::component::geodata
