/*
 * Accepts proxy clients of several protocols on one listener and hands each connection to the
 * matching handler. HandleConn waits for data, wraps the connection in a buffer and looks at its
 * first byte; the chosen handler then receives the connection with the tunnel, auth store and
 * additions.
 */
#include "Harlix/listener/mixed/mixed.h"

#include "Harlix/common/net/buffered_conn.h"
#include "Harlix/common/net/decorator.h"
#include "Harlix/listener/http/server.h"
#include "Harlix/listener/socks/socks.h"

namespace harlix::listener::mixed {

Result<std::unique_ptr<server::Listener>> NewWithConfig(const config::AuthServer& cfg,
                                                        std::shared_ptr<constant::Tunnel> tunnel,
                                                        adapter::inbound::Additions additions) {
  return server::Listener::New(cfg, std::move(tunnel), std::move(additions), kDefaultName, HandleConn);
}

Task<void> HandleConn(net::NetConnPtr conn, std::shared_ptr<constant::Tunnel> tunnel, auth::AuthStorePtr store,
                      server::AdditionsPtr additions) {
  // A client that has sent nothing yet holds no read buffer.
  if (auto ready = co_await net::WaitFirstBytes(*conn); !ready || !*ready) {
    conn->Close();
    co_return;
  }
  auto bc = net::NewBufferedConn(std::move(conn));
  // Peek leaves the byte in the buffer, so the handler parses its protocol from the very start.
  auto first = co_await bc->Peek(1);
  if (!first || first->empty()) {
    bc->Close();
    co_return;
  }
  // A GET request begins with 'G', which is 71, and so takes the default branch.
  switch (static_cast<int>((*first)[0])) {
    case 4:
      co_await socks::HandleSocks4(std::move(bc), std::move(tunnel), std::move(store), std::move(additions));
      break;
    case 5:
      co_await socks::HandleSocks5(std::move(bc), std::move(tunnel), std::move(store), std::move(additions));
      break;
    default:
      // The HTTP handler reads the peeked byte as the request's first.
      co_await http::HandleConn(std::move(bc), std::move(tunnel), std::move(store), std::move(additions));
  }
}

}  // namespace harlix::listener::mixed
