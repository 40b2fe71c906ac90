// A label naming an HTTP version ("http/1.1", "h2", ...).
#pragma once

#include <string>

namespace harlix::constant {

using HTTPVersion = std::string;

}  // namespace harlix::constant
