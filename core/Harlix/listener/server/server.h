// The listener of the HTTP, SOCKS and mixed servers: binds the address on
// every worker, applies the LAN and skip-auth lists to each connection and
// hands it, with the auth store to use, to the server's handler in a task of
// its own on the worker that accepted it.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "Harlix/adapter/inbound/addition.h"
#include "Harlix/common/errors/error.h"
#include "Harlix/common/net/conn.h"
#include "Harlix/constant/tunnel.h"
#include "Harlix/listener/config/auth_server.h"

namespace harlix::listener::server {

using AdditionsPtr = std::shared_ptr<const adapter::inbound::Additions>;

// Serves one connection to its end (or hands it on); owns the connection.
using Handler = std::function<Task<void>(net::NetConnPtr conn, std::shared_ptr<constant::Tunnel> tunnel,
                                         auth::AuthStorePtr store, AdditionsPtr additions)>;

class Listener {
 public:
  struct State;

  // Without `additions` the listener is a default one: its connections get
  // `default_name` as their inbound name and empty special rules, and it
  // applies the LAN lists whatever its store. A listener with additions
  // applies them only when its store is the global one.
  static Result<std::unique_ptr<Listener>> New(const config::AuthServer& cfg, std::shared_ptr<constant::Tunnel> tunnel,
                                               adapter::inbound::Additions additions, std::string default_name,
                                               Handler handler);
  explicit Listener(std::shared_ptr<State> state);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The bound address, "host:port"; still known after Close.
  std::string Address() const;
  // The address it was configured with, unchanged.
  const std::string& RawAddress() const;
  // Ends the accept loops; connections already handed over go on.
  Error Close();
  // Closes and closes every connection it accepted (the engine's shutdown).
  Error Drain();
  // The accepted connections still served.
  int Serving() const;
  // Waits until the accept loops have ended (after Close), and after Drain
  // until the accepted connections' tasks have ended.
  Task<void> Wait();
  void WaitBlocking();

 private:
  std::shared_ptr<State> state_;
};

}  // namespace harlix::listener::server
