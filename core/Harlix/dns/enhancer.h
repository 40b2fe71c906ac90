// The engine's host mapper: the DNS mode, the fake-IP pools with their
// filter, and the mapping from real addresses to the names they were
// resolved for. The tunnel turns a destination address back into a name
// through it; the DNS server's handler chain fills it.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "Harlix/common/lru/cache.h"
#include "Harlix/component/fakeip/pool.h"
#include "Harlix/component/fakeip/skipper.h"
#include "Harlix/component/resolver/contracts.h"
#include "Harlix/constant/dns.h"

namespace harlix::dns {

// Address (IPv4-mapped in IPv4 form) → name without its trailing dot.
using MappingCache = common::lru::LruCache<netip::Addr, std::string>;
inline constexpr int kMappingSize = 4096;

// Its fields are fixed once made; the pools and the mapping lock
// themselves, so every operation may run from any task.
class ResolverEnhancer final : public component::resolver::Enhancer {
 public:
  // True in mode fake-ip.
  bool FakeIPEnabled() const override;
  // The IPv4 pool, then the IPv6 pool, then the mapping; whatever the mode.
  std::pair<std::string, bool> FindHostByIP(const netip::Addr& ip) const override;
  // Both pools; the first failure ends the flush.
  Error FlushFakeIP() override;
  // Mode fake-ip and the last address of either pool.
  bool IsFakeBroadcastIP(const netip::Addr& ip) const override;
  // Mode fake-ip and inside either pool's prefix, except its gateway and its
  // last address.
  bool IsFakeIP(const netip::Addr& ip) const override;
  // Mode fake-ip or redir-host.
  bool MappingEnabled() const override;
  void StoreFakePoolState() override;

  // Takes over the previous enhancer's mapping and pool bindings (not the
  // pools' cursors). Only while nobody else holds this enhancer.
  void PatchFrom(const ResolverEnhancer& previous);

  constant::DNSMode mode() const { return mode_; }
  const component::fakeip::PoolPtr& fakeIPPool() const { return fakeIPPool_; }
  const component::fakeip::PoolPtr& fakeIPPool6() const { return fakeIPPool6_; }
  const std::shared_ptr<const component::fakeip::Skipper>& fakeIPSkipper() const { return fakeIPSkipper_; }
  // Null in mode normal.
  const std::shared_ptr<MappingCache>& mapping() const { return mapping_; }
  bool useHosts() const { return useHosts_; }

 private:
  friend std::shared_ptr<ResolverEnhancer> NewEnhancer(bool, constant::DNSMode, component::fakeip::PoolPtr,
                                                       component::fakeip::PoolPtr,
                                                       std::shared_ptr<const component::fakeip::Skipper>, bool);
  ResolverEnhancer() = default;

  constant::DNSMode mode_;
  component::fakeip::PoolPtr fakeIPPool_;
  component::fakeip::PoolPtr fakeIPPool6_;
  std::shared_ptr<const component::fakeip::Skipper> fakeIPSkipper_;
  std::shared_ptr<MappingCache> mapping_;
  bool useHosts_ = false;
};
using ResolverEnhancerPtr = std::shared_ptr<ResolverEnhancer>;

// In mode normal an enhancer without pools, filter or mapping; otherwise
// with the pools (the IPv6 one only when `ipv6`), the filter and a mapping
// of kMappingSize entries.
ResolverEnhancerPtr NewEnhancer(bool ipv6, constant::DNSMode mode, component::fakeip::PoolPtr pool4,
                                component::fakeip::PoolPtr pool6,
                                std::shared_ptr<const component::fakeip::Skipper> skipper, bool useHosts);

}  // namespace harlix::dns
