// The engine's own TLS client: TLS 1.3 (and TLS 1.2 where the server picks
// it) on libcrypto's primitives, sending the ClientHello of a browser
// profile. It runs over any engine stream connection and is itself one.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Harlix/common/net/conn.h"
#include "Harlix/common/runtime/sync.h"
#include "Harlix/common/runtime/task_group.h"
#include "Harlix/component/ca/config.h"
#include "Harlix/component/ca/handover.h"
#include "Harlix/component/tls/crypto.h"
#include "Harlix/component/tls/ech.h"
#include "Harlix/component/tls/fingerprint.h"
#include "Harlix/component/tls/hello.h"
#include "Harlix/component/tls/quic.h"
#include "Harlix/component/tls/record.h"
#include "Harlix/component/tls/session.h"

namespace harlix::component::tls {

// The settings the engine's client takes from the engine's TLS settings
// (UConfig): verification, trust, clock, pinning hook, ALPN and the server
// name, and the version range.
struct Config {
  std::string server_name;
  bool insecure_skip_verify = false;
  ca::CertPoolPtr root_cas;  // none: the system's roots
  ca::TimeFunc time;         // none: the system clock
  ca::PeerCertificateHook verify_peer_certificate;
  std::vector<std::string> next_protos;       // replaces the profile's ALPN list when not empty
  std::vector<ca::Certificate> certificates;  // the first is offered when the server asks
  std::uint16_t min_version = 0x0303;
  std::uint16_t max_version = 0x0304;
  // Where tickets are kept and taken for hellos that offer resumption
  // (pre_shared_key); none: no session is resumed.
  std::shared_ptr<SessionCache> session_cache;
  // Called with the first hello as it will be sent (handshake header
  // included) and the hello's key shares; it may rewrite the session id in
  // place, which the connection then takes as its own.
  std::function<Error(Bytes& hello, const std::vector<std::unique_ptr<KeyShare>>& shares)> seal_hello;
  // Called with the server's leaf certificate before the usual checks; true
  // accepts the server without them.
  std::function<bool(ByteView leaf)> accept_leaf;
  // An ECHConfigList: the hello then goes out sealed inside an outer hello
  // that names the configuration's public name (no session is resumed).
  Bytes ech_config_list;
};
using ConfigPtr = std::shared_ptr<const Config>;

// A copy of the engine's TLS client settings in the client's own record.
std::shared_ptr<Config> UConfig(const ca::TLSConfig& config);

class UConn final : public net::NetConn, public ca::TLSHandOver, public std::enable_shared_from_this<UConn> {
 public:
  // A client over `conn` that sends the hello of `id`; nothing is sent
  // before the handshake. An error for the empty identity or an unknown
  // profile.
  static Result<std::shared_ptr<UConn>> New(net::NetConnPtr conn, ConfigPtr config, const HelloIdentity& id);
  ~UConn() override;

  // Runs the handshake as the TLS of a QUIC connection through `carrier`
  // (kept alive by the caller until the handshake ended); called before the
  // handshake. The connection then carries no data of its own.
  void SetQuic(QuicCarrier* carrier) { quic_ = carrier; }

  // Draws this connection's hello (GREASE, order, random) so a caller may
  // change it before the handshake; the handshake does it when nobody did.
  Error BuildHandshakeState();
  // The prepared hello; valid after BuildHandshakeState.
  PreparedHello& Hello() { return hello_; }

  // Runs the handshake once; later and concurrent calls wait for it and get
  // its result. Read and Write call it first.
  Task<Error> Handshake();
  // The ALPN protocol the server chose, empty for none.
  std::string NegotiatedProtocol() const { return alpn_; }
  // The TLS version in use (0x0304 or 0x0303) after the handshake.
  std::uint16_t Version() const { return version_; }
  // The cipher suite the server chose, after the handshake.
  std::uint16_t Suite() const { return suite_; }
  // The key-share group of the server's TLS 1.3 hello, 0 before it or
  // under TLS 1.2.
  std::uint16_t KeyShareGroup() const { return group_; }
  // Whether the handshake resumed a session (then no certificate came).
  bool Resumed() const { return resumed_; }
  // The server's certificates as sent, leaf first, DER.
  const std::vector<Bytes>& PeerCertificates() const { return peer_certs_; }
  // Whether the server took the sealed inner hello.
  bool EchAccepted() const { return ech_accepted_; }
  // Keying material exported from the session; under QUIC only, after the
  // handshake.
  Result<Bytes> ExportKeyingMaterial(std::string_view label, ByteView context, std::size_t length) const;

  // The hand-over to a layer that goes on on the connection beneath.
  const net::NetConnPtr& Raw() const override { return conn_; }
  std::vector<std::byte> TakePlaintext() override;
  std::vector<std::byte> TakeUndecrypted() override;
  bool IsTLS13() const override { return version_ == 0x0304; }

  Task<Result<size_t>> Read(std::span<std::byte> buf) override;
  Task<Result<size_t>> Write(std::span<const std::byte> buf) override;
  // Closes the inner connection at once.
  Error Close() override { return conn_->Close(); }
  // Ends our side only: under TLS 1.3 close_notify closes just the
  // sender's direction, so a task of the connection sends it (after the
  // handshake, behind any pending write) and then ends the write side of
  // the connection beneath, while Read goes on to the server's own end.
  // Later writes fail with errors::Closed(). A TLS 1.2 session cannot end
  // one direction (its close_notify asks the peer to end both): the answer
  // is errors::Unsupported() once that version is known, and a connection
  // whose handshake turns out so or fails is closed instead.
  Error CloseWrite() override;
  net::SocketAddr LocalAddr() const override { return conn_->LocalAddr(); }
  net::SocketAddr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Error SetDeadline(TimePoint t) override { return conn_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return conn_->SetWriteDeadline(t); }

