/*
 * Checks header names and values before they are written into a request. Both map overloads go
 * through CheckHeader and stop at the first failure, in the map's name order. The name is tested
 * before the value, so a header bad in both gets the name error.
 */
#include "Harlix/adapter/outbound/header_check.h"

#include "Harlix/common/errors/format.h"

namespace harlix::adapter::outbound {

bool FitsOneLine(std::string_view text) {
  using namespace std::string_view_literals;
  // The sv suffix keeps the NUL in the set; read as a C string, the set would end before it.
  return text.find_first_of("\r\n\0"sv) == std::string_view::npos;
}

bool IsHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    // Bytes from 0x80 up are refused too: where char is signed they are negative and fail the
    // first test, elsewhere they fail the second.
    if (c <= ' ' || c >= 0x7f || c == ':') return false;
  }
  return true;
}

Error CheckHeader(std::string_view name, std::string_view value) {
  if (!IsHeaderName(name))
    return ErrorfKind(ErrorKind::kInvalid, "header %q cannot be sent: it is no header name", name);
  if (!FitsOneLine(value)) {
    return ErrorfKind(ErrorKind::kInvalid, "header %q cannot be sent: its value holds a line break or NUL", name);
  }
  return {};
}

Error CheckHeaders(const std::map<std::string, std::string>& headers) {
  for (const auto& [name, value] : headers) {
    if (Error e = CheckHeader(name, value)) return e;
  }
  return {};
}

Error CheckHeaders(const std::map<std::string, std::vector<std::string>>& headers) {
  for (const auto& [name, values] : headers) {
    for (const auto& value : values) {
      if (Error e = CheckHeader(name, value)) return e;
    }
  }
  return {};
}

}  // namespace harlix::adapter::outbound
