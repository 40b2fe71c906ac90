// The basic connection contracts every transport, decorator and socket of the
// engine implements: a byte stream (NetConn) and a datagram socket
// (NetPacketConn), each with read, write and whole-connection deadlines.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "Harlix/common/errors/error.h"
#include "Harlix/common/netip/addr.h"
#include "Harlix/common/runtime/task.h"

namespace harlix::net {

// A network address as a socket layer reports it: the network ("tcp", "udp",
// "pipe", ...) and either an IP address with port or a host name with port.
class SocketAddr {
 public:
  SocketAddr() = default;
  SocketAddr(std::string network, netip::AddrPort ap) : network_(std::move(network)), ap_(std::move(ap)) {}
  SocketAddr(std::string network, std::string host, std::uint16_t port)
      : network_(std::move(network)), host_(std::move(host)), port_(port) {}
  // An address known only by its text (a pipe end, a unix socket path).
  static SocketAddr Named(std::string network, std::string text) {
    SocketAddr a;
    a.network_ = std::move(network);
    a.host_ = std::move(text);
    a.named_ = true;
    return a;
  }

  bool IsValid() const { return ap_.IsValid() || !host_.empty(); }
  const std::string& Network() const { return network_; }
  // The IP view; unset for a host-name address.
  const netip::AddrPort& AddrPort() const { return ap_; }
  // The host name of a host-name address, empty otherwise.
  const std::string& Host() const { return named_ ? kEmpty : host_; }
  std::uint16_t Port() const { return ap_.IsValid() ? ap_.port() : port_; }
  bool IsNamed() const { return named_; }
  // "1.2.3.4:80", "[::1]:53", "example.org:443", or the named text.
  std::string String() const;

  friend bool operator==(const SocketAddr&, const SocketAddr&) = default;

 private:
  static inline const std::string kEmpty;
  std::string network_;
  netip::AddrPort ap_;
  std::string host_;
  std::uint16_t port_ = 0;
  bool named_ = false;
};

// A byte stream. Read and Write may each have one call pending at a time and
// may run concurrently with each other; Close may be called from anywhere at
// any time and makes pending and later operations fail with errors::Closed().
class NetConn {
 public:
  virtual ~NetConn() = default;

  // Reads at least one byte into `buf` (0 only for an empty buffer). Fails
  // with errors::EndOfStream() once the peer finished sending, and with
  // errors::Timeout() when the read deadline passes while it waits; the
  // deadline can be moved while it waits.
  virtual Task<Result<size_t>> Read(std::span<std::byte> buf) = 0;
  // Writes all of `buf`, or fails saying how much was written before.
  virtual Task<Result<size_t>> Write(std::span<const std::byte> buf) = 0;
  // Closes the connection; a second call returns errors::Closed().
  virtual Error Close() = 0;
  // Ends the write side (the peer reads end of stream) and keeps reading.
  // Connections that cannot do that answer errors::Unsupported().
  virtual Error CloseWrite() { return errors::Unsupported(); }
  virtual SocketAddr LocalAddr() const = 0;
  virtual SocketAddr RemoteAddr() const = 0;
  // Deadlines are absolute; kNoDeadline clears one. A deadline in the past
  // makes the pending and the next operations of that direction time out.
  virtual Error SetDeadline(TimePoint t) = 0;
  virtual Error SetReadDeadline(TimePoint t) = 0;
  virtual Error SetWriteDeadline(TimePoint t) = 0;
};

// A datagram socket. One pending ReadFrom and one pending WriteTo at a time.
class NetPacketConn {
 public:
  virtual ~NetPacketConn() = default;

  // Reads one datagram; a datagram longer than `buf` is cut to fit.
  virtual Task<Result<std::pair<size_t, SocketAddr>>> ReadFrom(std::span<std::byte> buf) = 0;
  virtual Task<Result<size_t>> WriteTo(std::span<const std::byte> buf, const SocketAddr& addr) = 0;
  virtual Error Close() = 0;
  virtual SocketAddr LocalAddr() const = 0;
  virtual Error SetDeadline(TimePoint t) = 0;
  virtual Error SetReadDeadline(TimePoint t) = 0;
  virtual Error SetWriteDeadline(TimePoint t) = 0;
};

using NetConnPtr = std::shared_ptr<NetConn>;
using NetPacketConnPtr = std::shared_ptr<NetPacketConn>;

// Reads exactly buf.size() bytes; a stream that ends early gives
// errors::UnexpectedEOF() (errors::EndOfStream() when nothing was read).
Task<Error> ReadFull(NetConn& c, std::span<std::byte> buf);
// Writes every byte of `buf`.
Task<Error> WriteAll(NetConn& c, std::span<const std::byte> buf);

}  // namespace harlix::net
