// The kcptun transport: stream connections carried over UDP by KCP sessions
// (packet cipher, error correction), optionally compressed, with many
// streams multiplexed over each session. The client keeps `Conn` session
// slots used in turn; the server accepts sessions on a UDP socket.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "Harlix/common/net/conn.h"
#include "Harlix/common/runtime/context.h"
#include "Harlix/common/runtime/sync.h"
#include "Harlix/common/runtime/task_group.h"
#include "Harlix/transport/kcptun/config.h"
#include "Harlix/transport/kcptun/crypt.h"
#include "Harlix/transport/kcptun/smux.h"

namespace harlix::transport::kcptun {

// The multiplexer settings of a link's configuration.
SmuxConfig SmuxConfigOf(const Config& c);

// Opens the UDP socket toward the server for a new session: the socket and
// the server's address.
using DialFunc = std::function<Task<Result<std::pair<net::NetPacketConnPtr, net::SocketAddr>>>(ContextPtr)>;

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Fills the defaults; fails on a configuration the link cannot run with
  // (a missing key above all: there is no built-in one).
  static Result<std::shared_ptr<Client>> New(Config cfg);
  explicit Client(Config cfg);
  ~Client();

  // A new stream on the next slot's session, making that session first when
  // the slot has none, or a closed, failed or expired one. Fails at once
  // after Close.
  Task<Result<net::NetConnPtr>> OpenStream(ContextPtr ctx, const DialFunc& dial);
  // Stops the scavenger and closes every session the client made.
  void Close();

  const Config& Settings() const { return cfg_; }
  const std::string& Crypt() const { return cipher_.crypt; }

 private:
  struct Slot {
    std::shared_ptr<SmuxSession> session;
    TimePoint expiry{};
  };
  struct Expiring {
    std::shared_ptr<SmuxSession> session;
    TimePoint close_at;
  };
  Task<Result<std::shared_ptr<SmuxSession>>> CreateConn(ContextPtr ctx, const DialFunc& dial);
  Task<void> Scavenger();

  Config cfg_;
  PacketCipher cipher_;
  AsyncMutex conn_mu_;  // the slots; held across the dial of a new session
  std::vector<Slot> muxes_;
  std::uint16_t rr_ = 0;
  std::mutex mu_;  // closed_, every session made, the scavenger's list
  bool closed_ = false;
  std::vector<std::weak_ptr<SmuxSession>> made_;
  std::vector<Expiring> expiring_;
  Event stop_;
  TaskGroup tasks_;  // the scavenger
  bool scavenger_started_ = false;
};

class Server {
 public:
  static Result<std::shared_ptr<Server>> New(Config cfg);
  explicit Server(Config cfg);

  // Accepts KCP sessions on `pc` (not owned) until reading it fails, hands
  // every stream to `handler` in a task of its own, and returns the read
  // error. Sessions are told apart by the sender's address.
  Task<Error> Serve(net::NetPacketConnPtr pc, std::function<Task<void>(net::NetConnPtr)> handler);

  const Config& Settings() const { return cfg_; }

 private:
  Config cfg_;
  PacketCipher cipher_;
};

}  // namespace harlix::transport::kcptun
