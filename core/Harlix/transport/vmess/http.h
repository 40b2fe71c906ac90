// The HTTP/1.1 camouflage of the `http` network: one request head in front of
// the first written bytes, one response head skipped in front of the first
// read bytes; the stream flows unchanged afterwards.
#pragma once

#include <string>
#include <vector>

#include "Harlix/common/net/conn.h"
#include "Harlix/transport/vmess/header.h"

namespace harlix::transport::vmess {

struct HTTPConfig {
  std::string Method;             // empty: "GET"
  std::string Host;               // default host
  std::vector<std::string> Path;  // one picked at random; empty: "/"
  Header Headers;                 // one value per header picked at random; `Host` also lists candidate hosts
};

// Wraps `conn`; nothing is sent before the first Write. The first Write and
// the first Read each flip their own state once.
net::NetConnPtr StreamHTTPConn(net::NetConnPtr conn, HTTPConfig cfg);

}  // namespace harlix::transport::vmess
