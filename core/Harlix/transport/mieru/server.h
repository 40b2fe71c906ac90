// The mieru server: port bindings and users, the listeners it opens through
// the caller's listener factory, and the accepted sessions it hands out with
// their SOCKS5-style requests (command and destination). The server proves
// the user by the key that opens the first segment and refuses a first
// segment that is stale or seen before.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Harlix/common/runtime/sync.h"
#include "Harlix/common/socket/spread_listener.h"
#include "Harlix/transport/mieru/client.h"
#include "Harlix/transport/mieru/stream.h"
#include "Harlix/transport/socks5/socks5.h"

namespace harlix::transport::mieru {

using StreamListenerFactory = std::function<Result<std::unique_ptr<common::socket::SpreadListener>>(
    std::string_view network, std::string_view address, common::socket::SpreadListener::Serve serve)>;

struct ServerUser {
  std::string name;
  std::string password;
};

struct ServerConfig {
  std::string listen_host;  // where every binding listens; empty: 0.0.0.0
  std::vector<PortBinding> port_bindings;
  std::vector<ServerUser> users;
  StreamListenerFactory stream_listener_factory;
};

// One accepted session and what its client asked for.
struct Request {
  std::uint8_t command = 0;
  socks5::Addr target;
  std::string user;
};
struct Accepted {
  std::shared_ptr<Stream> stream;
  Request request;
};

class Server {
 public:
  Server();
  ~Server();
  Error StoreConfig(ServerConfig config);
  // Opens every binding; the first failure closes what was opened. A
  // stopped server does not start again.
  Error Start();
  // Closes the listeners and every session's underlay; Accept then fails.
  Error Stop();
  bool IsRunning() const { return running_.load(); }
  // The next session whose request was read (within 10 s of its accept).
  Task<Result<Accepted>> Accept();
  // The bound addresses of the open listeners.
  std::vector<std::string> Addresses() const;

  struct State;

 private:
  ServerConfig config_;
  std::shared_ptr<State> state_;
  bool stopped_ = false;
  std::vector<std::unique_ptr<common::socket::SpreadListener>> listeners_;
  std::atomic<bool> running_{false};
};

}  // namespace harlix::transport::mieru
