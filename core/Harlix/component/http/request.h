// How the engine itself talks HTTP (provider and geodata downloads, updates):
// every connection is handed to the engine's own tunnel (so the rules, or a
// named proxy, carry it) and dialled directly only when that hand-off is not
// possible. One request, its redirects, and a whole body held in memory.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "Harlix/component/ca/config.h"
#include "Harlix/component/http/client.h"

namespace harlix::component::http {

// Header name to its values.
using HeaderMap = std::map<std::string, std::vector<std::string>>;

struct RequestOption {
  std::string special_proxy;  // the proxy or group to go through; empty: the rules decide
  ca::Option ca_option;
  size_t max_body_bytes = 64 << 20;  // a longer body fails the request
  bool cut_body_at_limit = false;    // a longer body is cut at max_body_bytes instead
};
using RequestOptionFunc = std::function<void(RequestOption&)>;

RequestOptionFunc WithSpecialProxy(std::string name);
RequestOptionFunc WithCAOption(ca::Option option);
RequestOptionFunc WithMaxBodyBytes(size_t n);
// Reads at most `n` bytes of the body: a longer one is cut there, no error.
RequestOptionFunc WithBodyCutAt(size_t n);

// The User-Agent of the engine's current settings (global-ua); empty sends
// none.
std::string UA();

// The URL text with its password, user name and query values masked, for
// messages and logs.
std::string RedactURL(std::string_view url);

// Sends `method` to `url` with `header` and `body`; follows up to 10
// redirects (never carrying Authorization to another host) and returns the
// last response with its whole body. ctx bounds the whole exchange. Errors
// never show the URL's credentials or query values.
Task<Result<Response>> HttpRequest(ContextPtr ctx, std::string url, std::string method, HeaderMap header,
                                   std::string body, std::vector<RequestOptionFunc> options = {});

}  // namespace harlix::component::http
