// Share links read as URLs: scheme, user name and password, host and port,
// path, query and fragment, with the percent-escapes of the user
// information, the query values and the fragment decoded.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Harlix/common/errors/error.h"

namespace harlix::common::convert {

// Query values in the order read; a key may repeat.
class QueryValues {
 public:
  // The first value of `key`; "" when absent.
  std::string Get(std::string_view key) const;
  bool Has(std::string_view key) const;
  void Add(std::string key, std::string value);
  void Del(std::string_view key);
  // "k=v&..." sorted by key, keys and values query-escaped.
  std::string Encode() const;

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

struct ParsedQuery {
  QueryValues values;
  Error err;  // the first unreadable pair; the readable ones are kept
};
// Pairs separated by "&"; "+" reads as a blank. A bad escape or a ";" in a
// pair makes `err` and drops that pair.
ParsedQuery ParseQuery(std::string_view raw);

struct Link {
  std::string scheme;          // lower case; "" for a relative reference
  bool has_authority = false;  // "//" followed the scheme
  bool has_user = false;
  std::string username;  // decoded
  bool has_password = false;
  std::string password;  // decoded
  std::string host;      // host[:port] as written ("[::1]:80" keeps brackets)
  std::string path;      // as written
  std::string raw_query;
  bool has_fragment = false;
  std::string fragment;      // decoded
  std::string raw_fragment;  // as written

  // The host without its port and without IPv6 brackets.
  std::string Hostname() const;
  // The digits after the host's port colon; "" when none.
  std::string Port() const;
  // The user information in its percent-escaped form: the user name, and
  // ":" and the password when there is one; "" without user information.
  std::string UserString() const;
  // The query values (unreadable pairs left out).
  QueryValues Query() const { return ParseQuery(raw_query).values; }
  // Path, "?query" when not empty and "#fragment": the text of a reference
  // without scheme and authority.
  std::string PathString() const;
  // The whole reference again, the query as `raw_query` holds it now.
  std::string String() const;
};

// `text` with the user information of its authority (and an authority that
// is base64 text) shown as "***": what log lines and errors may show of a
// link, whose user information holds credentials.
std::string RedactLink(std::string_view text);

// Fails on control characters, a malformed scheme, bad escapes, user
// information with bytes it cannot hold, an unclosed IPv6 bracket or a port
// that is not all digits; the error shows the text through RedactLink.
Result<Link> ParseLink(std::string_view text);

}  // namespace harlix::common::convert
