/*
 * Decides which addresses are fake and finds the name behind an address, using up to two pools and
 * a mapping cache. NewEnhancer settles by mode which of these exist, and the other methods skip
 * whatever is null. On a reload, PatchFrom fills a new enhancer from the one it replaces.
 */
#include "Harlix/dns/enhancer.h"

namespace harlix::dns {

using component::fakeip::PoolPtr;

ResolverEnhancerPtr NewEnhancer(bool ipv6, constant::DNSMode mode, PoolPtr pool4, PoolPtr pool6,
                                std::shared_ptr<const component::fakeip::Skipper> skipper, bool useHosts) {
  auto e = ResolverEnhancerPtr(new ResolverEnhancer());
  e->mode_ = mode;
  e->useHosts_ = useHosts;
  // Mode normal leaves here, so the pools passed in are dropped and every lookup finds nothing.
  if (mode == constant::DNSMode::kNormal) return e;
  e->fakeIPPool_ = std::move(pool4);
  if (ipv6) e->fakeIPPool6_ = std::move(pool6);
  e->fakeIPSkipper_ = std::move(skipper);
  e->mapping_ = std::make_shared<MappingCache>(std::vector{common::lru::WithSize(kMappingSize)});
  return e;
}

bool ResolverEnhancer::FakeIPEnabled() const { return mode_ == constant::DNSMode::kFakeIP; }

bool ResolverEnhancer::MappingEnabled() const {
  return mode_ == constant::DNSMode::kFakeIP || mode_ == constant::DNSMode::kMapping;
}

std::pair<std::string, bool> ResolverEnhancer::FindHostByIP(const netip::Addr& ip) const {
  for (const PoolPtr* pool : {&fakeIPPool_, &fakeIPPool6_}) {
    if (!*pool) continue;
    if (auto found = (*pool)->LookBack(ip); found.second) return found;
  }
  // Reached only when both pools miss, so a pool's binding wins over a mapping entry for the same
  // address.
  if (mapping_) {
    if (auto found = mapping_->Get(ip); found.second) return found;
  }
  return {"", false};
}

Error ResolverEnhancer::FlushFakeIP() {
  for (const PoolPtr* pool : {&fakeIPPool_, &fakeIPPool6_}) {
    if (!*pool) continue;
    // An error from the IPv4 pool leaves the IPv6 pool unflushed. The mapping is not touched
    // either way.
    if (Error err = (*pool)->FlushFakeIP()) return err;
  }
  return {};
}

bool ResolverEnhancer::IsFakeBroadcastIP(const netip::Addr& ip) const {
  if (!FakeIPEnabled()) return false;
  for (const PoolPtr* pool : {&fakeIPPool_, &fakeIPPool6_}) {
    if (*pool && (*pool)->Broadcast() == ip) return true;
  }
  return false;
}

bool ResolverEnhancer::IsFakeIP(const netip::Addr& ip) const {
  if (!FakeIPEnabled()) return false;
  for (const PoolPtr* pool : {&fakeIPPool_, &fakeIPPool6_}) {
    const PoolPtr& p = *pool;
    if (p && p->IPNet().Contains(ip) && ip != p->Gateway() && ip != p->Broadcast()) return true;
  }
  return false;
}

void ResolverEnhancer::StoreFakePoolState() {
  for (const PoolPtr* pool : {&fakeIPPool_, &fakeIPPool6_}) {
    if (*pool) (*pool)->StoreState();
  }
}

// Each part is copied only when both enhancers have it, so a change of mode or the loss of IPv6
// drops the old data. The mapping is pushed from the old side, while the pools pull.
void ResolverEnhancer::PatchFrom(const ResolverEnhancer& previous) {
  if (mapping_ && previous.mapping_) previous.mapping_->CloneTo(*mapping_);
  if (fakeIPPool_ && previous.fakeIPPool_) fakeIPPool_->CloneFrom(*previous.fakeIPPool_);
  if (fakeIPPool6_ && previous.fakeIPPool6_) fakeIPPool6_->CloneFrom(*previous.fakeIPPool6_);
}

}  // namespace harlix::dns
