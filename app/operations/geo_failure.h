// Whether a refused set-up failed on the geo data: such a refusal gets a
// hint naming the resources page, where the files' addresses are shown, can
// be changed, and each file can be fetched again.
#pragma once

#include <QString>

namespace norvane {

// True when the core's reason names a geo file or its loading (a missing
// GeoSite or GeoIP list, an MMDB or ASN database that cannot be fetched or
// opened).
bool isGeoDataFailure(const QString& reason);

}  // namespace norvane
