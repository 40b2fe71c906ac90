// TLS 1.3 for QUIC through GnuTLS: the credentials a server or client keeps
// for all its connections, and the session each connection gets.
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "Harlix/common/errors/error.h"
#include "Harlix/transport/quic/config.h"

namespace harlix::transport::quic {

// The ClientHellos with early data seen within GnuTLS's replay window.
class ReplayStore {
 public:
  // False when `key` was seen already (a replay).
  bool Add(std::string key, std::int64_t expires);

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::int64_t> entries_;
};

// The session tickets a client was given, the newest one per server (its
// name, address and offered protocols), each with the limits that server's
// transport parameters set, which early data must keep to. A ticket is
// taken out when used: TLS 1.3 wants each used once, and every resumed
// connection brings a fresh one.
class SessionCache {
 public:
  struct Ticket {
    std::vector<std::uint8_t> session;  // GnuTLS's session data
    std::uint64_t max_streams_bidi = 0, max_streams_uni = 0;
    std::uint64_t max_stream_data_bidi_local = 0, max_stream_data_bidi_remote = 0, max_stream_data_uni = 0;
    std::uint64_t max_data = 0, active_connection_id_limit = 0, max_datagram_frame_size = 0;
  };
  static std::string Key(const ClientTls& tls, const std::string& remote);
  void Put(const std::string& key, Ticket t);
  std::optional<Ticket> Take(const std::string& key);

 private:
  std::mutex mu_;
  std::unordered_map<std::string, Ticket> tickets_;
};

// A server's certificate, session-ticket key and 0-RTT replay guard.
class ServerTlsContext {
 public:
  static Result<std::shared_ptr<ServerTlsContext>> New(const ServerTls& tls);
  ~ServerTlsContext();

  // The engine's own server answering every connection, when the settings
  // carry ECH keys.
  const std::shared_ptr<const component::tls::EchServer>& Ech() const { return ech_; }
  // The protocols taken by ALPN, the server's order first.
  const std::vector<std::string>& Alpn() const { return alpn_; }

  // A session for one connection; `ref` finds the connection again.
  Result<gnutls_session_t> NewSession(ngtcp2_crypto_conn_ref* ref, bool allow_0rtt) const;

 private:
  ServerTlsContext() = default;
  gnutls_certificate_credentials_t cred_ = nullptr;
  gnutls_datum_t ticket_key_{};
  gnutls_anti_replay_t anti_replay_ = nullptr;
  ReplayStore replays_;
  std::vector<std::string> alpn_;
  std::shared_ptr<const component::tls::EchServer> ech_;
};

// A client's trust roots and offered protocols.
class ClientTlsContext {
 public:
  static Result<std::shared_ptr<ClientTlsContext>> New(const ClientTls& tls);
  ~ClientTlsContext();

  Result<gnutls_session_t> NewSession(ngtcp2_crypto_conn_ref* ref) const;
  // The check of the server's chain on `session` during its handshake: the
  // library's (unless verification is off), then the settings' hook.
  Error VerifyServer(gnutls_session_t session) const;

 private:
  ClientTlsContext() = default;
  gnutls_certificate_credentials_t cred_ = nullptr;
  ClientTls tls_;
};

// The application protocol the handshake chose ("" when none).
std::string NegotiatedAlpn(gnutls_session_t session);

}  // namespace harlix::transport::quic
