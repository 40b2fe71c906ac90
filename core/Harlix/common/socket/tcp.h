// TCP for the engine: a connected stream (TcpConn), a listening socket
// (TcpListener) and DialTcp. All operations are awaitable and follow the
// NetConn contract: three deadlines, Close waking every pending operation,
// half-close of the write side.
#pragma once

#include <memory>

#include "Harlix/common/errors/error.h"
#include "Harlix/common/net/conn.h"
#include "Harlix/common/net/kernel_stream.h"
#include "Harlix/common/netip/addr.h"
#include "Harlix/common/runtime/context.h"
#include "Harlix/common/runtime/task.h"
#include "Harlix/common/socket/listen_options.h"

namespace harlix::common::socket {

class TcpConn final : public net::NetConn, public net::KernelStream {
 public:
  struct Impl;
  explicit TcpConn(std::shared_ptr<Impl> impl);
  ~TcpConn() override;

  // Adopts a connected TCP socket (the descriptor then belongs to the
  // TcpConn); any other descriptor is refused and left as it is.
  static Result<std::shared_ptr<TcpConn>> FromFd(int fd);
  // Adopts a socket the engine itself made: connected to `remote`,
  // non-blocking and close-on-exec. On failure the descriptor is closed.
  static Result<std::shared_ptr<TcpConn>> FromConnected(int fd, const netip::AddrPort& remote);

  // Read: 0 at once for an empty buffer; errors::EndOfStream() after the
  // peer's FIN; an error of kind kReset after a reset; errors::Timeout() when
  // the read deadline passes; errors::Closed() once closed.
  Task<Result<size_t>> Read(std::span<std::byte> buf) override;
  // Write: all of `buf` or an error (errors::Timeout() at the write deadline,
  // errors::Closed() when closed meanwhile); 0 at once for an empty buffer.
  Task<Result<size_t>> Write(std::span<const std::byte> buf) override;
  Error Close() override;
  // Sends FIN: the peer reads end of stream; reading goes on.
  Error CloseWrite() override;
  net::SocketAddr LocalAddr() const override;
  net::SocketAddr RemoteAddr() const override;
  Error SetDeadline(TimePoint t) override;
  Error SetReadDeadline(TimePoint t) override;
  Error SetWriteDeadline(TimePoint t) override;

  // The socket's descriptor, for splice and socket options; valid until Close.
  int NativeHandle() const override;
  // Wait until the socket has something to read (data, end of stream or an
  // error) or room to write, under the read or write deadline and Close,
  // without moving any bytes: for code that moves them itself (splice).
  Task<Error> WaitReadable();
  Task<Error> WaitWritable() override;
  // Waits until bytes are ready to read (true) or the stream has ended
  // (false), without taking any; an error otherwise (errors::Timeout() at
  // the read deadline, errors::Closed() once closed, a reset).
  // `known_empty`: the caller has just found the socket empty, so the wait
  // starts without looking first.
  Task<Result<bool>> WaitData(bool known_empty = false) override;
  int DuplicateHandle() override;

 private:
  std::shared_ptr<Impl> impl_;
};

// Connects to `to`. Gives up with ctx->Err() when the context is cancelled
// or its deadline passes first.
Task<Result<std::shared_ptr<TcpConn>>> DialTcp(ContextPtr ctx, netip::AddrPort to);

class TcpListener {
 public:
  struct Impl;
  explicit TcpListener(std::shared_ptr<Impl> impl);
  ~TcpListener();

  // Binds `at` (port 0: any free port) and listens.
  static Result<std::unique_ptr<TcpListener>> Listen(netip::AddrPort at, ListenOptions options = {});

  // The next incoming connection, served by worker `onto` (-1: the calling
  // worker); errors::Closed() once the listener is closed, including for an
  // Accept that was waiting.
  Task<Result<std::shared_ptr<TcpConn>>> Accept(int onto = -1);
  // The worker serving the listening socket.
  int Worker() const;
  // Closes the listening socket from any thread: the port is free and a
  // pending Accept fails with errors::Closed() (once the listener's worker has
  // taken the close, when made from elsewhere).
  Error Close();
  // Waits until a Close has run on the listener's worker; only after Close.
  Task<void> WaitClosed();
  // The bound address (with the port chosen for port 0).
  net::SocketAddr Addr() const;
  // The listening descriptor, for socket options; valid until Close.
  int NativeHandle() const;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace harlix::common::socket
