// Range checks of the listening ports the configuration and the app give,
// before any listener is opened with them.
#pragma once

#include <cstdint>
#include <string_view>

#include "Harlix/common/errors/error.h"
#include "Harlix/config/raw_config.h"

namespace harlix::config {

// "<key>: <port> is out of range (0 to 65535)" for a port outside 0..65535.
Error CheckPort(std::string_view key, std::int64_t port);

// The first of the general ports of `raw` out of its range.
Error CheckPorts(const RawConfig& raw);

}  // namespace harlix::config
