/*
 * Runs a TLS 1.3 handshake for an ngtcp2 connection without a GnuTLS session. The handshake is a
 * coroutine on a private io_context that is polled inside Start and Received, so it advances on
 * the caller's thread and parks when it needs more peer bytes. Its State is the carrier between
 * both sides: outgoing messages, secrets and transport parameters go straight into the ngtcp2
 * connection, incoming bytes wait in an inbox. After each run, Outcome translates the progress
 * into an ngtcp2 return code. Start has to come before Received, since it spawns the coroutine.
 */
#include "Harlix/transport/quic/own_tls.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <fstream>
#include <sstream>

#include "Harlix/common/errors/format.h"
#include "Harlix/component/ca/cert_pool.h"
#include "Harlix/component/tls/conn.h"
#include "Harlix/component/tls/ech_server.h"
#include "Harlix/component/tls/fingerprint.h"
#include "Harlix/component/tls/quic.h"
#include "Harlix/component/tls/server.h"

namespace harlix::transport::quic {

using component::tls::Bytes;
using component::tls::ByteView;

namespace {

namespace tls = component::tls;
namespace asio = boost::asio;

// The alerts a failed handshake is closed with when the engine named none.
constexpr std::uint8_t kHandshakeFailure = 40;
constexpr std::uint8_t kInternalError = 80;
constexpr std::uint8_t kMissingExtension = 109;

// The hello profile of an ECH connection: the engine's default browser.
constexpr const char* kFingerprint = "chrome";

ngtcp2_crypto_level ToNgtcp2(tls::QuicLevel level) {
  switch (level) {
    case tls::QuicLevel::kInitial:
      return NGTCP2_CRYPTO_LEVEL_INITIAL;
    case tls::QuicLevel::kHandshake:
      return NGTCP2_CRYPTO_LEVEL_HANDSHAKE;
    case tls::QuicLevel::kApplication:
      break;
  }
  return NGTCP2_CRYPTO_LEVEL_APPLICATION;
}

// The packet protection of a TLS 1.3 cipher suite, in the terms of
// ngtcp2's GnuTLS crypto helpers (RFC 9001, sections 5 and 6.6).
bool SuiteContext(std::uint16_t suite, ngtcp2_crypto_ctx* ctx) {
  // For the AES suites, header protection encrypts a single block, and CBC over one block with a
  // zero IV equals the ECB operation QUIC asks for.
  gnutls_cipher_algorithm_t aead, hp;
  gnutls_digest_algorithm_t md;
  switch (suite) {
    case 0x1301:
      aead = GNUTLS_CIPHER_AES_128_GCM, hp = GNUTLS_CIPHER_AES_128_CBC, md = GNUTLS_DIG_SHA256;
      break;
    case 0x1302:
      aead = GNUTLS_CIPHER_AES_256_GCM, hp = GNUTLS_CIPHER_AES_256_CBC, md = GNUTLS_DIG_SHA384;
      break;
    case 0x1303:
      aead = GNUTLS_CIPHER_CHACHA20_POLY1305, hp = GNUTLS_CIPHER_CHACHA20_32, md = GNUTLS_DIG_SHA256;
      break;
    default:
      return false;
  }
  // The handles hold GnuTLS enum values cast to pointers, not addresses, so there is nothing to
  // free or dereference.
  ctx->aead.native_handle = reinterpret_cast<void*>(static_cast<intptr_t>(aead));
  ctx->aead.max_overhead = gnutls_cipher_get_tag_size(aead);
  ctx->md.native_handle = reinterpret_cast<void*>(static_cast<intptr_t>(md));
  ctx->hp.native_handle = reinterpret_cast<void*>(static_cast<intptr_t>(hp));
  const bool chacha = suite == 0x1303;
  // AES-GCM keys may protect 2^23 packets. The ChaCha20 limit of 2^62 equals the whole packet
  // number space, so it never runs out first; its bound on failed decryptions is the tighter one,
  // 2^36 against 2^52.
  ctx->max_encryption = chacha ? (1ULL << 62) : (1ULL << 23);
  ctx->max_decryption_failure = chacha ? (1ULL << 36) : (1ULL << 52);
  return true;
}

}  // namespace

// The handshake coroutine and the TLS client hold raw pointers to this object, so it must stay at
// one address and outlive them. Living behind OwnTls's unique_ptr gives it that.
struct OwnTls::State final : tls::QuicCarrier {
  // Declared first: destroyed last, after whatever waits on it.
  asio::io_context io;
  // Used as a wake-up signal rather than a clock: cancelling it resumes a waiting Receive.
  asio::steady_timer arrived{io};

  // Borrowed, not owned. Null means teardown, and every carrier method that would use it checks
  // first.
  ngtcp2_conn* conn = nullptr;
  Bytes inbox;  // the peer's bytes not yet taken by the handshake
  bool closed = false;
  bool crypto_ctx_set = false;
  bool finished = false;
  bool completed = false;  // ngtcp2 was told
  Error failure;
  // -1 until an alert is named; Outcome then falls back to kHandshakeFailure.
  int alert = -1;

