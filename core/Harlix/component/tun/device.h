// The TUN device: opened with its options, it carries raw IP packets (one
// per read or write, no packet-information header). The Linux device uses
// /dev/net/tun with addresses, MTU, routes and policy rules set through
// netlink; the macOS form (utun, configured with ifconfig and route) sits
// behind the same contract with its commands run by an injected runner.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "Harlix/common/errors/error.h"
#include "Harlix/component/tun/options.h"

namespace harlix::component::tun {

class Device {
 public:
  virtual ~Device() = default;
  virtual const std::string& Name() const = 0;
  virtual int Index() const = 0;
  // Waits for one packet; errors::Closed() once Close was called.
  virtual Result<size_t> Read(std::span<std::byte> packet) = 0;
  // A device with several queues spreads its flows over them; each queue
  // is read by a reader of its own (queue 0 is what Read reads).
  virtual int Queues() const { return 1; }
  virtual Result<size_t> ReadQueue(int queue, std::span<std::byte> packet) {
    return queue == 0 ? Read(packet) : Fail(Error::New("no such queue"));
  }
  // Writes one packet; safe from several threads at once.
  virtual Error Write(std::span<const std::byte> packet) = 0;
  // Writes one packet through `queue`. The kernel sends later packets of
  // the same flow (either direction) out through the queue that last
  // wrote one, so this steers which reader sees the flow.
  virtual Error WriteQueue(int queue, std::span<const std::byte> packet) {
    return queue == 0 ? Write(packet) : Error::New("no such queue");
  }
  // Ends pending reads, removes the routes and rules it installed and
  // releases the device.
  virtual Error Close() = 0;
  // The MTU in use.
  virtual std::uint32_t MTU() const = 0;
  // With segmentation offload every packet read or written carries this
  // many bytes of offload header (struct virtio_net_hdr) in front; 0 without.
  virtual size_t HeaderSize() const { return 0; }
};
using DevicePtr = std::shared_ptr<Device>;

// Opens the Linux device `options` describe (or adopts its descriptor),
// installs its addresses and, with auto-route, its routes and rules (first
// removing any left behind by an earlier run that did not close). Where the
// kernel offers segmentation offload, a device this library creates
// exchanges TCP segments of up to 64 KiB with partial checksums (offload
// header in front) instead of one packet per MTU; with `gso` a kernel
// without it is an error, without `gso` the device goes without.
Result<DevicePtr> Open(const Options& options);

// The priorities of the policy rules a device with `options` installs: the
// rule index and the two after it.
inline constexpr int kRulePriorities = 3;

// Runs an external program and returns its standard output.
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  virtual Result<std::string> Run(const std::string& program, const std::vector<std::string>& args) = 0;
};
// Runs programs for real (fork and exec, output captured).
std::shared_ptr<CommandRunner> SystemCommandRunner();

// The macOS device over an open utun control socket `fd` (packets carry a
// four-byte address-family header there): Start configures addresses and
// MTU with ifconfig and, with auto-route, routes with route(8); Close
// deletes those routes again.
Result<DevicePtr> OpenDarwin(const Options& options, int fd, std::shared_ptr<CommandRunner> runner);

}  // namespace harlix::component::tun
