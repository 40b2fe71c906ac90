// URLs as the engine's HTTP requests use them: scheme, authority and the
// request target, split without any decoding.
#pragma once

#include <string>
#include <string_view>

#include "Harlix/common/errors/error.h"

namespace harlix::component::http {

struct URL {
  std::string scheme;    // lower case, "" when the text has none
  std::string userinfo;  // before "@" in the authority, as written
  std::string host;      // host[:port] as written ("[::1]:80" keeps brackets)
  std::string path;      // as written, may be empty
  std::string query;     // after "?", without it
  bool has_query = false;

  // The host without port and without IPv6 brackets.
  std::string Hostname() const;
  // The port text after the host, "" when none.
  std::string Port() const;
  // Path (or "/") and "?query": what a request line carries, with bytes it
  // cannot carry (blanks, non-ASCII) percent-escaped.
  std::string RequestURI() const;
};

// Splits `text`. Fails with `parse "<text>": <reason>` for control
// characters, a malformed scheme, an unclosed IPv6 bracket, a port that is
// not a number up to 65535, a second colon outside brackets or a host byte
// no host name has (a blank, quotes, angle brackets and the like).
Result<URL> ParseURL(std::string_view text);

// The absolute URL text that `location` (a redirect's Location) names,
// relative to `base`.
std::string ResolveReference(const URL& base, std::string_view location);

}  // namespace harlix::component::http
