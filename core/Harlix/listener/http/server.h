// The HTTP proxy server: CONNECT tunnels, requests in absolute form that it
// forwards itself over pipes into the tunnel (reusing them per client
// connection), protocol upgrades, and Basic proxy authentication.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "Harlix/adapter/inbound/addition.h"
#include "Harlix/common/net/conn.h"
#include "Harlix/component/auth/auth.h"
#include "Harlix/constant/tunnel.h"
#include "Harlix/listener/http/head.h"
#include "Harlix/listener/server/server.h"

namespace harlix::listener::http {

inline constexpr char kDefaultName[] = "DEFAULT-HTTP";

// The TCP listener (default inbound name "DEFAULT-HTTP").
Result<std::unique_ptr<server::Listener>> NewWithConfig(const config::AuthServer& cfg,
                                                        std::shared_ptr<constant::Tunnel> tunnel,
                                                        adapter::inbound::Additions additions = {});

// Serves one client connection until it ends or is handed to the tunnel.
Task<void> HandleConn(net::NetConnPtr conn, std::shared_ptr<constant::Tunnel> tunnel, auth::AuthStorePtr store,
                      server::AdditionsPtr additions);

struct AuthOutcome {
  std::optional<ResponseHead> refusal;  // 407 or 403; none when the request passes
  std::string user;                     // the credential's user name, "" without one
};
// Checks the Basic credential of Proxy-Authorization against `auth` (null:
// every request passes). `client` names the client in the log lines.
AuthOutcome Authenticate(const RequestHead& req, const component::auth::AuthenticatorPtr& auth,
                         const std::string& client);

// The user name and password of a Basic credential (standard padded
// Base64); "invalid login" without a colon.
Result<std::pair<std::string, std::string>> DecodeBasicProxyAuthorization(std::string_view credential);

}  // namespace harlix::listener::http
