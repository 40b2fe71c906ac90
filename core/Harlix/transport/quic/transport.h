// A QUIC endpoint on one packet socket (the engine's UDP socket, or any
// packet connection): it reads the socket, hands each datagram to the
// connection its destination connection ID names, accepts new connections
// when it listens, and dials any number of client connections over the same
// socket.
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Harlix/common/net/conn.h"
#include "Harlix/common/runtime/context.h"
#include "Harlix/common/runtime/sync.h"
#include "Harlix/common/runtime/task_group.h"
#include "Harlix/transport/quic/config.h"
#include "Harlix/transport/quic/connection.h"

namespace harlix::transport::quic {

class ServerTlsContext;
class Listener;

class Transport : public std::enable_shared_from_this<Transport> {
 public:
  // `close_with_last`: the socket is closed when the last connection ends
  // (a transport made for one dial); otherwise only Close closes it.
  static std::shared_ptr<Transport> New(net::NetPacketConnPtr pc, bool close_with_last = false);
  ~Transport();

  // A client connection to `remote`, returned once its handshake completed;
  // ErrHandshakeTimeout() or the TLS failure otherwise.
  Task<Result<ConnectionPtr>> Dial(net::SocketAddr remote, ClientTls tls, Config cfg, const Context* ctx = nullptr);
  // Starts accepting connections (one listener per transport).
  Result<std::shared_ptr<Listener>> Listen(const ServerTls& tls, const Config& cfg);
  // Closes every connection, then the socket once their CONNECTION_CLOSE
  // frames have gone out.
  Error Close();

  net::SocketAddr LocalAddr() const { return pc_->LocalAddr(); }
  // Whether sends still batch equal-size packets into one offloaded datagram.
  bool SegmentationOffload() const { return gso_; }
  const net::NetPacketConnPtr& PacketConn() const { return pc_; }

 private:
  friend class Connection;
  friend class Listener;
  friend struct Connection::Impl;
  friend struct Callbacks;
  Transport(net::NetPacketConnPtr pc, bool close_with_last);

  void Start();
  Task<void> ReadLoop();
  void HandleDatagram(std::span<std::byte> data, const net::SocketAddr& from);
  void Accept(std::span<const std::uint8_t> data, const net::SocketAddr& from);
  bool DeliverToPeerOf(const net::SocketAddr& from, std::span<const std::uint8_t> data);
  void SendNow(std::vector<std::byte> packet, net::SocketAddr to);
  // Connection IDs and the stateless reset tokens derived from them.
  void Register(std::string cid, const ConnectionPtr& c);
  void Unregister(const std::string& cid);
  void Forget(Connection* c);
  std::array<std::uint8_t, 16> ResetToken(std::string_view cid) const;
  bool Listening();
  void CloseSocketAfterSends();
  // Reads and handles what else is waiting in an engine UDP socket.
  void ReadBatchNow(std::vector<std::byte>& batch);
  // Handles one datagram as read, which the kernel may have made of
  // `segment`-byte datagrams from one sender (0: a single datagram).
  void HandleCoalesced(std::span<std::byte> data, size_t segment, const net::SocketAddr& from);
  // Sends what the socket takes at once (one system call on an engine UDP
  // socket); returns how many packets went.
  size_t SendBatchNow(std::span<const std::byte> packets, std::span<const size_t> sizes, const net::SocketAddr& to);
  // Sends packets built by a connection, in order.
  Task<void> Send(std::span<const std::byte> packets, std::span<const size_t> sizes, const net::SocketAddr& to);

  const net::NetPacketConnPtr pc_;
  const bool close_with_last_;
  int worker_ = -1;
  // The socket takes coalesced datagrams (UDP_GRO): reads then carry their
  // segment size, and each read takes a whole 64 KB.
  bool gro_ = false;
  std::array<std::uint8_t, 32> reset_key_{};

  std::mutex mu_;
  std::unordered_map<std::string, ConnectionPtr> cids_;
  std::unordered_map<Connection*, ConnectionPtr> conns_;
  std::shared_ptr<Listener> listener_;
  bool closed_ = false;
  AsyncMutex send_lock_;
  // The reader, the connections' drivers, the sends and the closing of the
  // socket, all on the socket's worker.
  TaskGroup tasks_;
  // The socket takes segmentation offload: unless the engine's settings
  // switch it off when the transport is made, until the socket refuses.
  bool gso_ = true;
};

// Accepts the connections of a listening transport as soon as they start
// (before the handshake completes, so 0-RTT data is read at once).
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Task<Result<ConnectionPtr>> Accept(const Context* ctx = nullptr);
  // Stops accepting; Accept then fails with errors::Closed(). Closes the
  // transport when the listener made it.
  Error Close();
  net::SocketAddr Addr() const { return transport_->LocalAddr(); }

 private:
  friend class Transport;
  friend class Connection;
  friend class testing::ServerHandshake;
  friend Result<std::shared_ptr<Listener>> Listen(net::NetPacketConnPtr, const ServerTls&, const Config&);
  Listener(std::shared_ptr<Transport> t, std::shared_ptr<ServerTlsContext> tls, Config cfg);

  const std::shared_ptr<Transport> transport_;
  const std::shared_ptr<ServerTlsContext> tls_;
  const Config cfg_;
  bool owns_transport_ = false;
  std::mutex mu_;
  std::deque<ConnectionPtr> queue_;
  bool closed_ = false;
  CondVar ready_;
};

// A client connection over `pc` alone: the socket is closed with the
// connection.
Task<Result<ConnectionPtr>> Dial(net::NetPacketConnPtr pc, net::SocketAddr remote, ClientTls tls, Config cfg,
                                 const Context* ctx = nullptr);
// A listener over `pc` alone: Close closes the socket.
Result<std::shared_ptr<Listener>> Listen(net::NetPacketConnPtr pc, const ServerTls& tls, const Config& cfg);

}  // namespace harlix::transport::quic
