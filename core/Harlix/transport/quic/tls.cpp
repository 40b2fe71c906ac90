/*
 * Sets up GnuTLS for QUIC connections: a long-lived context per server or client loads the
 * credentials once, and its NewSession makes a configured session for each connection. Every
 * session carries an ngtcp2_crypto_conn_ref as its user pointer, and the callbacks GnuTLS runs
 * during a handshake go through it to reach the ngtcp2 connection or the client settings. Sessions
 * borrow the context's credentials, and a server session with early data its replay guard too, so
 * a context has to outlive the sessions it made. The replay store and the client's ticket cache
 * each guard their map with their own mutex.
 */
#include "Harlix/transport/quic/tls.h"

#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <openssl/bio.h>
#include <openssl/pem.h>

#include <ctime>

#include "Harlix/common/errors/format.h"
#include "Harlix/log/log.h"
#include "Harlix/transport/quic/connection_impl.h"

namespace harlix::transport::quic {
namespace {

// TLS 1.3 only, without the middlebox compatibility mode QUIC forbids.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:+AES-128-CCM:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:+GROUP-SECP521R1:%DISABLE_TLS13_COMPAT_MODE";

Error TlsError(const char* what, int rv) { return Errorf("quic tls: %s: %s", what, gnutls_strerror(rv)); }

// The datums point into the strings of `alpn` and own nothing, so the result is good only while
// that vector lives unchanged. The const_cast is there because gnutls_datum_t has a non-const
// pointer.
std::vector<gnutls_datum_t> AlpnData(const std::vector<std::string>& alpn) {
  std::vector<gnutls_datum_t> out;
  for (const auto& p : alpn) {
    out.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())), static_cast<unsigned>(p.size())});
  }
  return out;
}

// The replay guard's store: GnuTLS asks it about each ClientHello that
// carries early data within its time window; a second sight of one is a
// replay, and its early data is refused.
int AddToReplayStore(void* ptr, time_t expires, const gnutls_datum_t* key, const gnutls_datum_t*) {
  // Add is true for a key not held yet, which GnuTLS wants to hear as 0. The key is binary, so it
  // is copied by its length and not as a C string.
  return static_cast<ReplayStore*>(ptr)->Add(std::string(reinterpret_cast<const char*>(key->data), key->size), expires)
             ? 0
             : GNUTLS_E_DB_ENTRY_EXISTS;
}

// The server's keys beyond the Initial ones, installed as ngtcp2's GnuTLS
// helper installs them, once the client's transport parameters are in:
// ngtcp2 takes the negotiated version from them and builds Handshake and
// 1-RTT packets only with one (it asserts that it has one). GnuTLS answers
// a hello without them, since it requires no extension of the
// application's, so such a hello is refused here, before any key that
// could carry an answer exists; the connection is then closed in an
// Initial packet, which is sent in the version the client chose.
int ServerSecret(gnutls_session_t session, gnutls_record_encryption_level_t level, const void* rx_secret,
                 const void* tx_secret, size_t secret_len) {
  // This is the pointer NewSession hung on the session; it must be set before the handshake
  // starts.
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  ngtcp2_conn* conn = ref->get_conn(ref);
  if (level != GNUTLS_ENCRYPTION_LEVEL_INITIAL && ngtcp2_conn_get_negotiated_version(conn) == 0) {
    return GNUTLS_E_MISSING_EXTENSION;  // the alert says missing_extension
  }
  const ngtcp2_crypto_level l = ngtcp2_crypto_gnutls_from_gnutls_record_encryption_level(level);
  // Either secret may be null when GnuTLS has only one direction ready, so each direction is
  // installed by itself. The three null arguments are optional outputs for the derived key, IV and
  // header protection key, which ngtcp2 keeps in the connection anyway.
  if (rx_secret &&
      ngtcp2_crypto_derive_and_install_rx_key(conn, nullptr, nullptr, nullptr, l,
                                              static_cast<const std::uint8_t*>(rx_secret), secret_len) != 0) {
    return GNUTLS_E_INTERNAL_ERROR;
  }
  if (tx_secret &&
      ngtcp2_crypto_derive_and_install_tx_key(conn, nullptr, nullptr, nullptr, l,
                                              static_cast<const std::uint8_t*>(tx_secret), secret_len) != 0) {
    return GNUTLS_E_INTERNAL_ERROR;
  }
  return 0;
}

