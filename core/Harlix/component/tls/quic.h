// The engine's TLS client and server as the TLS of a QUIC connection: TLS
// 1.3 only, no records, the handshake messages carried per encryption level
// in the connection's CRYPTO frames, the traffic secrets handed to the QUIC
// side as they are derived, and the QUIC transport parameters carried in the
// ClientHello (both hellos of an ECH offer) and in EncryptedExtensions.
#pragma once

#include <cstdint>
#include <string_view>

#include "Harlix/common/errors/error.h"
#include "Harlix/common/net/conn.h"
#include "Harlix/common/runtime/task.h"
#include "Harlix/component/tls/crypto.h"
#include "Harlix/component/tls/hello.h"

namespace harlix::component::tls {

// The quic_transport_parameters extension.
constexpr std::uint16_t kExtQuicTransportParameters = 0x39;
// The alert of a QUIC handshake without an application protocol both ends
// take (QUIC requires one).
constexpr std::uint8_t kNoApplicationProtocol = 120;

enum class QuicLevel : std::uint8_t { kInitial, kHandshake, kApplication };

// What the handshake of a QUIC connection calls instead of a socket. The
// handshake is one task and calls one method at a time.
class QuicCarrier {
 public:
  virtual ~QuicCarrier() = default;
  // Handshake messages to send at `level`.
  virtual Error Send(QuicLevel level, ByteView messages) = 0;
  // The peer's next handshake bytes, of whatever level, in order, waiting
  // for them; a message may come in pieces.
  virtual Task<Result<Bytes>> Receive() = 0;
  // The traffic secret of one direction at `level` (`write`: ours), for the
  // cipher suite `suite`.
  virtual Error Secret(QuicLevel level, bool write, std::uint16_t suite, ByteView secret) = 0;
  // Our transport parameters, as they go into the extension.
  virtual Bytes LocalParameters() = 0;
  // The peer's transport parameters, as they came in its extension; an
  // error refuses them.
  virtual Error PeerParameters(ByteView parameters) = 0;
  // The alert the handshake ends with (QUIC sends it as a CRYPTO_ERROR).
  virtual void Alert(std::uint8_t description) = 0;
};

// Makes `hello` a QUIC client's: TLS 1.3 alone among the versions, an empty
// legacy session id, and the transport parameters extension carrying
// `parameters` (before a padding or pre_shared_key extension, else last).
void QuicHello(PreparedHello& hello, Bytes parameters);

// Keying material exported from a TLS 1.3 session whose exporter master
// secret is `exporter_secret` (RFC 8446, section 7.5).
Bytes ExportKeyingMaterial(std::uint16_t suite, ByteView exporter_secret, std::string_view label, ByteView context,
                           std::size_t length);

// The longest first hello a QUIC server reads.
constexpr std::size_t kMaxQuicHello = 1 << 16;

// The connection a handshake under QUIC stands on: it carries nothing
// (reads end, writes fail as closed).
net::NetConnPtr QuicPlaceholderConn();

}  // namespace harlix::component::tls
