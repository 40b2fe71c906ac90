// The fake-IP pool: hands out one address of a prefix per domain name,
// walking the prefix with a cursor and starting again from its beginning
// when it reaches the end (each reuse drops the name that held the address),
// and remembers which name every address stands for.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "Harlix/common/errors/error.h"
#include "Harlix/common/lru/cache.h"
#include "Harlix/common/netip/addr.h"

namespace harlix::component::fakeip {

// The two-way binding between names and addresses.
class store {
 public:
  virtual ~store() = default;
  // Copies the bindings into `other` when it is of the same kind.
  virtual void CloneTo(store& other) = 0;
  // Removes the address's binding and that of the name it was bound to.
  virtual void DelByIP(const netip::Addr& ip) = 0;
  virtual bool Exist(const netip::Addr& ip) = 0;
  virtual Error FlushFakeIP() = 0;
  virtual std::pair<netip::Addr, bool> GetByHost(const std::string& host) = 0;
  virtual std::pair<std::string, bool> GetByIP(const netip::Addr& ip) = 0;
  virtual void PutByHost(const std::string& host, const netip::Addr& ip) = 0;
  virtual void PutByIP(const netip::Addr& ip, const std::string& host) = 0;
};

struct AddrHash {
  std::size_t operator()(const netip::Addr& a) const;
};

// Both directions in LRU caches of a bounded size, each evicting on its own.
class memoryStore final : public store {
 public:
  explicit memoryStore(int size);
  void CloneTo(store& other) override;
  void DelByIP(const netip::Addr& ip) override;
  bool Exist(const netip::Addr& ip) override;
  Error FlushFakeIP() override;
  std::pair<netip::Addr, bool> GetByHost(const std::string& host) override;
  std::pair<std::string, bool> GetByIP(const netip::Addr& ip) override;
  void PutByHost(const std::string& host, const netip::Addr& ip) override;
  void PutByIP(const netip::Addr& ip, const std::string& host) override;

 private:
  common::lru::LruCache<std::string, netip::Addr> cacheIP_;
  common::lru::LruCache<netip::Addr, std::string, AddrHash> cacheHost_;
};

class Pool {
 public:
  // Lower-cased; the name's address, a new one when it has none.
  netip::Addr Lookup(const std::string& host);
  std::pair<std::string, bool> LookBack(const netip::Addr& ip);
  bool Exist(const netip::Addr& ip);
  const netip::Addr& Gateway() const { return gateway_; }
  // The prefix's last address, never handed out.
  const netip::Addr& Broadcast() const { return last_; }
  const netip::Prefix& IPNet() const { return ipnet_; }
  // Forgets every binding and restarts the cursor.
  Error FlushFakeIP();
  // Saves the cursor beside a cache-file store's bindings; does nothing
  // with a memory store.
  void StoreState();
  // Takes `other`'s bindings (stores of the same kind only).
  void CloneFrom(Pool& other);

 private:
  friend Result<std::shared_ptr<Pool>> New(const netip::Prefix& prefix, int size, std::shared_ptr<store> s);
  Pool() = default;
  // Takes back the cursor a cache-file store kept; a cursor outside the
  // prefix, or bindings without a cursor, empty the pool.
  void RestoreState();

  netip::Addr gateway_, first_, last_, offset_;
  bool cycle_ = false;
  std::mutex mux_;
  netip::Prefix ipnet_;
  std::shared_ptr<store> store_;
};
using PoolPtr = std::shared_ptr<Pool>;

// A pool over `prefix` with a memory store of `size` entries a direction,
// or over `s` when given, its saved cursor restored. "ipnet don't have
// valid ip" when the prefix leaves no address between network + 4 and its
// last address.
Result<PoolPtr> New(const netip::Prefix& prefix, int size, std::shared_ptr<store> s = nullptr);
// With `persist` the bindings live in the process's cache file (bucket
// "fakeip" for an IPv4 prefix, "fakeip6" otherwise), opening it when it is
// not open yet (blocking); else in memory.
Result<PoolPtr> New(const netip::Prefix& prefix, int size, bool persist);

}  // namespace harlix::component::fakeip
