// Range checks of the durations and time-outs the configuration document
// gives as counts of a unit (keep-alive, geo updates, NTP, the TUIC server,
// TUN), before any of them is put into force.
#pragma once

#include "Harlix/common/errors/error.h"
#include "Harlix/config/raw_config.h"

namespace harlix::config {

// The first duration of `raw` out of its range, as an error naming its key.
Error CheckDurations(const RawConfig& raw);

}  // namespace harlix::config
