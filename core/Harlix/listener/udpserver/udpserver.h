// The datagram side shared by the SOCKS relay and the fixed-target tunnels:
// a read loop over pooled 16 KiB buffers owned by a task group, and the
// datagram handed to the tunnel, which answers through the listening socket.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "Harlix/common/pool/bytes.h"
#include "Harlix/common/runtime/sync.h"
#include "Harlix/common/runtime/task_group.h"
#include "Harlix/common/socket/udp.h"
#include "Harlix/constant/tunnel.h"

namespace harlix::listener::udpserver {

inline constexpr size_t kBufferSize = 16384;

// The listening socket as the datagrams share it: replies go out one at a
// time (the socket takes one pending write).
class Replier {
 public:
  explicit Replier(std::shared_ptr<common::socket::UdpConn> conn)
      : conn_(std::move(conn)), local_(conn_->LocalAddr()) {}
  Task<Result<size_t>> Send(std::span<const std::byte> b, const net::SocketAddr& to);
  const net::SocketAddr& LocalAddr() const { return local_; }

 private:
  std::shared_ptr<common::socket::UdpConn> conn_;
  const net::SocketAddr local_;
  AsyncMutex mu_;
};

// Turns a reply and the address it came from into the datagram the client
// gets; null sends the reply unchanged.
using Encoder =
    std::function<Result<std::vector<std::uint8_t>>(std::span<const std::byte> data, const net::SocketAddr& from)>;

// One received datagram: its payload is a view into the pooled buffer,
// which goes back to the pool on Drop. Replies work after Drop too.
class Packet final : public constant::UDPPacket, public constant::UDPPacketInAddr {
 public:
  Packet(std::shared_ptr<Replier> replier, std::shared_ptr<const Encoder> encode, common::pool::Bytes buffer,
         std::span<const std::byte> payload, net::SocketAddr client);
  ~Packet() override;

  std::span<const std::byte> Data() const override;
  void Drop() override;
  net::SocketAddr LocalAddr() const override { return client_; }
  Task<Result<size_t>> WriteBack(std::span<const std::byte> b, const net::SocketAddr& addr) override;
  net::SocketAddr InAddr() const override { return replier_->LocalAddr(); }

 private:
  const std::shared_ptr<Replier> replier_;
  const std::shared_ptr<const Encoder> encode_;
  const net::SocketAddr client_;
  mutable std::mutex mu_;
  common::pool::Bytes buffer_;
  std::span<const std::byte> payload_;
};

// Receives one datagram: `buffer` holds `n` bytes from `from`, which
// `replier` answers. The callee owns the buffer.
using Receive = std::function<void(const std::shared_ptr<Replier>& replier, common::pool::Bytes buffer, size_t n,
                                   net::SocketAddr from)>;

// A bound datagram socket and its read loop.
class Server {
 public:
  // Binds `address` ("host:port", host an IP literal or empty) and starts
  // reading into `receive`.
  static Result<std::unique_ptr<Server>> Listen(std::string_view address, Receive receive);
  Server(std::shared_ptr<common::socket::UdpConn> conn, std::string raw);
  // Closes without waiting for the loop.
  ~Server();

  std::string Address() const { return bound_; }
  const std::string& RawAddress() const { return raw_; }
  const std::shared_ptr<Replier>& replier() const { return replier_; }
  const std::shared_ptr<common::socket::UdpConn>& conn() const { return conn_; }
  // Ends the loop and closes the socket; replies to datagrams already
  // handed on then fail.
  Error Close();
  Task<void> Wait() { return loop_.Wait(); }
  void WaitBlocking() { loop_.WaitBlocking(); }

 private:
  std::shared_ptr<common::socket::UdpConn> conn_;
  std::shared_ptr<Replier> replier_;
  std::string raw_, bound_;
  std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
  TaskGroup loop_;
};

}  // namespace harlix::listener::udpserver