  // Set for the client role alone, so a null `client` is how Start and Secret recognize a server.
  std::shared_ptr<tls::UConn> client;
  std::shared_ptr<const tls::EchServer> ech;
  std::vector<std::string> alpn;
  std::string peer;
  std::shared_ptr<tls::ServerConn> server;

  ~State() override {
    // A handshake still waiting ends now, without ngtcp2.
    conn = nullptr;
    // Set before the cancelled wait is resumed by Run, so that Receive finds the flag and returns
    // an error instead of waiting again. Run must happen here, while the members the coroutine
    // uses still exist.
    closed = true;
    arrived.cancel();
    Run();
  }

  void Run() {
    // An io_context that ran out of work counts as stopped, and poll would then return without
    // running anything. poll runs the handlers that are ready and does not block.
    io.restart();
    io.poll();
  }

  void Finish(Error e) {
    finished = true;
    failure = std::move(e);
  }

  // What the handshake's progress means for ngtcp2 after it ran.
  int Outcome() {
    if (!finished || !conn) return 0;
    if (failure) {
      ngtcp2_conn_set_tls_alert(conn, static_cast<std::uint8_t>(alert >= 0 ? alert : kHandshakeFailure));
      return NGTCP2_ERR_CRYPTO;
    }
    // Received calls this again for data arriving after the handshake, so the flag keeps ngtcp2
    // from being told twice.
    if (!completed) {
      completed = true;
      ngtcp2_conn_handshake_completed(conn);
    }
    return 0;
  }

  Error Send(tls::QuicLevel level, ByteView messages) override {
    if (!conn) return errors::Closed();
    if (int rv = ngtcp2_conn_submit_crypto_data(conn, ToNgtcp2(level), messages.data(), messages.size()); rv != 0) {
      alert = kInternalError;
      return Errorf("quic: %s", ngtcp2_strerror(rv));
    }
    return {};
  }

