/*
 * Reads the host name a plain HTTP request asks for from the first bytes of a connection.
 * SniffHTTP checks the opening bytes against the method list, then walks the lines after the
 * request line until a Host header or an empty line. The value is trimmed, lower-cased and split
 * from its port, and IP addresses are turned into an error. No state is kept between calls, so a
 * retry with more data starts from the first byte again.
 */
#include "Harlix/component/sniffer/http_sniffer.h"

#include <array>
#include <string_view>

#include "Harlix/common/netip/addr.h"
#include "Harlix/common/utils/ascii.h"

namespace harlix::component::sniffer {
namespace {

constexpr std::array<std::string_view, 9> kMethods = {"get",     "post",    "head",  "put",  "delete",
                                                      "options", "connect", "patch", "trace"};
constexpr std::string_view kSpaces = " \t\r\n\v\f";

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

Error BeginWithHTTPMethod(std::string_view data) {
  for (std::string_view m : kMethods) {
    // Entries are tried in order, so data shorter than the current entry ends the search, and
    // reordering the list changes the answer for short input.
    if (data.size() < m.size()) return ErrNoClue();
    bool same = true;
    for (std::size_t i = 0; i < m.size() && same; ++i) same = Lower(data[i]) == m[i];
    if (same) return {};
  }
  return ErrNoHttpMethod();
}

bool IsIP(std::string_view s) { return netip::Addr::Parse(s).has_value(); }

Result<std::string> ParseHost(const std::string& value) {
  if (value.size() >= 2 && value.front() == '[' && value.back() == ']' &&
      IsIP(std::string_view(value).substr(1, value.size() - 2))) {
    return Fail(ErrHostIsIP());
  }
  if (IsIP(value)) return Fail(ErrHostIsIP());
  return value;
}

}  // namespace

Result<std::string> SniffHTTP(std::span<const std::byte> bytes) {
  const std::string_view data(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (Error e = BeginWithHTTPMethod(data)) return Fail(e);
  std::size_t at = data.find('\n');  // the request line is skipped
  while (at != std::string_view::npos) {
    const std::size_t start = at + 1;
    const std::size_t lf = data.find('\n', start);
    const std::string_view line =
        data.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    // Moved on before the checks below so that continue goes to the next line; npos after the last
    // line ends the loop.
    at = lf;
    if (line.empty()) break;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || common::utils::AsciiLower(line.substr(0, colon)) != "host") continue;
    std::string_view raw = line.substr(colon + 1);
    const auto b = raw.find_first_not_of(kSpaces);
    // Also drops the CR before the LF; a value of blanks only becomes an empty view.
    raw = b == std::string_view::npos ? std::string_view() : raw.substr(b, raw.find_last_not_of(kSpaces) - b + 1);
    const std::string value = common::utils::AsciiLower(raw);
    auto split = netip::SplitHostPort(value);
    if (!split) {
      // This compares the error's text, so it depends on the wording used by SplitHostPort.
      if (split.error().Text().ends_with("missing port in address")) return ParseHost(value);
      return Fail(split.error());
    }
    if (IsIP(split->first)) return Fail(ErrHostIsIP());
    return split->first;
  }
  return Fail(ErrNoClue());
}

}  // namespace harlix::component::sniffer
