// Which refusals of the core are blamed on the geo data: the core's texts
// for each of its four files, against refusals of other causes.
#include "app/operations/geo_failure.h"

#include <gtest/gtest.h>

namespace norvane {
namespace {

TEST(GeoFailure, TheCoresGeoTextsAndOthers) {
  const struct {
    const char* reason;
    bool geo;
  } cases[] = {
      {"can't download GeoSite.dat: dial tcp: lookup files.test: no such host", true},
      {"load GeoIP dns fallback filter error, can't download MMDB: context deadline exceeded", true},
      {"GeoSite.dat invalid, remove and download: list cn not found", true},
      {"load GeoSite data error, geosite cn not found", true},
      {"can't download ASN: 404 Not Found", true},
      {"geo file missing or unusable, not fetched while checking", true},
      {"keep-alive-interval: -5 seconds is out of range (0 to 32767)", false},
      {"proxy 0: missing server", false},
      // A rule that names the type, without the file failing, is still the
      // geo data: the hint only adds where to look.
      {"rules[3] [GEOIP,CN,DIRECT] error: [GeoIP] can't open", true},
      {"yaml: line 4: mapping values are not allowed in this context", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isGeoDataFailure(QString::fromUtf8(c.reason)), c.geo) << c.reason;
}

}  // namespace
}  // namespace norvane
