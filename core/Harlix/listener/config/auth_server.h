// The settings of the listener shared by the HTTP, SOCKS and mixed servers,
// filled by the listener manager and the listeners section.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Harlix/listener/auth/auth.h"

namespace harlix::listener::config {

// The rate limit of one direction of REALITY's relay to `dest`.
struct RealityLimitFallback {
  std::uint64_t after_bytes = 0;
  std::uint64_t bytes_per_sec = 0;
  std::uint64_t burst_bytes_per_sec = 0;
};

// REALITY in place of TLS, in force when `private_key` is not empty.
struct RealityConfig {
  std::string dest;
  std::string private_key;
  std::vector<std::string> short_id;
  std::vector<std::string> server_names;
  std::int64_t max_time_difference = 0;  // microseconds
  std::string proxy;
  RealityLimitFallback limit_fallback_upload;
  RealityLimitFallback limit_fallback_download;
};

struct AuthServer {
  bool enable = false;
  std::string listen;  // "host:port"
  auth::AuthStorePtr auth_store;
  // A TLS server certificate chain and its key (PEM text or a path), the
  // client-certificate mode and authorities, and ECH keys.
  std::string certificate;
  std::string private_key;
  std::string client_auth_type;
  std::string client_auth_cert;
  std::string ech_key;
  RealityConfig reality_config;
};

}  // namespace harlix::listener::config