 private:
  // Hands a traffic secret to the QUIC side, when there is one; our later
  // messages go out at the level of the last write secret.
  Error QuicSecret(QuicLevel level, bool write, ByteView secret);

  struct Message {
    std::uint8_t type = 0;
    Bytes raw;  // header and body, as hashed into the transcript
    ByteView Body() const { return ByteView(raw).subspan(4); }
  };

  UConn(net::NetConnPtr conn, ConfigPtr config, HelloProfile profile);

  Task<Error> RunHandshake();
  Task<Error> Handshake13(const Message& server_hello, Bytes transcript, std::uint16_t suite, Bytes shared, Bytes psk,
                          const Hash& hash);
  // The first hello offering `offered_`, its binder filled in.
  Bytes HelloWithSession(HelloInputs& in);
  Task<Error> Handshake12(const Message& server_hello, Bytes transcript, std::uint16_t suite);
  // The ECDHE parameters of a TLS 1.2 ServerKeyExchange body, their
  // signature checked: our share of the group and the premaster secret.
  Result<std::pair<std::unique_ptr<KeyShare>, Bytes>> ReadServerKeyExchange(ByteView body, ByteView server_random);
  Error VerifyChain(ByteView certificate_body, bool tls13);
  Error VerifySignature(std::uint16_t scheme, ByteView signed_data, ByteView signature);
  // The client's Certificate message for a server that asked with
  // `request` (its CertificateRequest body), and the scheme to sign its
  // CertificateVerify with; 0 and an empty list without a certificate of
  // ours or a scheme the server takes.
  std::pair<Bytes, std::uint16_t> ClientCertificate(ByteView request, bool tls13) const;
  // The CertificateVerify message: `signed_data` signed with our key.
  Result<Bytes> ClientCertificateVerify(std::uint16_t scheme, ByteView signed_data) const;

  // Reads one record (decrypted when keys are set).
  Task<Result<wire::RecordReader::Record>> ReadRecord();
  // Reads one handshake message, across records as needed.
  Task<Result<Message>> ReadMessage();
  // Adds a record to those the next WriteRecord sends before its own, in
  // the same write.
  Error QueueRecord(std::uint8_t type, ByteView payload);
  Task<Error> WriteRecord(std::uint8_t type, ByteView payload);
  Task<Error> SendAlert(std::uint8_t description);
  static Task<void> SendCloseNotify(std::shared_ptr<UConn> self);
  Error HandlePostHandshake(const Message& m);
  // A record other than application data after the handshake.
  Task<Error> ReadPostHandshake(std::uint8_t type, ByteView body);

  net::NetConnPtr conn_;
  ConfigPtr config_;
  HelloProfile profile_;
  PreparedHello hello_;
  bool prepared_ = false;

  std::uint16_t version_ = 0;
  std::uint16_t suite_ = 0;
  std::uint16_t group_ = 0;
  std::string alpn_;
  std::uint16_t alps_ = 0;  // the application settings extension the server answered
  std::vector<Bytes> peer_certs_;
  std::size_t send_limit_ = 16384;  // the server's record size limit

  wire::RecordReader reader_;
  wire::OutBuffer out_;   // application data sealed for writing
  Bytes queued_;          // handshake records not yet written
  Bytes handshake_data_;  // handshake bytes not yet a whole message
  std::unique_ptr<RecordCipher> read_cipher_;
  std::unique_ptr<RecordCipher> write_cipher_;
  bool tls13_records_ = false;
  Bytes server_app_secret_;
  Bytes client_app_secret_;
  bool key_update_due_ = false;     // the server asked for our key update
  std::optional<Session> offered_;  // the session the hello offers
  bool resumed_ = false;
  Bytes resumption_secret_;
  bool hello_sent_ = false;
  // The accept_leaf hook took the server's certificate: its signature
  // scheme need not be one the hello offered.
  bool leaf_accepted_ = false;
  std::optional<EchOffer> ech_;  // the hellos of an ECH offer
  bool ech_accepted_ = false;
  bool ech_rejected_ = false;  // the server went on with the outer hello
  Bytes ech_retry_configs_;    // what a rejecting server offered
  bool alert_sent_ = false;
  QuicCarrier* quic_ = nullptr;
  QuicLevel quic_write_level_ = QuicLevel::kInitial;
  Bytes exporter_secret_;
  Bytes quic_received_;  // the body of the last record ReadRecord made of QUIC bytes

  AsyncMutex handshake_lock_;
  std::atomic<bool> handshake_done_{false};
  Error handshake_error_;
  AsyncMutex write_lock_;
  AsyncMutex read_lock_;
  std::atomic<bool> write_closed_{false};
  TaskGroup tasks_;  // the close_notify of CloseWrite
};

// Prepares the connection's hello in its WebSocket form: it offers only
// "http/1.1" by ALPN, in the hello's ALPN extension or in one appended, and
// no application settings (ALPS), which a browser sends only beside h2.
Error BuildWebsocketHandshakeState(UConn& conn);

}  // namespace harlix::component::tls
