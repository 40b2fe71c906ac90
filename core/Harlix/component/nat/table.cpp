/*
 * Keeps flows in a concurrent map of shared entries, each with its own mutex for creating and
 * deleting the sender. GetOrCreate stores an empty entry first and fills it under that mutex, so a
 * slow maker holds up only callers of the same key. Delete unlinks the entry, then marks it, which
 * sends late lockers back to the map. The per-flow methods go through Find and use the entry's
 * inner maps without its mutex.
 */
#include "Harlix/component/nat/table.h"

#include "Harlix/common/runtime/sync.h"

namespace harlix::component::nat {

std::pair<constant::PacketSenderPtr, bool> Table::GetOrCreate(const std::string& key,
                                                              const std::function<constant::PacketSenderPtr()>& maker) {
  for (;;) {
    auto [entry, loaded] = entries_.LoadOrStoreFn(key, [] { return std::make_shared<Entry>(); });
    std::lock_guard lk(entry->mu);
    // Deleted between the lookup and the lock: the table no longer holds it.
    if (entry->deleted) continue;
    // Tests the flag, not the pointer, so a null sender from the maker is kept too.
    if (entry->made) return {entry->sender, true};
    // The maker must not call GetOrCreate or Delete for this same key: both lock the non-recursive
    // mutex held here. If it throws, `made` stays false and the next caller runs its own maker.
    entry->sender = maker();
    entry->made = true;
    return {entry->sender, false};
  }
}

void Table::Delete(const std::string& key) {
  auto [entry, found] = entries_.LoadAndDelete(key);
  if (!found) return;
  // Declared outside the locked block so that a sender destroyed here is destroyed after the mutex
  // is released.
  constant::PacketSenderPtr sender;
  {
    std::lock_guard lk(entry->mu);
    entry->deleted = true;
    sender = std::move(entry->sender);
  }
  // The map frees its own copy of the entry later on the reclaimer thread;
  // the sender is released here, by this caller.
}

Table::EntryPtr Table::Find(const std::string& key) const {
  auto [entry, found] = entries_.Load(key);
  return found ? entry : nullptr;
}

bool Table::AddForLocalConn(const std::string& local, const std::string& remote, net::NetPacketConnPtr conn) {
  EntryPtr entry = Find(local);
  if (!entry) return false;
  entry->local_udp_conns.Store(remote, std::move(conn));
  return true;
}

void Table::DeleteForLocalConn(const std::string& local, const std::string& remote) {
  if (EntryPtr entry = Find(local)) entry->local_udp_conns.Delete(remote);
}

net::NetPacketConnPtr Table::GetForLocalConn(const std::string& local, const std::string& remote) {
  EntryPtr entry = Find(local);
  if (!entry) return nullptr;
  return entry->local_udp_conns.Load(remote).first;
}

std::pair<constant::LocalConnLock, bool> Table::GetOrCreateLockForLocalConn(const std::string& local,
                                                                            const std::string& key) {
  auto make = [] { return constant::LocalConnLock{std::make_shared<std::mutex>(), std::make_shared<CondVar>()}; };
  EntryPtr entry = Find(local);
  if (!entry) return {make(), false};
  return entry->local_locks.LoadOrStoreFn(key, make);
}

void Table::DeleteLockForLocalConn(const std::string& local, const std::string& key) {
  // Callers already holding the pair keep its mutex and CondVar alive through their shared
  // pointers.
  if (EntryPtr entry = Find(local)) entry->local_locks.Delete(key);
}

void Table::RangeForLocalConn(const std::string& local,
                              const std::function<bool(const std::string& key, net::NetPacketConnPtr)>& visit) {
  EntryPtr entry = Find(local);
  if (!entry) return;
  // The local `entry` keeps the map being walked alive even if the flow is deleted meanwhile.
  entry->local_udp_conns.Range(
      [&](const std::string& key, const net::NetPacketConnPtr& conn) { return visit(key, conn); });
}

std::shared_ptr<Table> New() { return std::make_shared<Table>(); }

}  // namespace harlix::component::nat
