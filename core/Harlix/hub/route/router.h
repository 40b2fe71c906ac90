// The request handler all three servers share: CORS in front, the debug
// routes, the authenticated route groups, the external UI's files and the
// DNS-over-HTTPS endpoint.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Harlix/hub/route/message.h"

namespace harlix::hub::route {

struct RouterOptions {
  bool is_debug = false;
  std::string secret;      // empty: no authentication
  std::string doh_server;  // mounted only when it begins with "/"
  std::vector<std::string> allow_origins;
  bool allow_private_network = false;
  std::string ui_folder;  // empty: no UI routes
};

class Router {
 public:
  explicit Router(RouterOptions options);
  ~Router();
  Task<Response> Serve(Request& r) const;

  struct Impl;

 private:
  std::shared_ptr<const Impl> impl_;
};

// Constant-time text equality: the time depends on the length only.
bool safeEqual(std::string_view a, std::string_view b);

// The authentication step: nothing when the request may pass, else the
// 401 answer.
std::optional<Response> authentication(const Request& r, std::string_view secret);

// Whether `origin` is allowed by the CORS origins list (empty or "*": all).
bool OriginAllowed(const std::vector<std::string>& allowed, std::string_view origin);

// Without a secret a web page must not drive the engine: the request's Host
// must be a loopback name or the address it reached, and a browser's Origin
// must be listed explicitly or be the same origin. Nothing when it passes.
std::optional<Response> CheckLocalRequest(const Request& r, const std::vector<std::string>& allowed);

}  // namespace harlix::hub::route
