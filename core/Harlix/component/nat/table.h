// The process's table of UDP flows: one entry per flow key with the flow's
// sender and the reply sockets (with their creation locks) that an inbound
// keeps per remote address. Safe for concurrent callers.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "Harlix/common/net/conn.h"
#include "Harlix/common/xsync/map.h"
#include "Harlix/constant/tunnel.h"

namespace harlix::component::nat {

class Table final : public constant::NatTable {
 public:
  // The sender of `key`'s entry and whether it existed before this call. Of
  // callers racing on one key exactly one runs its maker and is answered
  // false; the others wait for that maker and share its sender. The maker
  // runs under the entry's own lock (not the map's), so it may use the table
  // for other keys.
  std::pair<constant::PacketSenderPtr, bool> GetOrCreate(
      const std::string& key, const std::function<constant::PacketSenderPtr()>& maker) override;
  // Removes the entry and lets go of its sender at once; the reply sockets are
  // not closed here (the flow closes them through RangeForLocalConn first).
  void Delete(const std::string& key) override;

  // Keeps `conn` for the remote address `remote` of the flow `local`; false
  // when the flow has no entry (nothing is kept).
  bool AddForLocalConn(const std::string& local, const std::string& remote, net::NetPacketConnPtr conn) override;
  void DeleteForLocalConn(const std::string& local, const std::string& remote) override;
  // The socket kept for (`local`, `remote`), or null.
  net::NetPacketConnPtr GetForLocalConn(const std::string& local, const std::string& remote) override;
  // The creation lock kept for (`local`, `key`) and whether it existed. A flow
  // without an entry gets a fresh lock that is not kept (and false).
  std::pair<constant::LocalConnLock, bool> GetOrCreateLockForLocalConn(const std::string& local,
                                                                       const std::string& key) override;
  void DeleteLockForLocalConn(const std::string& local, const std::string& key) override;
  void RangeForLocalConn(const std::string& local,
                         const std::function<bool(const std::string& key, net::NetPacketConnPtr)>& visit) override;

 private:
  struct Entry {
    std::mutex mu;  // guards the three fields below
    constant::PacketSenderPtr sender;
    bool made = false;
    bool deleted = false;  // removed from the table; callers holding it look again
    common::xsync::Map<std::string, net::NetPacketConnPtr> local_udp_conns;
    common::xsync::Map<std::string, constant::LocalConnLock> local_locks;
  };
  using EntryPtr = std::shared_ptr<Entry>;

  EntryPtr Find(const std::string& key) const;

  common::xsync::Map<std::string, EntryPtr> entries_;
};

// A new, empty table.
std::shared_ptr<Table> New();

}  // namespace harlix::component::nat
