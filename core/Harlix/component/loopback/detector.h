// Refuses a direct dial whose source is the local end of one of the engine's
// own direct connections that leads to where the dial came in, so traffic
// that loops back into the engine is not dialled again forever.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>

#include "Harlix/common/net/conn.h"
#include "Harlix/common/xsync/map.h"
#include "Harlix/constant/metadata.h"

namespace harlix::component::loopback {

// "reject loopback connection"; every refusal wraps it.
const Error& ErrRejectLoopback();

class Detector {
 public:
  // A new detector, or null while DISABLE_LOOPBACK_DETECTOR is set.
  static std::shared_ptr<Detector> NewDetector();

  // Records the connection's two ends until it is closed.
  net::NetConnPtr NewConn(net::NetConnPtr conn);
  // Records the socket's local port until it is closed.
  net::NetPacketConnPtr NewPacketConn(net::NetPacketConnPtr pc);
  // The refusal when the record's source is the local end of a recorded
  // connection whose remote end is where the record came in (its inbound
  // address, or its destination for inbounds that take over the original
  // destination). Records without an inbound address are judged by their
  // source alone. The kernel gives one local port to several connections
  // with different remote ends, so the source alone would refuse clients
  // that merely share a port number with one of the engine's connections.
  Error CheckConn(const constant::Metadata& metadata) const;
  // The refusal when the source is a local address and its port a recorded
  // UDP port; an error of the interface cache comes back as it is.
  Error CheckPacketConn(const constant::Metadata& metadata) const;

 private:
  // Every direct connection is recorded, released and looked up on its own
  // worker; the records are spread over shards by local port so that the
  // workers rarely meet at one lock.
  struct alignas(64) Shard {
    std::mutex mu;                                          // guards conns
    std::multimap<netip::AddrPort, netip::AddrPort> conns;  // local end -> remote end
  };
  static constexpr std::size_t kShards = 16;
  struct State {
    std::array<Shard, kShards> shards;
    common::xsync::Map<std::uint16_t, bool> packetConnMap;
    Shard& For(std::uint16_t local_port) { return shards[local_port % kShards]; }
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace harlix::component::loopback
