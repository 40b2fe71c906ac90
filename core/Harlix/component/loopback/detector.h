// Refuses a direct dial whose source is the local end of one of the engine's
// own direct connections, so traffic that loops back into the engine is not
// dialled again forever.
#pragma once

#include <cstdint>
#include <memory>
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

  // Records the connection's local end until it is closed.
  net::NetConnPtr NewConn(net::NetConnPtr conn);
  // Records the socket's local port until it is closed.
  net::NetPacketConnPtr NewPacketConn(net::NetPacketConnPtr pc);
  // The refusal when the record's source is a recorded local end.
  Error CheckConn(const constant::Metadata& metadata) const;
  // The refusal when the source is a local address and its port a recorded
  // UDP port; an error of the interface cache comes back as it is.
  Error CheckPacketConn(const constant::Metadata& metadata) const;

 private:
  struct State {
    common::xsync::Map<netip::AddrPort, bool> connMap;
    common::xsync::Map<std::uint16_t, bool> packetConnMap;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace harlix::component::loopback
