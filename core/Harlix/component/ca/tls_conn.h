// TLS over any engine stream connection, client or server side: OpenSSL
// works on memory buffers and this type moves the records over the inner
// connection, so TLS runs over sockets, pipes and proxied streams alike.
#pragma once

#include <openssl/types.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Harlix/common/net/conn.h"
#include "Harlix/common/runtime/sync.h"
#include "Harlix/common/runtime/task_group.h"
#include "Harlix/component/ca/config.h"
#include "Harlix/component/ca/handover.h"

namespace harlix::component::ca {

class TLSServerContext;

class TLSConn final : public net::NetConn, public TLSHandOver, public std::enable_shared_from_this<TLSConn> {
 public:
  // Sets up a client session on `conn`; no byte is sent before Handshake (or
  // the first Read or Write).
  static Result<std::shared_ptr<TLSConn>> Client(net::NetConnPtr conn, std::shared_ptr<const TLSConfig> config);
  // Sets up a server session on an accepted `conn`; the handshake runs on
  // the first Read or Write (or Handshake), so a client that never speaks
  // holds nothing but its own connection.
  static Result<std::shared_ptr<TLSConn>> Server(net::NetConnPtr conn, std::shared_ptr<const TLSServerContext> context);
  ~TLSConn() override;

  // Runs the handshake once; later and concurrent calls (Read and Write call
  // it first) wait for it and get its result. A failed verification gives
  // "tls: failed to verify certificate: ..." or the pinning hook's error.
  Task<Error> Handshake();
  // The ALPN protocol the server chose, empty when none.
  std::string NegotiatedProtocol() const;
  // Client side: the server's certificates as it sent them, leaf first, DER.
  std::vector<std::vector<std::uint8_t>> PeerCertificates() const;

  // For a layer that takes the stream over once the peer sends its own TLS
  // records on the connection beneath: that connection, the decrypted bytes
  // not read yet and the received bytes not decrypted yet (each taken once;
  // call them only from the reading side, with no read running), and
  // whether TLS 1.3 was negotiated.
  const net::NetConnPtr& Raw() const override { return conn_; }
  std::vector<std::byte> TakePlaintext() override;
  std::vector<std::byte> TakeUndecrypted() override;
  bool IsTLS13() const override;

  Task<Result<size_t>> Read(std::span<std::byte> buf) override;
  Task<Result<size_t>> Write(std::span<const std::byte> buf) override;
  // Closes the inner connection at once.
  Error Close() override;
  // Client side, TLS 1.3: ends our direction only (close_notify closes just
  // the sender's side), sent by a task of the connection after the
  // handshake and any pending write, then the write side of the connection
  // beneath is ended; Read goes on to the server's own end and later writes
  // fail with errors::Closed(). errors::Unsupported() on the server side
  // and once TLS 1.2 is known (its close_notify asks the peer to end both
  // directions); a handshake that fails or turns out TLS 1.2 closes the
  // connection instead.
  Error CloseWrite() override;
  net::SocketAddr LocalAddr() const override { return conn_->LocalAddr(); }
  net::SocketAddr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Error SetDeadline(TimePoint t) override { return conn_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return conn_->SetWriteDeadline(t); }

 private:
  TLSConn(net::NetConnPtr conn, std::shared_ptr<const TLSConfig> config);
  static int VerifyCallback(X509_STORE_CTX* store, void* arg);
  int Verify(X509_STORE_CTX* store);
  // Sends what OpenSSL queued for the peer; one sender at a time, in order.
  Task<Error> Flush();
  // Reads one chunk from the inner connection into OpenSSL.
  Task<Error> Fill();
  Error SessionError(int ssl_error, const char* what);
  Task<Error> RunHandshake();
  static Task<void> SendCloseNotify(std::shared_ptr<TLSConn> self);

  net::NetConnPtr conn_;
  std::shared_ptr<const TLSConfig> config_;         // client side
  std::shared_ptr<const TLSServerContext> server_;  // server side
  mutable std::mutex mu_;                           // guards the OpenSSL objects; never held across a wait
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* net_in_ = nullptr;   // bytes from the peer, owned by ssl_
  BIO* net_out_ = nullptr;  // bytes for the peer, owned by ssl_
  Error verify_error_;

  AsyncMutex handshake_lock_;
  std::atomic<bool> handshake_done_{false};
  Error handshake_error_;  // written once under handshake_lock_ before handshake_done_

  AsyncMutex flush_lock_;
  std::vector<std::byte> flush_buf_;  // used by the one flusher
  std::vector<std::byte> fill_buf_;   // used by the one reader

  std::atomic<bool> write_closed_{false};
  TaskGroup tasks_;  // the close_notify of CloseWrite
};

}  // namespace harlix::component::ca
