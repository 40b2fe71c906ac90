// UDP for the engine: a datagram socket (UdpConn) following the NetPacketConn
// contract, made by ListenUdp.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "Harlix/common/errors/error.h"
#include "Harlix/common/net/conn.h"
#include "Harlix/common/netip/addr.h"
#include "Harlix/common/runtime/task.h"
#include "Harlix/common/socket/listen_options.h"

namespace harlix::common::socket {

class UdpConn final : public net::NetPacketConn {
 public:
  struct Impl;
  explicit UdpConn(std::shared_ptr<Impl> impl);
  ~UdpConn() override;

  // One datagram (cut to fit `buf`) and its sender; errors::Timeout() when the
  // read deadline passes, errors::Closed() once closed.
  Task<Result<std::pair<size_t, net::SocketAddr>>> ReadFrom(std::span<std::byte> buf) override;
  // Sends `buf` as one datagram to the IP address of `addr` (an IPv4 address
  // on an IPv6 socket goes as its IPv4-mapped form).
  Task<Result<size_t>> WriteTo(std::span<const std::byte> buf, const net::SocketAddr& addr) override;
  // One datagram with its ancillary data: bytes read into `buf` (cut to fit),
  // bytes of control messages in `oob` and the sender. The same errors as
  // ReadFrom; not to be run alongside ReadFrom.
  struct Msg {
    size_t n = 0;
    size_t oobn = 0;
    net::SocketAddr from;
  };
  Task<Result<Msg>> ReadMsg(std::span<std::byte> buf, std::span<std::byte> oob);
  Error Close() override;
  net::SocketAddr LocalAddr() const override;
  Error SetDeadline(TimePoint t) override;
  Error SetReadDeadline(TimePoint t) override;
  Error SetWriteDeadline(TimePoint t) override;

  // The socket's descriptor, for socket options; valid until Close.
  int NativeHandle() const;
  // The worker serving the socket.
  int Worker() const;

 private:
  std::shared_ptr<Impl> impl_;
};

// A UDP socket bound to `at` (port 0: any free port). The IPv6 unspecified
// address also receives IPv4.
Result<std::shared_ptr<UdpConn>> ListenUdp(netip::AddrPort at, ListenOptions options = {});

// One socket per worker on `at`, sharing the port (a chosen port is taken by
// the first and shared by the rest), each served by its worker's loop, after
// checking that no other socket holds the address. `options` gives the
// control run before each bind; the port sharing and workers are its own.
Result<std::vector<std::shared_ptr<UdpConn>>> ListenUdpOnEveryWorker(netip::AddrPort at, ListenOptions options = {});

}  // namespace harlix::common::socket
