// The settings of the listener shared by the HTTP, SOCKS and mixed servers,
// filled by the listener manager and the listeners section.
#pragma once

#include <string>

#include "Harlix/listener/auth/auth.h"

namespace harlix::listener::config {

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
};

}  // namespace harlix::listener::config
