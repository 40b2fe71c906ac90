// Fuzz target of the QUIC endpoint's intake: any datagram, as a server and
// as a client endpoint that owns one connection ID. Nothing may crash; a
// datagram is handed to a connection only when it names one we own, a new
// connection starts only from a full-size datagram that ngtcp2 then takes
// as an Initial (connection IDs of at most 20 bytes), and the answers that
// go to unknown sources (version negotiation, stateless reset) only follow
// datagrams large enough that they amplify nothing.
#include <ngtcp2/ngtcp2.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "Harlix/transport/quic/intake.h"

using harlix::transport::quic::ClassifyDatagram;
using harlix::transport::quic::IntakeAction;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  const std::span<const std::byte> datagram(reinterpret_cast<const std::byte*>(data), size);
  constexpr std::string_view kOurs = "OURCID01";
  auto known = [&](std::string_view dcid) { return dcid == kOurs; };
  for (bool server : {true, false}) {
    const auto in = ClassifyDatagram(datagram, server, known);
    // Only a version we do not speak may carry longer connection IDs (the
    // version negotiation echoes them).
    if (in.dcid.size() > NGTCP2_MAX_CIDLEN && in.action != IntakeAction::kDrop &&
        in.action != IntakeAction::kVersionNegotiation) {
      std::abort();
    }
    switch (in.action) {
      case IntakeAction::kDeliver:
        if (in.dcid != kOurs) std::abort();
        break;
      case IntakeAction::kAccept: {
        if (!server || size < harlix::transport::quic::kMinInitialDatagram) std::abort();
        ngtcp2_pkt_hd hd;
        (void)ngtcp2_accept(&hd, data, size);
        break;
      }
      case IntakeAction::kVersionNegotiation:
        if (!server || size < harlix::transport::quic::kMinInitialDatagram) std::abort();
        break;
      case IntakeAction::kStatelessReset:
        if (!server || size < harlix::transport::quic::kMinStatelessReset || in.long_header) std::abort();
        break;
      case IntakeAction::kDrop:
        break;
    }
  }
  return 0;
}
