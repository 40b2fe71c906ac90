// The fake-IP bindings kept in the engine's cache file, so they survive a
// restart; the pool's cursor is kept beside them under two reserved names.
#pragma once

#include "Harlix/component/fakeip/pool.h"
#include "Harlix/component/profile/cachefile/fakeip.h"

namespace harlix::component::fakeip {

inline constexpr const char* kOffsetKey = "key-offset-fake-ip";
inline constexpr const char* kCycleKey = "key-cycle-fake-ip";

class cachefileStore final : public store {
 public:
  explicit cachefileStore(profile::cachefile::FakeIpStore cache) : cache_(std::move(cache)) {}
  // The bindings stay in the file: nothing to copy.
  void CloneTo(store&) override {}
  void DelByIP(const netip::Addr& ip) override { cache_.DelByIP(ip); }
  bool Exist(const netip::Addr& ip) override { return cache_.GetByIP(ip).second; }
  Error FlushFakeIP() override { return cache_.FlushFakeIP(); }
  std::pair<netip::Addr, bool> GetByHost(const std::string& host) override { return cache_.GetByHost(host); }
  std::pair<std::string, bool> GetByIP(const netip::Addr& ip) override { return cache_.GetByIP(ip); }
  void PutByHost(const std::string& host, const netip::Addr& ip) override { cache_.PutByHost(host, ip); }
  void PutByIP(const netip::Addr& ip, const std::string& host) override { cache_.PutByIP(ip, host); }

 private:
  profile::cachefile::FakeIpStore cache_;
};

}  // namespace harlix::component::fakeip
