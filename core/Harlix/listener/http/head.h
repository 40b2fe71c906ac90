// HTTP/1.x message heads as the proxy server reads and writes them: the
// request line or status line and the header fields, parsed from outside
// input with bounded sizes, and the header rules of a forwarding proxy.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Harlix/common/errors/error.h"

namespace harlix::listener::http {

// A head larger than this, or with more fields, is refused.
inline constexpr size_t kMaxHeadBytes = 64 << 10;
inline constexpr size_t kMaxHeaderFields = 256;

// Header fields in their order; names compare without regard to case.
class Header {
 public:
  // The first value of `name`, "" when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Every value of `name`, in order.
  std::vector<std::string> Values(std::string_view name) const;
  // Replaces every field of `name` with one.
  void Set(std::string_view name, std::string value);
  void Add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct RequestHead {
  std::string method;
  std::string target;  // as sent: "http://host/path", "host:443", "/path"
  int major = 1, minor = 1;
  Header header;
};

struct ResponseHead {
  int major = 1, minor = 1;
  int status = 0;
  std::string reason;
  Header header;
};

// Parses a complete head (lines ending in CRLF or LF, then an empty line).
// Fails on a malformed line, an unknown version, a field without a name or
// colon, obsolete line folding, or more than kMaxHeaderFields fields.
Result<RequestHead> ParseRequestHead(std::string_view head);
Result<ResponseHead> ParseResponseHead(std::string_view head);

// "GET /x HTTP/1.1\r\n" + fields + "\r\n"; the target as given.
std::string WriteRequestHead(const RequestHead& r);
std::string WriteResponseHead(const ResponseHead& r);

// An answer the server makes itself: `status` with its reason phrase in
// the request's version, no body (Content-Length 0).
ResponseHead Answer(const RequestHead& req, int status);

// The standard reason phrase of a status ("Bad Gateway"), "" for unknown.
std::string_view StatusText(int status);

// Deletes Proxy-Connection, Proxy-Authenticate and Proxy-Authorization.
void RemoveProxyHeaders(Header& h);
// Those, TE, Trailers, Transfer-Encoding, Upgrade, Connection and every
// field the first Connection value names.
void RemoveHopByHopHeaders(Header& h);
// True when a Connection value lists "Upgrade" (any case).
bool IsUpgradeRequest(const Header& h);
// "host:80" becomes "host" ("[::1]:80" keeps its brackets); others stay.
std::string RemoveExtraHTTPHostPort(std::string_view host);

}  // namespace harlix::listener::http
