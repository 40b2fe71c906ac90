// Reading and parsing HTTP/1.1 heads for the transports' handshakes; bytes
// after the head stay in the reader.
#pragma once

#include <string>

#include "Harlix/common/net/bufio.h"
#include "Harlix/transport/vmess/header.h"

namespace harlix::transport::vmess {

inline constexpr size_t kMaxHeadSize = 64 << 10;

// Reads up to and including the empty line that ends a head ("\r\n\r\n" or
// "\n\n"); "http: head too large" beyond `max` bytes.
Task<Result<std::string>> ReadHead(net::BufferedReader& r, size_t max = kMaxHeadSize);

struct ResponseHead {
  int status = 0;
  std::string status_text;  // "101 Switching Protocols"
  Header headers;           // canonical keys
};
Result<ResponseHead> ParseResponseHead(std::string_view head);

struct RequestHead {
  std::string method;
  std::string target;
  Header headers;
};
Result<RequestHead> ParseRequestHead(std::string_view head);

}  // namespace harlix::transport::vmess
