// Fuzz target of the HTTP head parser: a head that parses is written again
// and parses to the same request, and the header rules never fail on it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "Harlix/listener/http/head.h"

using namespace harlix::listener::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto req = ParseRequestHead(text)) {
    auto again = ParseRequestHead(WriteRequestHead(*req));
    if (!again || again->method != req->method || again->target != req->target ||
        again->header.Fields() != req->header.Fields()) {
      std::abort();
    }
    (void)IsUpgradeRequest(req->header);
    (void)RemoveExtraHTTPHostPort(req->header.Get("Host"));
    RemoveHopByHopHeaders(req->header);
    if (req->header.Has("Connection") || req->header.Has("Proxy-Authorization")) std::abort();
  }
  if (auto resp = ParseResponseHead(text)) {
    auto again = ParseResponseHead(WriteResponseHead(*resp));
    if (!again || again->status != resp->status || again->header.Fields() != resp->header.Fields()) std::abort();
  }
  return 0;
}
