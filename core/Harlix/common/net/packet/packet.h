// Packet connections with WaitReadFrom: one datagram read into a pooled
// 16,384-byte buffer that the caller owns and gives back with the release
// function, so relaying UDP allocates nothing per datagram. Also decorators
// that keep a shared object alive, that serialise writes, and that present a
// packet connection as a stream bound to one destination.
#pragma once

#include <functional>
#include <memory>
#include <span>

#include "Harlix/common/net/decorator.h"

namespace harlix::net::packet {

// The size of the buffer one datagram is read into.
inline constexpr size_t kUDPBufferSize = 16384;

// One datagram from WaitReadFrom. When `data` is not empty the caller owns
// its buffer and calls `put` exactly once when done with it (after that
// `data` must not be used); when empty, `put` is null. `data` and `err` may
// come together; the buffer is still the caller's to give back.
struct WaitReadResult {
  std::span<std::byte> data;
  std::move_only_function<void()> put;
  SocketAddr addr;
  Error err;
};

// The enhanced packet connection contract: a packet connection with WaitReadFrom.
class EnhancePacketConn : public NetPacketConn {
 public:
  // Waits for one datagram; completes like ReadFrom (deadlines, Close).
  // One pending read (of any kind) at a time.
  virtual Task<WaitReadResult> WaitReadFrom() = 0;
};
using EnhancePacketConnPtr = std::shared_ptr<EnhancePacketConn>;

// `pc` in enhanced form: a raw reader for the engine's UDP socket, `pc`
// itself when it already has WaitReadFrom, else a reader through ReadFrom.
EnhancePacketConnPtr NewEnhancePacketConn(NetPacketConnPtr pc);

// Holds `ref` for as long as the connection lives.
EnhancePacketConnPtr NewRefPacketConn(NetPacketConnPtr pc, std::shared_ptr<const void> ref);

// Serialises WriteTo so writes from several tasks never interleave on a
// stream-carried flow; reads are not guarded. Copiers never write beneath it.
EnhancePacketConnPtr NewThreadSafePacketConn(NetPacketConnPtr pc);

// Presents `pc` as a stream connection bound to `raddr`: Read is one
// datagram from any sender, Write one datagram to `raddr`.
NetConnPtr NewBindPacketConn(NetPacketConnPtr pc, SocketAddr raddr);

}  // namespace harlix::net::packet

struct sockaddr_storage;
namespace harlix::net::packet {
// The sender of a received datagram: IPv4 or IPv6 (with the zone index in
// decimal when it is not 0) as a "udp" address; empty for other families.
SocketAddr SenderAddr(const sockaddr_storage& from);
}  // namespace harlix::net::packet
