// The sniffer contracts: a sniffer that reads a host name from a flow's first
// bytes, and one that needs several datagrams of a UDP flow.
// Implementations: the sniffers of the tunnel subsystem.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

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

}  // namespace harlix::constant::sniffer
