// What the engine hands the TUN device library: the device options, the
// handler contract through which a stack delivers what it captures, the
// direct routes of forwarded ICMP echoes, and the interface finder the
// library uses to look interfaces up.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "Harlix/common/errors/error.h"
#include "Harlix/common/net/conn.h"
#include "Harlix/common/netip/addr.h"
#include "Harlix/common/runtime/task.h"
#include "Harlix/component/iface/iface.h"

namespace harlix::component::tun {

// A closed range of user ids or ports.
struct Range {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  friend bool operator==(const Range&, const Range&) = default;
};

class DefaultInterfaceMonitor;

// The options of one device.
struct Options {
  std::string name;
  std::vector<netip::Prefix> inet4_address;
  std::vector<netip::Prefix> inet6_address;
  std::uint32_t mtu = 9000;
  bool gso = false;
  bool auto_route = false;
  int iproute2_table_index = 2022;
  int iproute2_rule_index = 9000;
  std::uint32_t auto_redirect_input_mark = 8227;
  std::uint32_t auto_redirect_output_mark = 8228;
  std::vector<netip::Addr> inet4_loopback_address;
  std::vector<netip::Addr> inet6_loopback_address;
  bool strict_route = false;
  std::vector<netip::Prefix> inet4_route_address;
  std::vector<netip::Prefix> inet6_route_address;
  std::vector<netip::Prefix> inet4_route_exclude_address;
  std::vector<netip::Prefix> inet6_route_exclude_address;
  std::vector<std::string> include_interface;
  std::vector<std::string> exclude_interface;
  std::vector<Range> include_uid;
  std::vector<Range> exclude_uid;
  std::vector<Range> exclude_src_port;
  std::vector<Range> exclude_dst_port;
  std::vector<std::int64_t> include_android_user;
  std::vector<std::string> include_package;
  std::vector<std::string> exclude_package;
  std::shared_ptr<DefaultInterfaceMonitor> interface_monitor;
  int file_descriptor = 0;
  bool recvmsgx = false;
  bool sendmsgx = false;
};

// A forwarded ICMP echo flow: echo requests written to it go to the real
// destination, and replies come back through the callback given when it
// was opened.
class DirectRoute {
 public:
  virtual ~DirectRoute() = default;
  // Sends one echo request (the ICMP message, from its type on).
  virtual Error WritePacket(std::span<const std::byte> message) = 0;
  virtual void Close() = 0;
};
using DirectRoutePtr = std::shared_ptr<DirectRoute>;
// Receives one reply message (from its type on) of a direct route.
using EchoReplySink = std::function<void(std::span<const std::byte> message)>;

// Where a stack writes packets back to a UDP client: `source` is the
// reply's source address; the destination is the flow's client. It also
// names the flow the datagram belongs to, as the stack's NAT keeps flows.
class PacketWriter {
 public:
  virtual ~PacketWriter() = default;
  // A reply the flow does not take (from an address other than the flow's
  // destination, when the NAT is endpoint-dependent) is dropped, which is
  // not an error.
  virtual Error WritePacket(std::span<const std::byte> payload, const netip::AddrPort& source) = 0;
  // The datagrams of one flow share a key: the client's address, and the
  // destination too unless the NAT is endpoint-independent. Empty: the
  // client's address alone.
  virtual std::string FlowKey() const { return {}; }
  // How long the flow lives without a datagram either way; zero: the
  // engine's UDP timeout.
  virtual Duration IdleTimeout() const { return Duration::zero(); }
};
using PacketWriterPtr = std::shared_ptr<PacketWriter>;

// What a stack delivers to. Called from the stack's own tasks and threads;
// implementations are safe for concurrent calls.
class Handler {
 public:
  virtual ~Handler() = default;
  // One TCP connection from `source` to `destination`; completes when it is
  // done with it (the stack closes it afterwards).
  virtual Task<Error> NewConnection(net::NetConnPtr conn, netip::AddrPort source, netip::AddrPort destination) = 0;
  // One UDP datagram; its payload is valid only during the call. Replies go
  // through `writer`. Returns at once.
  virtual void NewPacket(std::span<const std::byte> payload, netip::AddrPort source, netip::AddrPort destination,
                         PacketWriterPtr writer) = 0;
  // Decides how a new flow of `network` ("icmp") is served: a direct route
  // that forwards it, or none (the stack answers itself); an error drops it.
  virtual Result<DirectRoutePtr> PrepareConnection(const std::string& network, netip::AddrPort source,
                                                   netip::AddrPort destination, EchoReplySink replies,
                                                   Duration timeout) = 0;
  virtual void NewError(const Error& err) = 0;
};

// How the library looks network interfaces up.
class InterfaceFinder {
 public:
  virtual ~InterfaceFinder() = default;
  virtual Error Update() = 0;
  virtual Result<iface::InterfacePtr> ByName(const std::string& name) = 0;
  virtual Result<iface::InterfacePtr> ByIndex(int index) = 0;
  virtual Result<iface::InterfacePtr> ByAddr(const netip::Addr& addr) = 0;
};

}  // namespace harlix::component::tun
