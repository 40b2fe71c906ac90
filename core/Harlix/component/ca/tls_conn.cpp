/*
 * Runs a TLS session over an arbitrary connection by letting libssl work on two memory buffers.
 * Received bytes go from conn_ through Fill into net_in_, libssl turns them into plaintext, and
 * what it produces waits in net_out_ until Flush sends it. The mutex mu_ guards the session and
 * both buffers and is released before network waits, so a reader waiting for the peer does not
 * block a writer. Read, Write and the write-side close each run the handshake first if it has not
 * happened yet.
 */
#include "Harlix/component/ca/tls_conn.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <array>
#include <mutex>
#include <vector>

#include "Harlix/common/errors/format.h"
#include "Harlix/common/netip/addr.h"
#include "Harlix/component/ca/tls_server.h"

namespace harlix::component::ca {
namespace {

constexpr std::size_t kChunk = 16 * 1024 + 512;  // one TLS record with overhead

// The client context of sessions that trust `roots`, shared by all of them:
// making a context costs more than a handshake's own set-up (libssl loads
// every cipher, group and signature algorithm from the providers), while
// every setting in it is the same for each session. A context lives as long
// as its pool; the sessions hold their own references.
SSL_CTX* ClientContext(const CertPoolPtr& roots, int (*verify)(X509_STORE_CTX*, void*)) {
  struct Entry {
    // Weak, so the cache does not keep a pool alive.
    std::weak_ptr<CertPool> pool;
    // The cache's own reference, released when the entry is dropped.
    SSL_CTX* ctx;
  };
  static std::mutex mu;
  static std::vector<Entry>* const entries = new std::vector<Entry>();  // outlives exit-time sessions
  std::lock_guard lock(mu);
  // Entries of dead pools are dropped as the search passes them. A live entry matches when neither
  // side orders before the other, which means the same owner; unlike a compared address, this
  // cannot confuse a new pool with a freed one at the same place.
  for (auto it = entries->begin(); it != entries->end();) {
    if (it->pool.expired()) {
      SSL_CTX_free(it->ctx);
      it = entries->erase(it);
    } else if (!it->pool.owner_before(roots) && !roots.owner_before(it->pool)) {
      SSL_CTX_up_ref(it->ctx);
      return it->ctx;
    } else {
      ++it;
    }
  }
  // Made under the lock, so two sessions starting together do not build two contexts for one pool.
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return nullptr;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  // Shared, not copied: certificates added to the pool later count too.
  SSL_CTX_set1_cert_store(ctx, roots->Store());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // Replaces libssl's own chain check. The cache looks at the pool alone, so each caller has to
  // pass the same function.
  SSL_CTX_set_cert_verify_callback(ctx, verify, nullptr);
  entries->push_back({roots, ctx});
  // The first reference stays with the cache; this one goes to the caller, whose destructor frees
  // it.
  SSL_CTX_up_ref(ctx);
  return ctx;
}

}  // namespace

TLSConn::TLSConn(net::NetConnPtr conn, std::shared_ptr<const TLSConfig> config)
    : conn_(std::move(conn)), config_(std::move(config)) {}

TLSConn::~TLSConn() {
  // The session owns both memory buffers since SSL_set_bio, so they must not be freed separately.
  SSL_free(ssl_);
  SSL_CTX_free(ctx_);
}

// Only prepares the session; nothing is sent until the handshake runs.
Result<std::shared_ptr<TLSConn>> TLSConn::Client(net::NetConnPtr conn, std::shared_ptr<const TLSConfig> config) {
  if (config->server_name.empty() && !config->insecure_skip_verify) {
    // Without a name any certificate of the trusted roots would pass.
    return Fail(
        Error::New("tls: either a server name or skipping verification must be configured", ErrorKind::kInvalid));
  }
  std::shared_ptr<TLSConn> c(new TLSConn(std::move(conn), std::move(config)));
  const TLSConfig& cfg = *c->config_;
  static const CertPoolPtr system_roots = CertPool::System();  // read once, not per connection
  c->ctx_ = ClientContext(cfg.root_cas ? cfg.root_cas : system_roots, &TLSConn::VerifyCallback);
  if (c->ctx_ == nullptr) return Fail(Error::New(TakeOsslError("tls: cannot create context")));
  c->ssl_ = SSL_new(c->ctx_);
  if (c->ssl_ == nullptr) return Fail(Error::New(TakeOsslError("tls: cannot create session")));
  SSL_set_app_data(c->ssl_, c.get());  // the verification callback's way back to this connection
  c->net_in_ = BIO_new(BIO_s_mem());
  c->net_out_ = BIO_new(BIO_s_mem());
  BIO_set_mem_eof_return(c->net_in_, -1);  // empty means "wait for more", not end
  SSL_set_bio(c->ssl_, c->net_in_, c->net_out_);
  SSL_set_connect_state(c->ssl_);

  // SNI carries host names only, so an IP address is not sent. It is still checked, against the
  // certificate's IP entries instead of its DNS names.
  const bool name_is_ip = netip::Addr::Parse(cfg.server_name).has_value();
  if (!cfg.server_name.empty() && !name_is_ip) SSL_set_tlsext_host_name(c->ssl_, cfg.server_name.c_str());
  if (!cfg.insecure_skip_verify && !cfg.server_name.empty()) {
    // These parameters take effect inside X509_verify_cert, which Verify calls.
    X509_VERIFY_PARAM* param = SSL_get0_param(c->ssl_);
    if (name_is_ip) {
      X509_VERIFY_PARAM_set1_ip_asc(param, cfg.server_name.c_str());
    } else {
      X509_VERIFY_PARAM_set1_host(param, cfg.server_name.c_str(), 0);
    }
  }
  if (!cfg.next_protos.empty()) {
    // ALPN's wire form puts a length byte before each name: "h2" and "http/1.1" become 3 + 9 = 12
    // bytes. A name must therefore have 1 to 255 bytes.
    std::string wire;
    for (const auto& p : cfg.next_protos) {
      wire += static_cast<char>(p.size());
      wire += p;
    }
    SSL_set_alpn_protos(c->ssl_, reinterpret_cast<const unsigned char*>(wire.data()),
                        static_cast<unsigned>(wire.size()));
  }
  if (!cfg.certificates.empty() && !cfg.certificates[0].chain.empty()) {
    const Certificate& cert = cfg.certificates[0];
    SSL_use_certificate(c->ssl_, cert.chain[0].get());
    SSL_use_PrivateKey(c->ssl_, cert.key.get());
    // The certificates after the leaf are sent along as intermediates; the session takes its own
    // reference to each.
    for (std::size_t i = 1; i < cert.chain.size(); ++i) SSL_add1_chain_cert(c->ssl_, cert.chain[i].get());
  }
  ERR_clear_error();
  return c;
}

Result<std::shared_ptr<TLSConn>> TLSConn::Server(net::NetConnPtr conn,
                                                 std::shared_ptr<const TLSServerContext> context) {
  // The null configuration marks the server side; CloseWrite relies on it.
  std::shared_ptr<TLSConn> c(new TLSConn(std::move(conn), nullptr));
  c->server_ = std::move(context);
  c->ctx_ = c->server_->Native();
  SSL_CTX_up_ref(c->ctx_);  // freed by the destructor like a client's own
  c->ssl_ = SSL_new(c->ctx_);
  if (c->ssl_ == nullptr) return Fail(Error::New(TakeOsslError("tls: cannot create session")));
  c->net_in_ = BIO_new(BIO_s_mem());
  c->net_out_ = BIO_new(BIO_s_mem());
  BIO_set_mem_eof_return(c->net_in_, -1);
  SSL_set_bio(c->ssl_, c->net_in_, c->net_out_);
  SSL_set_accept_state(c->ssl_);
  ERR_clear_error();
  return c;
}

// Called from within SSL_do_handshake while RunHandshake holds mu_, so a slow hook holds up other
// users of this session. If no connection is found the peer is refused.
int TLSConn::VerifyCallback(X509_STORE_CTX* store, void*) {
  // The context is shared; the session being verified leads to its connection.
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* conn = ssl != nullptr ? static_cast<TLSConn*>(SSL_get_app_data(ssl)) : nullptr;
  return conn != nullptr ? conn->Verify(store) : 0;
}

// The library's check comes first, with the configured clock and the name set in Client, and the
// hook second. Either can refuse; the reason is kept in verify_error_, because libssl itself would
// report just a generic failure.
int TLSConn::Verify(X509_STORE_CTX* store) {
  const TLSConfig& cfg = *config_;
  if (!cfg.insecure_skip_verify) {
    X509_STORE_CTX_set_time(
        store, 0, std::chrono::system_clock::to_time_t(cfg.time ? cfg.time() : std::chrono::system_clock::now()));
    if (X509_verify_cert(store) != 1) {
      verify_error_ = Errorf("tls: failed to verify certificate: x509: %s",
                             X509_verify_cert_error_string(X509_STORE_CTX_get_error(store)));
      return 0;
    }
  }
  if (cfg.verify_peer_certificate) {
    std::vector<std::vector<std::uint8_t>> raw;
    // The certificates as the peer sent them, leaf first, which is the order the hook expects.
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_untrusted(store);
    for (int i = 0; i < sk_X509_num(chain); ++i) raw.push_back(ToDER(sk_X509_value(chain, i)));
    if (raw.empty()) raw.push_back(ToDER(X509_STORE_CTX_get0_cert(store)));
    if (Error e = cfg.verify_peer_certificate(raw)) {
      verify_error_ = e;
      X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
      return 0;
    }
  }
  // libssl keeps this code as the session's verification result.
  X509_STORE_CTX_set_error(store, X509_V_OK);
  return 1;
}

// Picks the most telling reason: a stored verification error, then the peer's close_notify as a
// normal end of stream, then the error queue. Call it right after the failing call, under the same
// lock, before other OpenSSL calls change the queue.
Error TLSConn::SessionError(int ssl_error, const char* what) {
  if (verify_error_) return verify_error_;
  if (ssl_error == SSL_ERROR_ZERO_RETURN) return errors::EndOfStream();
  return Errorf("tls: %s: %s", what, TakeOsslError("protocol error"));
}

Task<Error> TLSConn::Flush() {
  // Held from taking bytes out of net_out_ until they are written, so that two flushes cannot send
  // records out of order. It also guards flush_buf_.
  auto flushing = co_await flush_lock_.Lock();
  Error err;
  flush_buf_.resize(kChunk);
  // Each round moves at most kChunk = 16896 bytes: 40000 waiting bytes go out as 16896, 16896 and
  // 6208. An empty buffer ends the loop.
  for (;;) {
    int n;
    {
      std::lock_guard lk(mu_);
      n = BIO_read(net_out_, flush_buf_.data(), static_cast<int>(flush_buf_.size()));
    }
    if (n <= 0) break;
    err = co_await net::WriteAll(*conn_, std::span(flush_buf_).first(static_cast<std::size_t>(n)));
    if (err) break;
  }
  co_return err;
}

// Has no lock for fill_buf_ or the network read, so one task at a time may be here: the handshake
// under its lock, afterwards a single reader. The wait happens without mu_, which lets writes go
// on.
Task<Error> TLSConn::Fill() {
  fill_buf_.resize(kChunk);
  auto n = co_await conn_->Read(fill_buf_);
  if (!n) co_return n.error();
  std::lock_guard lk(mu_);
  BIO_write(net_in_, fill_buf_.data(), static_cast<int>(*n));
  co_return Error{};
}

Task<Error> TLSConn::Handshake() {
  // The acquire pairs with the release store below, so a caller that sees the flag also sees the
  // stored error.
  if (handshake_done_.load(std::memory_order_acquire)) co_return handshake_error_;
  auto handshaking = co_await handshake_lock_.Lock();
  // Checked again, because another task may have finished the handshake while this one waited for
  // the lock.
  if (!handshake_done_.load(std::memory_order_relaxed)) {
    handshake_error_ = co_await RunHandshake();
    handshake_done_.store(true, std::memory_order_release);  // a failed handshake is final too
  }
  co_return handshake_error_;
}

Task<Error> TLSConn::RunHandshake() {
  for (;;) {
    int rc;
    Error failed;
    {
      std::lock_guard lk(mu_);
      ERR_clear_error();  // the queue is per thread and may hold others' leftovers
      rc = SSL_do_handshake(ssl_);
      const int ssl_error = SSL_get_error(ssl_, rc);
      // Needing more input is the one normal reason to stop; the output buffer takes whatever is
      // written.
      if (rc != 1 && ssl_error != SSL_ERROR_WANT_READ) failed = SessionError(ssl_error, "handshake failed");
    }
    // Send what the step produced, also a failure's alert.
    Error flushed = co_await Flush();
    // Success still depends on the flush, since the last handshake message may be in it.
    if (rc == 1) co_return flushed;
    // The handshake's own failure is more useful than an error from sending the alert.
    if (failed) co_return failed;
    if (flushed) co_return flushed;
    // A connection that ends here was cut off in mid-handshake, so it must not look like a regular
    // end of stream.
    if (Error e = co_await Fill()) {
      co_return e.Is(errors::EndOfStream()) ? Errorf("tls: handshake failed: %w", errors::UnexpectedEOF()) : e;
    }
  }
}

std::vector<std::byte> TLSConn::TakePlaintext() {
  std::lock_guard lk(mu_);
  // SSL_pending counts what is left of a record already decrypted, so this read opens no further
  // record. If Read took 600 bytes of a 1000-byte record, the other 400 come out here.
  std::vector<std::byte> out(static_cast<size_t>(SSL_pending(ssl_)));
  size_t got = 0;
  if (!out.empty() && !SSL_read_ex(ssl_, out.data(), out.size(), &got)) got = 0;
  out.resize(got);
  return out;
}

std::vector<std::byte> TLSConn::TakeUndecrypted() {
  std::lock_guard lk(mu_);
  // What remains in net_in_ is ciphertext libssl has not picked up; taking it leaves the session
  // nothing to go on with.
  std::vector<std::byte> out(static_cast<size_t>(BIO_pending(net_in_)));
  const int got = out.empty() ? 0 : BIO_read(net_in_, out.data(), static_cast<int>(out.size()));
  out.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return out;
}

bool TLSConn::IsTLS13() const {
  std::lock_guard lk(mu_);
  return SSL_version(ssl_) == TLS1_3_VERSION;
}

Task<Result<size_t>> TLSConn::Read(std::span<std::byte> buf) {
  // Returns before the handshake, so an empty read does not start one.
  if (buf.empty()) co_return 0;
  if (Error e = co_await Handshake()) co_return Fail(e);
  for (;;) {
    int ok;
    size_t got = 0;
    Error failed;
    {
      std::lock_guard lk(mu_);
      ERR_clear_error();
      ok = SSL_read_ex(ssl_, buf.data(), buf.size(), &got);
      const int ssl_error = ok ? SSL_ERROR_NONE : SSL_get_error(ssl_, ok);
      if (!ok && ssl_error != SSL_ERROR_WANT_READ) failed = SessionError(ssl_error, "read failed");
    }
    if (ok) co_return got;
    // Must come before waiting in Fill, or the peer could be waiting for the very bytes held back
    // here. It also runs before a failure is returned, so that an alert gets out.
    if (Error e = co_await Flush()) co_return Fail(e);  // a key update may answer the peer
    if (failed) co_return Fail(failed);
    if (Error e = co_await Fill()) co_return Fail(e);
  }
}

Task<Result<size_t>> TLSConn::Write(std::span<const std::byte> buf) {
  if (Error e = co_await Handshake()) co_return Fail(e);
  {
    std::lock_guard lk(mu_);
    // Tested under mu_, where CloseWrite sets the flag, so no data is sealed after close_notify.
    if (write_closed_.load(std::memory_order_relaxed)) co_return Fail(errors::Closed());
    size_t written = 0;
    ERR_clear_error();
    // Memory buffers take any amount, so the whole buffer is sealed at once.
    if (!buf.empty() && !SSL_write_ex(ssl_, buf.data(), buf.size(), &written)) {
      co_return Fail(SessionError(SSL_get_error(ssl_, 0), "write failed"));
    }
  }
  // Runs after mu_ is released, because the network may make it wait. An empty write also gets
  // here and sends whatever is queued.
  if (Error e = co_await Flush()) co_return Fail(e);
  co_return buf.size();
}

Error TLSConn::Close() {
  // Closing must not wait on the peer, so no close_notify goes out.
  return conn_->Close();
}

// Closes the sending direction and leaves reading open, which TLS allows from version 1.3 on.
// Before the handshake has finished the version is unknown, so the call succeeds and
// SendCloseNotify decides later.
Error TLSConn::CloseWrite() {
  if (!config_) return errors::Unsupported();
  if (handshake_done_.load(std::memory_order_acquire) && (handshake_error_ || !IsTLS13())) {
    return errors::Unsupported();
  }
  {
    std::lock_guard lk(mu_);  // orders the flag with Write's sealing
    // A repeated call succeeds without queuing a second close_notify.
    if (write_closed_.exchange(true)) return {};
  }
  // The sending has to wait on the network, which this plain function cannot do, so a task takes
  // over. If none can be started the whole connection is closed.
  if (!tasks_.Spawn(SendCloseNotify(shared_from_this()), "tls close_notify")) return conn_->Close();
  return {};
}

// The shared pointer lives in the coroutine's frame and keeps the connection alive until the task
// ends.
Task<void> TLSConn::SendCloseNotify(std::shared_ptr<TLSConn> self) {
  // By now the caller has been told the write side is closed, so a failed handshake or an older
  // version ends the whole connection.
  if (Error e = co_await self->Handshake(); e || !self->IsTLS13()) {
    self->conn_->Close();
    co_return;
  }
  {
    std::lock_guard lk(self->mu_);
    ERR_clear_error();
    // Queues close_notify; the peer's own comes later through Read.
    SSL_shutdown(self->ssl_);
  }
  // The queued close_notify must leave before the connection's own write side is closed, or the
  // peer would see a cut-off stream.
  if (co_await self->Flush()) {
    self->conn_->Close();
    co_return;
  }
  (void)self->conn_->CloseWrite();
}

std::string TLSConn::NegotiatedProtocol() const {
  std::lock_guard lk(mu_);
  const unsigned char* p = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(ssl_, &p, &len);
  // Without an agreed protocol the length is 0 and the result is empty.
  return std::string(reinterpret_cast<const char*>(p), len);
}

std::vector<std::vector<std::uint8_t>> TLSConn::PeerCertificates() const {
  std::lock_guard lk(mu_);
  std::vector<std::vector<std::uint8_t>> out;
  // The chain is borrowed from the session, so it is encoded to copies under the lock. A null
  // chain counts as -1 and gives an empty result. On a server libssl leaves the peer's leaf out of
  // this chain.
  STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl_);
  for (int i = 0; i < sk_X509_num(chain); ++i) out.push_back(ToDER(sk_X509_value(chain, i)));
  return out;
}

}  // namespace harlix::component::ca
