// The network stacks that turn the device's packets into connections and
// datagrams for a Handler. "system" hands TCP to the kernel: each captured
// segment is rewritten towards a local listener on the device's address
// (a bounded translation table recovers the original destination) and the
// listener's segments are rewritten back; UDP is served from the parsed
// packets. "gvisor" terminates TCP and UDP in the engine's own TCP/IP stack
// (user_stack.h); "mixed" keeps the kernel's TCP and takes UDP there. ICMP
// echo is served in user space by all three.
#pragma once

#include <memory>
#include <string>

#include "Harlix/common/errors/error.h"
#include "Harlix/component/tun/device.h"
#include "Harlix/component/tun/options.h"

namespace harlix::component::tun {

struct StackOptions {
  DevicePtr device;
  Options device_options;
  bool endpoint_independent_nat = false;
  Duration udp_timeout = std::chrono::seconds(300);
  std::shared_ptr<Handler> handler;
  std::shared_ptr<InterfaceFinder> interface_finder;
  bool forwarder_bind_interface = false;
  // Bounds of the stack's tables.
  size_t tcp_nat_capacity = 16384;
  size_t icmp_flow_capacity = 1024;
};

class Stack {
 public:
  virtual ~Stack() = default;
  virtual Error Start() = 0;
  // Stops reading the device and closes the local listeners; connections
  // already handed over go on.
  virtual Error Close() = 0;
  // Serves one packet as if it had been read from the device (the reading
  // loop calls it; tests and the fuzz target feed packets through it).
  virtual void HandlePacket(std::span<std::byte> packet) = 0;
};

// "system", "mixed" or "gvisor"; "unknown stack: %s" otherwise.
Result<std::unique_ptr<Stack>> NewStack(const std::string& name, StackOptions options);

}  // namespace harlix::component::tun
