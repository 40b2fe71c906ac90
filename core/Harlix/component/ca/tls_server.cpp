/*
 * Turns a listener's textual TLS settings into a configuration, and that configuration into one
 * OpenSSL server context. LoadServerTLSConfig reads the key material and settles the
 * client-certificate mode, then TLSServerContext::New applies the result to an SSL_CTX. During
 * handshakes OpenSSL calls back into VerifyClient and SelectAlpn, which only read the object. They
 * receive it as a raw pointer, so it must outlive every handshake that uses the SSL_CTX.
 */
#include "Harlix/component/ca/tls_server.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "Harlix/constant/path.h"
#include "Harlix/ntp/clock.h"

namespace harlix::component::ca {

ClientAuthType ParseClientAuthType(std::string_view text) {
  if (text == "request") return ClientAuthType::kRequestClientCert;
  if (text == "require-any") return ClientAuthType::kRequireAnyClientCert;
  if (text == "verify-if-given") return ClientAuthType::kVerifyClientCertIfGiven;
  if (text == "require-and-verify") return ClientAuthType::kRequireAndVerifyClientCert;
  return ClientAuthType::kNoClientCert;
}

Result<TLSServerConfig> LoadServerTLSConfig(const ServerTLSOption& option) {
  TLSServerConfig cfg;
  cfg.time = [] { return ntp::Now(); };
  // With either text missing, certificates stays empty, and New refuses such a configuration.
  if (!option.certificate.empty() && !option.private_key.empty()) {
    auto pair = LoadTLSKeyPair(option.certificate, option.private_key, &constant::Paths());
    if (!pair) return Fail(pair.error());
    cfg.certificates = {std::move(*pair)};
    auto ech_keys = LoadECHKey(option.ech_key, &constant::Paths());
    if (!ech_keys) return Fail(ech_keys.error());
    cfg.ech_keys = std::move(*ech_keys);
  }
  cfg.client_auth = ParseClientAuthType(option.client_auth_type);
  // Must run before the pool is loaded, since the mode decides whether it is. An empty mode with a
  // client_auth_cert becomes require-and-verify, while "request" with one stays as it is and the
  // authorities are not read.
  if (!option.client_auth_cert.empty() && cfg.client_auth == ClientAuthType::kNoClientCert) {
    cfg.client_auth = ClientAuthType::kRequireAndVerifyClientCert;
  }
  if (cfg.client_auth == ClientAuthType::kVerifyClientCertIfGiven ||
      cfg.client_auth == ClientAuthType::kRequireAndVerifyClientCert) {
    auto pool = LoadCertificates(option.client_auth_cert, &constant::Paths());
    if (!pool) return Fail(pool.error());
    cfg.client_cas = std::move(*pool);
  }
  return cfg;
}

Result<std::shared_ptr<const TLSServerContext>> TLSServerContext::New(TLSServerConfig config) {
  if (config.certificates.empty() || config.certificates[0].chain.empty() || !config.certificates[0].key) {
    return Fail(Error::New("tls: a server needs a certificate and its key", ErrorKind::kInvalid));
  }
  // Built before the SSL_CTX so that each failure return below frees ctx_ through the destructor.
  // The argument is moved from here, so the rest reads the settings through cfg.
  std::shared_ptr<TLSServerContext> c(new TLSServerContext(std::move(config)));
  const TLSServerConfig& cfg = c->config_;
  c->ctx_ = SSL_CTX_new(TLS_server_method());
  if (c->ctx_ == nullptr) return Fail(Error::New(TakeOsslError("tls: cannot create context")));
  SSL_CTX_set_min_proto_version(c->ctx_, TLS1_2_VERSION);
  SSL_CTX_set_options(c->ctx_, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  // No session cache: every connection gets a full handshake or a ticket.
  SSL_CTX_set_session_cache_mode(c->ctx_, SSL_SESS_CACHE_OFF);
  const Certificate& cert = cfg.certificates[0];
  if (SSL_CTX_use_certificate(c->ctx_, cert.chain[0].get()) != 1 ||
      SSL_CTX_use_PrivateKey(c->ctx_, cert.key.get()) != 1 || SSL_CTX_check_private_key(c->ctx_) != 1) {
    return Fail(Error::New(TakeOsslError("tls: the private key does not match the certificate")));
  }
  // Starts at 1 because chain[0] is already set as the leaf. The add1 form takes its own
  // reference, leaving config_ the owner of its certificates.
  for (std::size_t i = 1; i < cert.chain.size(); ++i) SSL_CTX_add1_chain_cert(c->ctx_, cert.chain[i].get());

  int mode = SSL_VERIFY_NONE;
  // SSL_VERIFY_PEER asks for a certificate but accepts a client without one; the second flag makes
  // that absence fail the handshake. Modes that share flags here are told apart in VerifyClient.
  switch (cfg.client_auth) {
    case ClientAuthType::kNoClientCert:
      break;
    case ClientAuthType::kRequestClientCert:
    case ClientAuthType::kVerifyClientCertIfGiven:
      mode = SSL_VERIFY_PEER;
      break;
    case ClientAuthType::kRequireAnyClientCert:
    case ClientAuthType::kRequireAndVerifyClientCert:
      mode = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
      break;
  }
  SSL_CTX_set_verify(c->ctx_, mode, nullptr);
  if (cfg.client_cas) SSL_CTX_set1_cert_store(c->ctx_, cfg.client_cas->Store());
  // This replaces OpenSSL's own chain check entirely, so VerifyClient has to run X509_verify_cert
  // itself.
  SSL_CTX_set_cert_verify_callback(c->ctx_, &TLSServerContext::VerifyClient, c.get());

  // ALPN wire form: one length byte before each name, so "h2" and "http/1.1" give 12 bytes
  // (1+2+1+8). A name must be 1 to 255 bytes long to fit.
  for (const auto& p : cfg.next_protos) {
    c->alpn_wire_ += static_cast<char>(p.size());
    c->alpn_wire_ += p;
  }
  if (!c->alpn_wire_.empty()) SSL_CTX_set_alpn_select_cb(c->ctx_, &TLSServerContext::SelectAlpn, c.get());
  // OpenSSL's error queue is per thread, and a leftover entry could be mistaken for the failure of
  // a later call.
  ERR_clear_error();
  return std::shared_ptr<const TLSServerContext>(std::move(c));
}

TLSServerContext::~TLSServerContext() { SSL_CTX_free(ctx_); }

// Runs only when the client sent a certificate; the flags set in New handle one that sends none.
// Returning 1 lets the handshake go on, 0 fails it.
int TLSServerContext::VerifyClient(X509_STORE_CTX* store, void* arg) {
  const auto* self = static_cast<const TLSServerContext*>(arg);
  const ClientAuthType mode = self->config_.client_auth;
  // The two modes that only ask for a certificate take any certificate.
  if (mode != ClientAuthType::kVerifyClientCertIfGiven && mode != ClientAuthType::kRequireAndVerifyClientCert) {
    X509_STORE_CTX_set_error(store, X509_V_OK);
    return 1;
  }
  const auto now = self->config_.time ? self->config_.time() : std::chrono::system_clock::now();
  X509_STORE_CTX_set_time(store, 0, std::chrono::system_clock::to_time_t(now));
  // X509_verify_cert can also return a negative value on an internal failure, which counts as a
  // rejection here.
  return X509_verify_cert(store) == 1 ? 1 : 0;
}

int TLSServerContext::SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                                 unsigned int inlen, void* arg) {
  const auto* self = static_cast<const TLSServerContext*>(arg);
  unsigned char* chosen = nullptr;
  const auto* ours = reinterpret_cast<const unsigned char*>(self->alpn_wire_.data());
  // Our list goes first, so our order wins: with "h2", "http/1.1" here and the client offering
  // them reversed, "h2" is chosen. Without overlap OpenSSL still fills `chosen` with a fallback,
  // so it is dropped and the handshake continues without ALPN.
  if (SSL_select_next_proto(&chosen, outlen, ours, static_cast<unsigned>(self->alpn_wire_.size()), in, inlen) !=
      OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace harlix::component::ca
