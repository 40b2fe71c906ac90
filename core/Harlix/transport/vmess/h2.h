// The HTTP/2 transport of the `h2` network: the byte stream is the body of
// one HTTP/2 PUT request and of its response, over a connection the caller
// has already wrapped in TLS with ALPN "h2".
#pragma once

#include <string>
#include <vector>

#include "Harlix/common/net/conn.h"
#include "Harlix/common/runtime/context.h"

namespace harlix::transport::vmess {

struct H2Config {
  std::vector<std::string> Hosts;  // one is picked at random per stream; at least one
  std::string Path;                // request path
};

// Starts the HTTP/2 client connection over `conn` (preface and settings are
// sent), tied to `ctx` until it returns. No request is sent yet: the first
// Read or Write opens the stream (a failed opening is returned and retried
// by the next call). The first Read and the first Write must not run at the
// same time. Close ends the request body, waits up to 5 s for the server to
// end its stream, then closes `conn`.
Task<Result<net::NetConnPtr>> StreamH2Conn(ContextPtr ctx, net::NetConnPtr conn, const H2Config& cfg);

}  // namespace harlix::transport::vmess
