// Header lines written from settings a configuration or a subscription gives
// (an HTTP proxy's headers, WebSocket and HTTP transport headers, a
// provider's download headers): refused when they could not stand as one
// header line.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "Harlix/common/errors/error.h"

namespace harlix::adapter::outbound {

// Whether `text` can stand inside one header line: a CR, LF or NUL would end
// the line, or the request, early and let the rest be read as more headers.
bool FitsOneLine(std::string_view text);

// A header name is a token: visible characters other than ":".
bool IsHeaderName(std::string_view name);

// "header <name> cannot be sent: it is no header name" or "...: its value
// holds a line break or NUL"; nil for a header that can be sent.
Error CheckHeader(std::string_view name, std::string_view value);
Error CheckHeaders(const std::map<std::string, std::string>& headers);
Error CheckHeaders(const std::map<std::string, std::vector<std::string>>& headers);

}  // namespace harlix::adapter::outbound
