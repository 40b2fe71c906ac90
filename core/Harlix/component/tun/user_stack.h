// The user-space half of the "gvisor" and "mixed" stacks: captured TCP
// and/or UDP terminate in the engine's own TCP/IP stack (lwIP, through
// component/netstack) instead of the kernel. lwIP accepts connections only
// for its own address and port, so every captured packet is rewritten
// towards one listening port of the stack's interface, from a port of the
// translation source that a bounded table (one per protocol) ties to the
// original source and destination; what lwIP sends back is rewritten to the
// original addresses before it enters the device.
#pragma once

#include <functional>
#include <memory>
#include <span>

#include "Harlix/common/errors/error.h"
#include "Harlix/common/netip/addr.h"
#include "Harlix/component/tun/options.h"
#include "Harlix/component/tun/packet.h"

namespace harlix::component::tun {

struct UserStackOptions {
  // The device addresses; the first of each family is the stack's own, the
  // address after it the translation source (as for the kernel side).
  std::vector<netip::Prefix> addresses;
  bool tcp = true;
  bool udp = true;
  // The device's MTU: lwIP offers the segment size that fills it (its own
  // offer is fixed when it is built), so a client's segments are as large
  // as the device takes.
  std::uint32_t mtu = 1500;
  size_t nat_capacity = 16384;
  // Accepted connections go to the handler (closed when it is done).
  std::shared_ptr<Handler> handler;
  // Receives each UDP datagram lwIP took, with its original addresses.
  std::function<void(std::span<const std::byte> payload, netip::AddrPort source, netip::AddrPort destination)> datagram;
  // Writes one packet into the device; called from several threads at once.
  std::function<void(std::span<std::byte> packet)> write;
};

class UserStack {
 public:
  static Result<std::shared_ptr<UserStack>> Start(UserStackOptions options);
  ~UserStack();

  // One captured packet of the protocol the stack serves, parsed as `view`;
  // rewritten in place and handed to lwIP. A `partial` transport checksum
  // (offloaded by the device) is completed first: lwIP checks it.
  void Input(std::span<std::byte> packet, const PacketView& view, bool partial = false);
  // Stops accepting and takes the interface out of lwIP: connections on it
  // end.
  void Close();

  struct State;

 private:
  explicit UserStack(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace harlix::component::tun
