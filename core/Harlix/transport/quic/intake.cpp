#include "Harlix/transport/quic/intake.h"

#include <ngtcp2/ngtcp2.h>

namespace harlix::transport::quic {
namespace {

std::string CidText(const std::uint8_t* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

// The Initial packet of QUIC version 1 (the long-header type bits 0b00).
bool IsInitial(std::uint8_t first, std::uint32_t version) {
  return version == NGTCP2_PROTO_VER_V1 && (first & 0x30) == 0;
}

}  // namespace

Intake ClassifyDatagram(std::span<const std::byte> datagram, bool server,
                        const std::function<bool(std::string_view dcid)>& known) {
  Intake in;
  if (datagram.empty()) return in;
  const auto* data = reinterpret_cast<const std::uint8_t*>(datagram.data());
  ngtcp2_version_cid vc{};
  const int rv = ngtcp2_pkt_decode_version_cid(&vc, data, datagram.size(), kCidLength);
  if (rv != 0 && rv != NGTCP2_ERR_VERSION_NEGOTIATION) return in;
  in.long_header = (data[0] & 0x80) != 0;
  in.version = vc.version;
  in.dcid = CidText(vc.dcid, vc.dcidlen);
  if (in.long_header) in.scid = CidText(vc.scid, vc.scidlen);

  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    // Only a datagram as large as a client's first one earns an answer, so
    // that the answer never amplifies a forged source.
    if (server && datagram.size() >= kMinInitialDatagram) in.action = IntakeAction::kVersionNegotiation;
    return in;
  }
  if (known(in.dcid)) {
    in.action = IntakeAction::kDeliver;
    return in;
  }
  if (in.long_header) {
    if (server && IsInitial(data[0], vc.version) && datagram.size() >= kMinInitialDatagram) {
      in.action = IntakeAction::kAccept;
    }
    return in;
  }
  // A short-header packet nobody owns: its connection is gone (a restart
  // or an abandoned connection), and the peer learns it at once.
  if (server && datagram.size() >= kMinStatelessReset) in.action = IntakeAction::kStatelessReset;
  return in;
}

}  // namespace harlix::transport::quic