  Task<Result<Bytes>> Receive() override {
    // The inbox is checked before each wait because a cancel with nobody waiting is lost; bytes
    // that came early are found here instead.
    while (inbox.empty()) {
      if (closed) co_return Fail(errors::Closed());
      // The timer never expires by itself, so only a cancel ends the wait. The resulting abort
      // code goes into `ec`, as it would otherwise be thrown.
      arrived.expires_at(asio::steady_timer::time_point::max());
      boost::system::error_code ec;
      co_await arrived.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    Bytes b = std::move(inbox);
    inbox.clear();
    co_return b;
  }

  Error Secret(tls::QuicLevel level, bool write, std::uint16_t suite, ByteView secret) override {
    if (!conn) return errors::Closed();
    // A server's keys wait for the client's transport parameters, which
    // negotiate the version: ngtcp2 writes Handshake and 1-RTT packets
    // only with one (it asserts that it has one).
    if (!client && ngtcp2_conn_get_negotiated_version(conn) == 0) {
      alert = kMissingExtension;
      return Error::New("quic: keys before the client's transport parameters");
    }
    if (!crypto_ctx_set) {
      // Set before the first key, so that ngtcp2's helpers never ask a
      // TLS library of their own for the suite.
      ngtcp2_crypto_ctx ctx{};
      // No alert is set here, so unless the engine names one the connection closes with
      // handshake_failure.
      if (!SuiteContext(suite, &ctx)) return Errorf("quic: cipher suite %x is not available", unsigned(suite));
      ngtcp2_conn_set_crypto_ctx(conn, &ctx);
      crypto_ctx_set = true;
    }
    const int rv = write ? ngtcp2_crypto_derive_and_install_tx_key(conn, nullptr, nullptr, nullptr, ToNgtcp2(level),
                                                                   secret.data(), secret.size())
                         : ngtcp2_crypto_derive_and_install_rx_key(conn, nullptr, nullptr, nullptr, ToNgtcp2(level),
                                                                   secret.data(), secret.size());
    if (rv != 0) {
      alert = kInternalError;
      return Error::New("quic: installing the packet protection keys failed");
    }
    return {};
  }

  Bytes LocalParameters() override {
    if (!conn) return {};
    // Parameters that do not fit the buffer give a negative length, and the caller gets an empty
    // result, as it does without a connection.
    std::uint8_t buf[512];
    const ngtcp2_ssize n = ngtcp2_conn_encode_local_transport_params(conn, buf, sizeof buf);
    if (n < 0) return {};
    return Bytes(buf, buf + n);
  }

  Error PeerParameters(ByteView parameters) override {
    if (!conn) return errors::Closed();
    if (int rv = ngtcp2_conn_decode_remote_transport_params(conn, parameters.data(), parameters.size()); rv != 0) {
      ngtcp2_conn_set_tls_error(conn, rv);
      return Errorf("quic: the peer's transport parameters: %s", ngtcp2_strerror(rv));
    }
    return {};
  }

  // Nothing is sent yet: the value is kept until Outcome hands it to ngtcp2, and a later one
  // replaces it.
  void Alert(std::uint8_t description) override { alert = description; }
};

OwnTls::OwnTls(std::unique_ptr<State> s) : s_(std::move(s)) {}
OwnTls::~OwnTls() = default;

Result<std::unique_ptr<OwnTls>> OwnTls::Client(ngtcp2_conn* conn, const ClientTls& settings) {
  auto cfg = std::make_shared<tls::Config>();
  cfg->server_name = settings.server_name;
  cfg->insecure_skip_verify = settings.insecure_skip_verify;
  cfg->verify_peer_certificate = settings.verify_peer_certificate;
  cfg->certificates = settings.certificates;
  cfg->next_protos = settings.alpn;
  // 0x0304 is TLS 1.3, the lowest version QUIC allows.
  cfg->min_version = 0x0304;
  cfg->ech_config_list = settings.ech_config_list;
  if (!settings.ca_file.empty()) {
    std::ifstream in(settings.ca_file);
    std::stringstream pem;
    pem << in.rdbuf();
    auto pool = component::ca::CertPool::New();
    // A file that cannot be read or holds no usable certificate fails the setup here, before any
    // handshake. With an empty path `root_cas` stays unset.
    if (!in || pool->AppendCertsFromPEM(pem.str()) == 0) {
      return Fail(Errorf("quic tls: no certificate in %s", settings.ca_file));
    }
    cfg->root_cas = std::move(pool);
  }
  auto client =
      tls::UConn::New(tls::QuicPlaceholderConn(), std::move(cfg), tls::GetFingerprint(kFingerprint, "").first);
  if (!client) return Fail(client.error());
  auto s = std::make_unique<State>();
  s->conn = conn;
  s->client = std::move(*client);
  // The raw pointer stays valid when `s` is moved below, since only the owning pointer moves, not
  // the State.
  s->client->SetQuic(s.get());
  return std::unique_ptr<OwnTls>(new OwnTls(std::move(s)));
}

std::unique_ptr<OwnTls> OwnTls::Server(ngtcp2_conn* conn, std::shared_ptr<const tls::EchServer> ech,
                                       std::vector<std::string> alpn, std::string peer) {
  auto s = std::make_unique<State>();
  s->conn = conn;
  s->ech = std::move(ech);
  s->alpn = std::move(alpn);
  s->peer = std::move(peer);
  return std::unique_ptr<OwnTls>(new OwnTls(std::move(s)));
}

int OwnTls::Start() {
  State* s = s_.get();
  if (s->client) {
    // The state is a parameter and not a capture: the coroutine outlives this lambda object, and
    // captures would be destroyed with it.
    auto run = [](State* s) -> Task<void> { s->Finish(co_await s->client->Handshake()); };
    asio::co_spawn(s->io, run(s), asio::detached);
  } else {
    auto run = [](State* s) -> Task<void> {
      auto server = co_await s->ech->AcceptQuic(*s, s->alpn, s->peer);
      if (!server) {
        s->Finish(server.error());
        co_return;
      }
      s->server = std::move(*server);
      s->Finish({});
    };
    asio::co_spawn(s->io, run(s), asio::detached);
  }
  // The spawned coroutine first runs here, up to its first wait for peer bytes or to its end.
  s->Run();
  return s->Outcome();
}

int OwnTls::Received(ngtcp2_crypto_level, std::span<const std::uint8_t> data) {
  State* s = s_.get();
  // After the handshake nothing more is read (the engine's server sends no
  // tickets).
  if (s->finished) return s->Outcome();
  // The bytes are copied, since the handshake may take them after this call has returned. They
  // must be in the inbox before Run resumes the waiting Receive.
  s->inbox.insert(s->inbox.end(), data.begin(), data.end());
  s->arrived.cancel();
  s->Run();
  return s->Outcome();
}

const Error& OwnTls::Failure() const { return s_->failure; }

std::string OwnTls::NegotiatedProtocol() const {
  if (s_->client) return s_->client->NegotiatedProtocol();
  // `server` is set once AcceptQuic succeeds; before that, or after a failure, the name is empty.
  return s_->server ? s_->server->NegotiatedProtocol() : std::string();
}

Result<std::vector<std::byte>> OwnTls::ExportKeyingMaterial(std::string_view label, std::span<const std::byte> context,
                                                            size_t length) const {
  const ByteView ctx(reinterpret_cast<const std::uint8_t*>(context.data()), context.size());
  // The error covers a server without a finished handshake. A client object exists from the start,
  // so there its own exporter decides.
  Result<Bytes> km = s_->client   ? s_->client->ExportKeyingMaterial(label, ctx, length)
                     : s_->server ? s_->server->ExportKeyingMaterial(label, ctx, length)
                                  : Result<Bytes>(Fail(Error::New("quic: the handshake has not completed")));
  if (!km) return Fail(km.error());
  std::vector<std::byte> out(km->size());
  std::memcpy(out.data(), km->data(), km->size());
  return out;
}

int OwnTlsClientInitial(ngtcp2_conn* conn, void* user_data) {
  // The first hello is already submitted (OwnTls::Start): only the
  // initial keys are left, derived from our first destination connection
  // ID as a server derives them from the same.
  return ngtcp2_crypto_recv_client_initial_cb(conn, ngtcp2_conn_get_dcid(conn), user_data);
}

}  // namespace harlix::transport::quic
