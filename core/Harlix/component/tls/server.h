// The engine's own TLS 1.3 server: the reader of a client's hello, and the
// server side of a TLS 1.3 handshake (X25519MLKEM768 when the client sends
// a share of it, else X25519; an Ed25519 certificate) that
// the REALITY listener runs for the clients it has authenticated.
#pragma once

#include <openssl/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Harlix/common/net/conn.h"
#include "Harlix/common/runtime/sync.h"
#include "Harlix/component/ca/handover.h"
#include "Harlix/component/tls/crypto.h"
#include "Harlix/component/tls/quic.h"
#include "Harlix/component/tls/record.h"

namespace harlix::component::tls {

// What a server needs of a client's hello.
struct ClientHelloInfo {
  Bytes raw;  // the handshake message, header included
  Bytes random;
  Bytes session_id;
  std::string server_name;  // empty without the server_name extension
  std::vector<std::uint16_t> cipher_suites;
  Bytes x25519_share;                    // the client's X25519 key share, empty without one
  Bytes hybrid_share;                    // its X25519MLKEM768 key share, empty without one
  std::vector<std::uint16_t> groups;     // supported_groups
  std::vector<std::uint16_t> shared;     // the groups of its key shares, in its order
  bool tls13 = false;                    // TLS 1.3 among the supported versions
  std::vector<std::string> protocols;    // offered by ALPN
  std::optional<Bytes> quic_parameters;  // the QUIC transport parameters extension
};

// Reads the hello message `message` (handshake header included). An error
// for anything that is not a well-formed ClientHello.
Result<ClientHelloInfo> ParseClientHello(ByteView message);

// Whether the engine's server can run the key exchange of `hello`: TLS 1.3
// with a share or a named group it takes, when need be after a retry
// request.
bool KeyExchangeTaken(const ClientHelloInfo& hello);

// The length of the first handshake message in `records` (TLS plaintext
// records as read from the client) when all of it has arrived: 0 while more
// is needed, an error when the bytes are not a client's handshake records
// or the message is implausibly long. `message` gets the message.
Result<std::size_t> ClientHelloFromRecords(ByteView records, Bytes* message);

// Reads from `conn` until the client's first handshake message is whole in
// `message`, the bytes are not a client's handshake records, or more than a
// hello's worth (64 KiB and some) has come; `consumed` gets every byte
// read. A failed read is the error.
Task<Error> ReadClientHello(net::NetConn& conn, Bytes* consumed, Bytes* message);

// Choices of a server beyond its certificate.
struct ServerOptions {
  // The hello is the inner one of an ECH offer the server took: its random
  // then ends in the acceptance signal.
  bool ech_accepted = false;
  // The client offered ECH and the server went on with the outer hello:
  // the configurations (an ECHConfigList) it may retry with, sent in
  // EncryptedExtensions when not empty.
  Bytes ech_retry_configs;
  // With `ech_accepted`: the inner hello of the client's second hello
  // (the outer one, as read) after a HelloRetryRequest, or an error when
  // it does not open as the first one did.
  std::function<Result<Bytes>(ByteView outer)> ech_open_retry;
  // The protocols the server takes by ALPN in its order of preference;
  // empty: the client's first of "h2" and "http/1.1".
  std::vector<std::string> protocols;
  // For tests only: answers application settings (ALPS) under this
  // extension number with `alps_settings`, whatever the client offered, and
  // then takes the client's EncryptedExtensions before its Finished; 0:
  // never.
  std::uint16_t alps_answer = 0;
  Bytes alps_settings;
  // Runs the handshake as the TLS of a QUIC connection through this
  // carrier, which outlives the handshake; the connection then carries no
  // data of its own.
  QuicCarrier* quic = nullptr;
};

class ServerConn final : public net::NetConn, public ca::TLSHandOver {
 public:
  // Runs the server's TLS 1.3 handshake on `conn`, whose client sent
  // `hello` (already read). A client that shares no key of the groups the
  // server takes (X25519MLKEM768, then X25519) but names one of them is
  // asked for it by a HelloRetryRequest. `chain` is the certificate chain (DER, leaf
  // first) and `key` the leaf's private key (Ed25519, ECDSA or RSA, signing
  // with PSS; the caller keeps it alive).
  static Task<Result<std::shared_ptr<ServerConn>>> Handshake(net::NetConnPtr conn, const ClientHelloInfo& hello,
                                                             std::vector<Bytes> chain, EVP_PKEY* key,
                                                             ServerOptions options = {});
  // The ALPN protocol chosen, empty for none.
  std::string NegotiatedProtocol() const { return alpn_; }
  // The application settings the client's EncryptedExtensions carried under
  // the number ServerOptions::alps_answer names; none when it sent none.
  const std::optional<Bytes>& ClientSettings() const { return client_settings_; }
  // Keying material exported from the session; under QUIC only.
  Result<Bytes> ExportKeyingMaterial(std::string_view label, ByteView context, std::size_t length) const;
  ~ServerConn() override;

  // The hand-over to a layer that goes on on the connection beneath.
  const net::NetConnPtr& Raw() const override { return conn_; }
  std::vector<std::byte> TakePlaintext() override;
  std::vector<std::byte> TakeUndecrypted() override;
  bool IsTLS13() const override { return true; }

  Task<Result<size_t>> Read(std::span<std::byte> buf) override;
  Task<Result<size_t>> Write(std::span<const std::byte> buf) override;
  Error Close() override { return conn_->Close(); }
  net::SocketAddr LocalAddr() const override { return conn_->LocalAddr(); }
  net::SocketAddr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Error SetDeadline(TimePoint t) override { return conn_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return conn_->SetWriteDeadline(t); }

 private:
  // Adds a message or record of `type` to `records`, sealed with `cipher`;
  // under QUIC a handshake message goes to the carrier at `level` instead
  // and nothing else goes anywhere.
  Error Put(Bytes& records, QuicLevel level, RecordCipher* cipher, std::uint8_t type, ByteView payload);
  // Writes `records` (nothing under QUIC).
  Task<Error> Flush(const Bytes& records);
  // Hands a traffic secret to the QUIC side, when there is one.
  Error QuicSecret(QuicLevel level, bool write, std::uint16_t suite, ByteView secret);

  explicit ServerConn(net::NetConnPtr conn) : conn_(std::move(conn)) {}
  Task<Error> Run(const ClientHelloInfo& hello, const std::vector<Bytes>& chain, EVP_PKEY* key,
                  const ServerOptions& options);
  // The client's next handshake message during the handshake, of at most
  // `max` bytes: the client's messages come whole in a record or a few, as
  // every client sends them, and after the hellos none is long.
  Task<Result<Bytes>> ReadHandshakeMessage(std::size_t max = 1024);
  // The client's second hello after a retry request (plaintext records; a
  // change_cipher_spec before it is skipped).
  Task<Result<Bytes>> ReadSecondHello();

  net::NetConnPtr conn_;
  std::string alpn_;
  std::optional<Bytes> client_settings_;
  Bytes handshake_data_;  // the client's handshake bytes not yet a whole message
  wire::RecordReader reader_;
  wire::OutBuffer out_;  // application data sealed for writing
  std::unique_ptr<RecordCipher> read_cipher_;
  std::unique_ptr<RecordCipher> write_cipher_;
  AsyncMutex read_lock_;
  AsyncMutex write_lock_;
  QuicCarrier* quic_ = nullptr;
  std::uint16_t suite_ = 0;
  Bytes exporter_secret_;
};

}  // namespace harlix::component::tls
