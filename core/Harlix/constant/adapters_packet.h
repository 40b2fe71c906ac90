// Inbound datagrams as the tunnel receives them: the packet a listener hands
// over, and the packet joined with its connection record and NAT key.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>

#include "Harlix/common/errors/error.h"
#include "Harlix/common/net/conn.h"
#include "Harlix/common/runtime/task.h"
#include "Harlix/constant/metadata.h"

namespace harlix::constant {

// Sends replies of a UDP flow back to its client.
class PacketWriteBack {
 public:
  virtual ~PacketWriteBack() = default;
  // Sends `b` to the client with `addr` as the reply's source address;
  // returns the number of bytes sent.
  virtual Task<Result<size_t>> WriteBack(std::span<const std::byte> b, const net::SocketAddr& addr) = 0;
};

// One inbound datagram. It belongs to whoever it was handed to, who calls
// Drop exactly once when done with the payload.
class UDPPacket : public PacketWriteBack {
 public:
  // The payload; invalid after Drop.
  virtual std::span<const std::byte> Data() const = 0;
  // Releases the payload's buffer.
  virtual void Drop() = 0;
  // The address the datagram was sent to, as the listener sees it.
  virtual net::SocketAddr LocalAddr() const = 0;
};
using UDPPacketPtr = std::shared_ptr<UDPPacket>;

// Offered by datagrams of a listener that sets the terms of its own flows:
// which datagrams share a flow (its key in the NAT table) and how long the
// flow lives without traffic either way.
class UDPPacketFlow {
 public:
  virtual ~UDPPacketFlow() = default;
  virtual std::string FlowKey() const = 0;
  // Zero: the engine's UDP timeout.
  virtual Duration FlowIdleTimeout() const = 0;
};

// A datagram with its record and the key of its flow in the NAT table.
class PacketAdapter : public UDPPacket {
 public:
  virtual std::string Key() const = 0;
  virtual MetadataPtr Metadata() const = 0;
  // The idle time after which the datagram's flow ends; zero: the engine's
  // UDP timeout.
  virtual Duration IdleTimeout() const { return Duration::zero(); }
};
using PacketAdapterPtr = std::shared_ptr<PacketAdapter>;

// Joins `packet` with `metadata`; the key and idle time are the packet's
// own when it offers UDPPacketFlow, else the key is the text of the
// packet's local address.
PacketAdapterPtr NewPacketAdapter(UDPPacketPtr packet, MetadataPtr metadata);

}  // namespace harlix::constant