bool IsIpLiteral(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// A certificate chain and its key as PEM texts, the form GnuTLS loads.
Result<std::pair<std::string, std::string>> ToPem(const component::ca::Certificate& c) {
  std::unique_ptr<BIO, decltype(&BIO_free)> certs(BIO_new(BIO_s_mem()), BIO_free), key(BIO_new(BIO_s_mem()), BIO_free);
  if (!certs || !key || c.chain.empty() || !c.key) return Fail(Error::New("quic tls: an empty client certificate"));
  // The chain is written in its own order, which has to be the leaf first, since GnuTLS matches
  // the key against the first certificate.
  for (const auto& x : c.chain) {
    if (PEM_write_bio_X509(certs.get(), x.get()) != 1) return Fail(Error::New("quic tls: client certificate"));
  }
  if (PEM_write_bio_PrivateKey(key.get(), c.key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return Fail(Error::New("quic tls: client key"));
  }
  // BIO_get_mem_data gives a pointer into the BIO's own buffer, so the text is copied out before
  // the BIOs are freed on return.
  auto text = [](BIO* b) {
    char* data = nullptr;
    const long n = BIO_get_mem_data(b, &data);
    return std::string(data, static_cast<size_t>(n));
  };
  return std::pair{text(certs.get()), text(key.get())};
}

// GnuTLS's check of the server's certificate on a session whose settings
// carry a verification hook: the library's chain and name check unless
// verification is off, then the hook on the DER chain. The settings are
// reached through the connection that owns the session.
int VerifyServerCallback(gnutls_session_t session) {
  const auto* ref = static_cast<const ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  const auto* impl = static_cast<const Connection::Impl*>(ref->user_data);
  if (!impl->client_tls) return GNUTLS_E_CERTIFICATE_ERROR;
  const Error e = impl->client_tls->VerifyServer(session);
  if (!e) return 0;
  log::Warnln("[QUIC] server certificate refused: %s", e.Text());
  return GNUTLS_E_CERTIFICATE_ERROR;
}

}  // namespace

// Expired entries are swept on each call before the insert, so the map holds only what can still
// matter, at the cost of a walk over all entries. At now = 100 an entry expiring at 99 goes and
// one expiring at 100 stays. A key still held makes emplace fail, which returns false and leaves
// the first expiry in place. Sweep and insert share one lock, so of two connections bringing the
// same key at once just one gets true.
bool ReplayStore::Add(std::string key, std::int64_t expires) {
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  std::lock_guard lk(mu_);
  std::erase_if(entries_, [&](const auto& e) { return e.second < now; });
  return entries_.emplace(std::move(key), expires).second;
}

// The context is held by a shared_ptr from the start, so each early return runs the destructor,
// which frees whatever was made up to that point.
Result<std::shared_ptr<ServerTlsContext>> ServerTlsContext::New(const ServerTls& tls) {
  std::shared_ptr<ServerTlsContext> ctx(new ServerTlsContext());
  ctx->alpn_ = tls.alpn;
  ctx->ech_ = tls.ech;
  if (int rv = gnutls_certificate_allocate_credentials(&ctx->cred_); rv != 0) return Fail(TlsError("credentials", rv));
  int rv_pair = 0;
  // PEM text in the settings wins over the file paths; the files are read only when cert_pem is
  // empty.
  if (!tls.cert_pem.empty()) {
    const gnutls_datum_t cert{reinterpret_cast<unsigned char*>(const_cast<char*>(tls.cert_pem.data())),
                              static_cast<unsigned>(tls.cert_pem.size())};
    const gnutls_datum_t key{reinterpret_cast<unsigned char*>(const_cast<char*>(tls.key_pem.data())),
                             static_cast<unsigned>(tls.key_pem.size())};
    rv_pair = gnutls_certificate_set_x509_key_mem(ctx->cred_, &cert, &key, GNUTLS_X509_FMT_PEM);
  } else {
    rv_pair = gnutls_certificate_set_x509_key_file(ctx->cred_, tls.cert_file.c_str(), tls.key_file.c_str(),
                                                   GNUTLS_X509_FMT_PEM);
  }
  if (rv_pair < 0) return Fail(TlsError("certificate and key", rv_pair));
  if (int rv = gnutls_session_ticket_key_generate(&ctx->ticket_key_); rv != 0) return Fail(TlsError("ticket key", rv));
  if (int rv = gnutls_anti_replay_init(&ctx->anti_replay_); rv != 0) return Fail(TlsError("replay guard", rv));
  gnutls_anti_replay_set_add_function(ctx->anti_replay_, AddToReplayStore);
  // The guard keeps a bare pointer to the member, which holds because the context stays at one
  // heap address for its whole life.
  gnutls_anti_replay_set_ptr(ctx->anti_replay_, &ctx->replays_);
  return ctx;
}

// The body runs before the members are destroyed, so the guard is gone before the store it points
// to. It also copes with a half-built context: unset handles are skipped, and freeing a null
// ticket key does nothing.
ServerTlsContext::~ServerTlsContext() {
  if (anti_replay_) gnutls_anti_replay_deinit(anti_replay_);
  gnutls_free(ticket_key_.data);
  if (cred_) gnutls_certificate_free_credentials(cred_);
}

// The caller owns the returned session and has to deinit it, while `ref` must stay valid as long
// as the session is in use.
Result<gnutls_session_t> ServerTlsContext::NewSession(ngtcp2_crypto_conn_ref* ref, bool allow_0rtt) const {
  gnutls_session_t s = nullptr;
  // Tickets are not sent by the handshake itself, so they have to be sent explicitly. QUIC does
  // without the EndOfEarlyData message, hence the last flag.
  unsigned flags = GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET | GNUTLS_NO_END_OF_EARLY_DATA;
  if (allow_0rtt) flags |= GNUTLS_ENABLE_EARLY_DATA;
  if (int rv = gnutls_init(&s, flags); rv != 0) return Fail(TlsError("session", rv));
  // From here on the session exists, so every failure must go through this to release it.
  auto fail = [&](const char* what, int rv) {
    gnutls_deinit(s);
    return Fail(TlsError(what, rv));
  };
  if (int rv = gnutls_priority_set_direct(s, kPriority, nullptr); rv != 0) return fail("priority", rv);
  if (int rv = gnutls_session_ticket_enable_server(s, &ticket_key_); rv != 0) return fail("tickets", rv);
  if (ngtcp2_crypto_gnutls_configure_server_session(s) != 0) return fail("quic", GNUTLS_E_INTERNAL_ERROR);
  // This has to follow the ngtcp2 call above, which installs its own secret function; in the other
  // order the check in ServerSecret would be lost.
  gnutls_handshake_set_secret_function(s, ServerSecret);
  if (allow_0rtt) {
    gnutls_anti_replay_enable(s, anti_replay_);
    // QUIC fixes this value in tickets; the real bound on early data comes from the transport
    // parameters.
    gnutls_record_set_max_early_data_size(s, 0xffffffffu);
  }
  gnutls_session_set_ptr(s, ref);
  if (int rv = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cred_); rv != 0) return fail("credentials", rv);
  if (!alpn_.empty()) {
    auto data = AlpnData(alpn_);
    // With these flags a client sharing no protocol fails the handshake, and the server's order
    // decides: {"a", "b"} here against an offer of {"b", "a"} picks "a". An empty list leaves ALPN
    // unset.
    if (int rv = gnutls_alpn_set_protocols(s, data.data(), static_cast<unsigned>(data.size()),
                                           GNUTLS_ALPN_MANDATORY | GNUTLS_ALPN_SERVER_PRECEDENCE);
        rv != 0) {
      return fail("alpn", rv);
    }
  }
  return s;
}

