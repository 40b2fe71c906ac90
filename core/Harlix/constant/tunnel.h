// The inbound and tunnel contracts: the Tunnel every listener hands its
// connections and datagrams to, the UDP flow machinery behind it (packet
// sender, NAT table, write-back), listeners and their configurations, and
// the connection context. Implementations: the tunnel (subsystem 3), the
// listeners (inbound subsystem), the context package.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Harlix/common/net/conn.h"
#include "Harlix/common/runtime/sync.h"
#include "Harlix/common/utils/uuid.h"
#include "Harlix/constant/adapters.h"
#include "Harlix/constant/adapters_packet.h"
#include "Harlix/constant/metadata.h"

namespace harlix::constant {

class NatTable;

// Where replies of a flow go; can be redirected to a newer write-back.
class WriteBackProxy : public PacketWriteBack {
 public:
  // Later replies go to `wb`.
  virtual void UpdateWriteBack(std::shared_ptr<PacketWriteBack> wb) = 0;
};
using WriteBackProxyPtr = std::shared_ptr<WriteBackProxy>;

// Offered by packets that know the listener they arrived on.
class UDPPacketInAddr {
 public:
  virtual ~UDPPacketInAddr() = default;
  virtual net::SocketAddr InAddr() const = 0;
};

// The sender of one UDP flow towards the outbound.
class PacketSender {
 public:
  virtual ~PacketSender() = default;
  // Remembers that replies from `rewritten`'s destination must carry the
  // destination the client used (`client`) as their source.
  virtual void AddMapping(const MetadataPtr& client, const MetadataPtr& rewritten) = 0;
  virtual void Close() = 0;
  // Sniffs the flow's first datagrams for a host name.
  virtual Task<Error> DoSniff(const MetadataPtr& metadata) = 0;
  // Runs the flow over `pc` until it ends, writing replies through `wb`.
  virtual Task<void> Process(PacketConnPtr pc, WriteBackProxyPtr wb) = 0;
  // Maps a reply's source back to the address the client used.
  virtual net::SocketAddr RestoreReadFrom(const net::SocketAddr& addr) const = 0;
  // Queues one client datagram for the outbound; the sender drops it when done.
  virtual void Send(PacketAdapterPtr packet) = 0;
};
using PacketSenderPtr = std::shared_ptr<PacketSender>;

// The creation lock of one flow's local sockets.
struct LocalConnLock {
  std::shared_ptr<std::mutex> mu;
  std::shared_ptr<CondVar> cond;
};

// The table of UDP flows, keyed by the packet adapter's key. Safe for
// concurrent callers.
class NatTable {
 public:
  virtual ~NatTable() = default;
  virtual bool AddForLocalConn(const std::string& local, const std::string& remote, net::NetPacketConnPtr conn) = 0;
  virtual void Delete(const std::string& key) = 0;
  virtual void DeleteForLocalConn(const std::string& local, const std::string& remote) = 0;
  virtual void DeleteLockForLocalConn(const std::string& local, const std::string& key) = 0;
  virtual net::NetPacketConnPtr GetForLocalConn(const std::string& local, const std::string& remote) = 0;
  // The sender for `key` and whether it already existed; `maker` runs only
  // when the key is new.
  virtual std::pair<PacketSenderPtr, bool> GetOrCreate(const std::string& key,
                                                       const std::function<PacketSenderPtr()>& maker) = 0;
  // The creation lock for (`local`, `key`) and whether it already existed.
  virtual std::pair<LocalConnLock, bool> GetOrCreateLockForLocalConn(const std::string& local,
                                                                     const std::string& key) = 0;
  // Visits the sockets kept for `local` until `visit` returns false.
  virtual void RangeForLocalConn(const std::string& local,
                                 const std::function<bool(const std::string& key, net::NetPacketConnPtr)>& visit) = 0;
};

// The hand-off point of every inbound.
class Tunnel {
 public:
  virtual ~Tunnel() = default;
  // Takes over an accepted connection and handles it to the end in the
  // calling task (match, dial, relay); the connection is closed when the
  // call completes, so callers run it in a task per connection.
  virtual Task<void> HandleTCPConn(net::NetConnPtr conn, MetadataPtr metadata) = 0;
  // Takes over one datagram and returns at once; the tunnel calls Drop when
  // done with the payload, or at once when its queue is full.
  virtual void HandleUDPPacket(UDPPacketPtr packet, MetadataPtr metadata) = 0;
  virtual constant::NatTable& NatTable() = 0;
};

class InboundConfig {
 public:
  virtual ~InboundConfig() = default;
  // Same settings, so a running listener can be kept.
  virtual bool Equal(const InboundConfig& other) const = 0;
  virtual const std::string& Name() const = 0;
};

// One configured listener.
class InboundListener {
 public:
  virtual ~InboundListener() = default;
  // The address it really listens on.
  virtual std::string Address() const = 0;
  virtual Error Close() = 0;
  virtual const InboundConfig& Config() const = 0;
  // Starts serving into `tunnel`.
  virtual Error Listen(std::shared_ptr<Tunnel> tunnel) = 0;
  virtual const std::string& Name() const = 0;
  // The configured address; one host:port per port joined by "," for
  // listeners with several ports.
  virtual std::string RawAddress() const = 0;
};

class MultiAddrListener {
 public:
  virtual ~MultiAddrListener() = default;
  virtual std::vector<net::SocketAddr> AddrList() const = 0;
  virtual Error Close() = 0;
  virtual std::string Config() const = 0;
};

// The context of one accepted stream connection (made by the tunnel).
class ConnContext {
 public:
  virtual ~ConnContext() = default;
  // The accepted connection, buffered so sniffers can peek.
  virtual net::NetConnPtr Conn() const = 0;
  virtual common::utils::UUID ID() const = 0;
  virtual MetadataPtr Metadata() const = 0;
};

}  // namespace harlix::constant
