// The sniffer contracts: a sniffer that reads a host name from a flow's first
// bytes, one that needs several datagrams of a UDP flow, and the dispatcher
// the tunnel runs them through.
// Implementations: the sniffers of the tunnel subsystem.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "Harlix/common/net/buffered_conn.h"
#include "Harlix/constant/adapters_packet.h"
#include "Harlix/constant/metadata.h"
#include "Harlix/constant/tunnel.h"

namespace harlix::constant::sniffer {

// Puts a sniffed host into the record of a UDP flow.
using ReplaceDomain = std::function<void(Metadata& metadata, const std::string& host)>;

class Sniffer {
 public:
  virtual ~Sniffer() = default;
  virtual std::string Protocol() const = 0;
  // The host name the bytes name, or why none was found.
  virtual Result<std::string> SniffData(std::span<const std::byte> bytes) = 0;
  virtual NetWork SupportNetwork() const = 0;
  virtual bool SupportPort(std::uint16_t port) const = 0;
};

class MultiPacketSniffer {
 public:
  virtual ~MultiPacketSniffer() = default;
  // Wraps a flow's sender so several datagrams can be sniffed before they go on.
  virtual PacketSenderPtr WrapperSender(PacketSenderPtr sender, ReplaceDomain replace) = 0;
};

// Runs the configured sniffers over connections and flows for the tunnel.
class Dispatcher {
 public:
  virtual ~Dispatcher() = default;
  // Whether sniffing is configured on at all.
  virtual bool Enable() const = 0;
  // Sniffs the first bytes of `conn` (peeking, not consuming them); true when
  // `metadata` received a sniffed host.
  virtual Task<bool> TCPSniff(std::shared_ptr<net::BufferedConn> conn, Metadata& metadata) = 0;
  // The sender to use for a new UDP flow whose first datagram is `packet`:
  // `sender` itself or a sniffing wrapper around it.
  virtual PacketSenderPtr UDPSniff(const PacketAdapterPtr& packet, PacketSenderPtr sender) = 0;
};
using DispatcherPtr = std::shared_ptr<Dispatcher>;

}  // namespace harlix::constant::sniffer