Result<std::shared_ptr<ClientTlsContext>> ClientTlsContext::New(const ClientTls& tls) {
  std::shared_ptr<ClientTlsContext> ctx(new ClientTlsContext());
  ctx->tls_ = tls;
  if (int rv = gnutls_certificate_allocate_credentials(&ctx->cred_); rv != 0) return Fail(TlsError("credentials", rv));
  if (!tls.insecure_skip_verify) {
    // Both calls return the number of certificates loaded, so only a negative result is a failure.
    const int rv = tls.ca_file.empty()
                       ? gnutls_certificate_set_x509_system_trust(ctx->cred_)
                       : gnutls_certificate_set_x509_trust_file(ctx->cred_, tls.ca_file.c_str(), GNUTLS_X509_FMT_PEM);
    if (rv < 0) return Fail(TlsError("trust roots", rv));
  }
  if (!tls.certificates.empty()) {
    // Only the first configured certificate is loaded; the PEM texts need to last just until the
    // call below has parsed them.
    auto pem = ToPem(tls.certificates.front());
    if (!pem) return Fail(pem.error());
    const gnutls_datum_t cert{reinterpret_cast<unsigned char*>(pem->first.data()),
                              static_cast<unsigned>(pem->first.size())};
    const gnutls_datum_t key{reinterpret_cast<unsigned char*>(pem->second.data()),
                             static_cast<unsigned>(pem->second.size())};
    if (int rv = gnutls_certificate_set_x509_key_mem(ctx->cred_, &cert, &key, GNUTLS_X509_FMT_PEM); rv < 0) {
      return Fail(TlsError("client certificate", rv));
    }
  }
  return ctx;
}

