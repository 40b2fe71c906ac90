// The client of multiplexed sessions: each stream to a destination rides on
// a session chosen by the stream limits, and sessions are opened through a
// dial function (the proxy that the multiplexing wraps).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "Harlix/common/net/packet/packet.h"
#include "Harlix/common/runtime/context.h"
#include "Harlix/common/runtime/sync.h"
#include "Harlix/transport/mux/session.h"

namespace harlix::transport::mux {

struct BrutalSettings {
  bool enabled = false;
  std::uint64_t send_bps = 0;
  std::uint64_t receive_bps = 0;
};

struct ClientOptions {
  // Opens the connection a session runs over (to the marker destination).
  std::function<Task<Result<net::NetConnPtr>>(ContextPtr ctx)> dial;
  Protocol protocol = Protocol::kH2Mux;
  int max_connections = 0;
  int min_streams = 0;
  int max_streams = 0;
  bool padding = false;
  BrutalSettings brutal;
};

class Client {
 public:
  // "unknown protocol: <name>" comes from ParseProtocol before this.
  explicit Client(ClientOptions options);
  ~Client();

  // A stream to `destination`; the far end's answer is read with the
  // first read, so the first write does not wait for it.
  Task<Result<net::NetConnPtr>> DialContext(ContextPtr ctx, net::SocketAddr destination);
  // A datagram flow whose every packet carries its own destination.
  Task<Result<net::packet::EnhancePacketConnPtr>> ListenPacket(ContextPtr ctx, net::SocketAddr destination);
  // Closes every session (and so every stream on them).
  void Reset();
  // Sessions open now.
  size_t Sessions();

 private:
  Task<Result<net::NetConnPtr>> OpenStream(ContextPtr ctx, StreamRequest request);
  Task<Result<ClientSessionPtr>> Choose(ContextPtr ctx);
  Task<Result<ClientSessionPtr>> OpenSession(ContextPtr ctx);

  const ClientOptions opt_;
  AsyncMutex choose_mu_;
  std::mutex mu_;
  std::vector<ClientSessionPtr> sessions_;
};

// The bandwidth exchange over `stream`: sends `receive_bps`, returns the
// rate the far end will receive at.
Task<Result<std::uint64_t>> BrutalExchange(net::NetConn& stream, std::uint64_t receive_bps);

}  // namespace harlix::transport::mux
