// Reading message heads from a buffered connection and moving message
// bodies as they stream, in the framing they arrived in.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "Harlix/common/net/buffered_conn.h"
#include "Harlix/listener/http/head.h"

namespace harlix::listener::http {

// Reads up to and including the empty line that ends a head; the bytes
// behind it stay buffered in `c`. A head longer than kMaxHeadBytes fails.
Task<Result<std::string>> ReadHead(net::BufferedConn& c);

struct Framing {
  enum Kind { kNone, kLength, kChunked, kUntilClose };
  Kind kind = kNone;
  std::uint64_t length = 0;
};

// How a request's body is framed: chunked, by length, or absent. A length
// that is not a number, or several that differ, fails.
Result<Framing> RequestFraming(const Header& h);
// The same for a response to `method`; without both it runs until close.
Result<Framing> ResponseFraming(const Header& h, std::string_view method, int status);

// Copies one body from `src` to `dst` as framed (chunked bodies keep their
// chunk framing), through `scratch`.
Task<Error> CopyBody(net::BufferedConn& src, net::NetConn& dst, Framing framing, std::span<std::byte> scratch);

}  // namespace harlix::listener::http
