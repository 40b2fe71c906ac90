// The first look at a datagram that reached a QUIC endpoint's socket, before
// any connection sees it: its version and connection IDs, and what the
// endpoint does with it (hand it to a connection, start one, answer with a
// version negotiation or a stateless reset, or drop it).
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace harlix::transport::quic {

// The length of every connection ID this endpoint issues; short-header
// packets carry no length, so the endpoint reads this many bytes.
inline constexpr size_t kCidLength = 8;
// A client's first datagram is at least this long (padded Initial).
inline constexpr size_t kMinInitialDatagram = 1200;
// A stateless reset is shorter than the packet it answers and at least
// this long, so that it cannot be told from a short-header packet.
inline constexpr size_t kMinStatelessReset = 41;

enum class IntakeAction {
  kDrop,                // malformed, or nothing to do with it
  kDeliver,             // to the connection owning `dcid`
  kAccept,              // a client's Initial: start a server connection
  kVersionNegotiation,  // a version we do not speak: list ours
  kStatelessReset,      // a short-header packet for a connection we do not know
};

struct Intake {
  IntakeAction action = IntakeAction::kDrop;
  bool long_header = false;
  std::uint32_t version = 0;
  std::string dcid;  // the destination connection ID (the demultiplexing key)
  std::string scid;  // long headers only
};

// Decides what to do with `datagram`. `known` says whether a connection of
// the endpoint owns a destination connection ID; `server` whether the
// endpoint accepts new connections.
Intake ClassifyDatagram(std::span<const std::byte> datagram, bool server,
                        const std::function<bool(std::string_view dcid)>& known);

}  // namespace harlix::transport::quic
