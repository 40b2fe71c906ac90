#include "app/operations/geo_failure.h"

#include <array>

namespace norvane {

bool isGeoDataFailure(const QString& reason) {
  // The core's own words for its four geo files and their loading.
  static const std::array<QLatin1String, 7> marks = {
      QLatin1String("GeoSite"),      QLatin1String("GeoIP"),    QLatin1String("MMDB"),    QLatin1String("ASN.mmdb"),
      QLatin1String("download ASN"), QLatin1String("geo file"), QLatin1String("geodata"),
  };
  for (const QLatin1String& mark : marks)
    if (reason.contains(mark, Qt::CaseInsensitive)) return true;
  return false;
}

}  // namespace norvane