Error ClientTlsContext::VerifyServer(gnutls_session_t session) const {
  if (!tls_.insecure_skip_verify) {
    const std::string& name = tls_.server_name;
    unsigned status = 0;
    // A negative result means the check could not be carried out, whereas a refused certificate
    // returns 0 with bits set in `status`. An empty name is passed as null, which leaves out the
    // name comparison.
    if (int rv = gnutls_certificate_verify_peers3(session, name.empty() ? nullptr : name.c_str(), &status); rv < 0) {
      return TlsError("certificate", rv);
    }
    if (status != 0) {
      gnutls_datum_t text{};
      std::string why = "verification failed";
      if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &text, 0) == 0) {
        why.assign(reinterpret_cast<const char*>(text.data), text.size);
        gnutls_free(text.data);
      }
      return Errorf("quic tls: %s", why);
    }
  }
  if (!tls_.verify_peer_certificate) return {};
  unsigned count = 0;
  // The list belongs to the session, so the hook gets copies, in the order the peer sent them.
  // With no certificates it is called with an empty list.
  const gnutls_datum_t* peers = gnutls_certificate_get_peers(session, &count);
  std::vector<std::vector<std::uint8_t>> raw;
  for (unsigned i = 0; peers != nullptr && i < count; ++i)
    raw.emplace_back(peers[i].data, peers[i].data + peers[i].size);
  return tls_.verify_peer_certificate(raw);
}

ClientTlsContext::~ClientTlsContext() {
  if (cred_) gnutls_certificate_free_credentials(cred_);
}

Result<gnutls_session_t> ClientTlsContext::NewSession(ngtcp2_crypto_conn_ref* ref) const {
  gnutls_session_t s = nullptr;
  if (int rv = gnutls_init(&s, GNUTLS_CLIENT | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA); rv != 0) {
    return Fail(TlsError("session", rv));
  }
  auto fail = [&](const char* what, int rv) {
    gnutls_deinit(s);
    return Fail(TlsError(what, rv));
  };
  if (ngtcp2_crypto_gnutls_configure_client_session(s) != 0) return fail("quic", GNUTLS_E_INTERNAL_ERROR);
  if (int rv = gnutls_priority_set_direct(s, kPriority, nullptr); rv != 0) return fail("priority", rv);
  gnutls_session_set_ptr(s, ref);
  if (int rv = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cred_); rv != 0) return fail("credentials", rv);
  if (!tls_.alpn.empty()) {
    auto data = AlpnData(tls_.alpn);
    if (int rv = gnutls_alpn_set_protocols(s, data.data(), static_cast<unsigned>(data.size()), GNUTLS_ALPN_MANDATORY);
        rv != 0) {
      return fail("alpn", rv);
    }
  }
  const std::string& name = tls_.server_name;
  // Server name indication carries DNS names only, so an IP address is not sent, though it still
  // counts in the certificate check below.
  if (!name.empty() && !IsIpLiteral(name)) {
    if (int rv = gnutls_server_name_set(s, GNUTLS_NAME_DNS, name.data(), name.size()); rv != 0) {
      return fail("server name", rv);
    }
  }
  // The peer's chain is checked during the handshake against the roots
  // and the name (a DNS name or an IP address), and by the hook when the
  // settings have one.
  if (tls_.verify_peer_certificate) {
    gnutls_session_set_verify_function(s, VerifyServerCallback);
  } else if (!tls_.insecure_skip_verify) {
    // GnuTLS keeps this name pointer for the handshake, and it points into tls_, another reason
    // the context must outlive the session.
    gnutls_session_set_verify_cert(s, name.empty() ? nullptr : name.c_str(), 0);
  }
  return s;
}

// Joins the parts with "|": name "a", remote "r" and protocols {"x", "y"} give "a|r|x|y". The
// protocol order counts, so {"y", "x"} has a separate ticket.
std::string SessionCache::Key(const ClientTls& tls, const std::string& remote) {
  std::string key = tls.server_name + "|" + remote;
  for (const auto& p : tls.alpn) key += "|" + p;
  return key;
}

void SessionCache::Put(const std::string& key, Ticket t) {
  std::lock_guard lk(mu_);
  tickets_[key] = std::move(t);
}

// Lookup and removal happen under one lock, so two connections starting together cannot get the
// same ticket; the second gets nullopt and has nothing to resume with.
std::optional<SessionCache::Ticket> SessionCache::Take(const std::string& key) {
  std::lock_guard lk(mu_);
  auto it = tickets_.find(key);
  if (it == tickets_.end()) return std::nullopt;
  Ticket t = std::move(it->second);
  tickets_.erase(it);
  return t;
}

// The name found lies in the session's memory, so it is copied to outlast the session.
std::string NegotiatedAlpn(gnutls_session_t session) {
  gnutls_datum_t d{};
  if (gnutls_alpn_get_selected_protocol(session, &d) != 0) return {};
  return std::string(reinterpret_cast<const char*>(d.data), d.size);
}

}  // namespace harlix::transport::quic
