// The wrappers that stamp every outbound stream and packet connection with
// the chain of proxy names it passed through.
#pragma once

#include <memory>

#include "Harlix/adapter/outbound/base.h"

namespace harlix::adapter::outbound {

// Offered by both wrappers: keep `ref` alive as long as the connection lives.
class RefHolder {
 public:
  virtual ~RefHolder() = default;
  virtual void AddRef(std::shared_ptr<const void> ref) = 0;
};

// The stream wrapper of `c` made by `adapter`: chain [adapter name]; a
// connection that is not a system socket gets read-deadline emulation.
constant::ConnPtr NewConn(net::NetConnPtr c, const constant::ProxyAdapter& adapter);

// The packet wrapper of `pc` made by `adapter`: chain [adapter name], a
// local address of its own (network = adapter name, text = a fresh UUID),
// ResolveUDP going to the adapter's.
constant::PacketConnPtr NewPacketConn(net::NetPacketConnPtr pc, std::shared_ptr<ProxyAdapter> adapter);

}  // namespace harlix::adapter::outbound
