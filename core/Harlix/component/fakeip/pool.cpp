/*
 * Hands out fake addresses from a prefix and keeps names and addresses bound in both directions.
 * New checks the prefix, sets the range and the cursor, picks a memory or cache-file store and
 * lets the pool restore its saved state. Lookup then returns a name's existing address or moves
 * the cursor to the next one, displacing whoever held it. The cursor, the wrap flag and the store
 * change together under the pool's mutex. StoreState must run before a restart for a cache-file
 * pool to keep its bindings.
 */
#include "Harlix/component/fakeip/pool.h"

#include <algorithm>
#include <cctype>
#include <string_view>

#include "Harlix/component/fakeip/cachefile.h"
#include "Harlix/component/profile/cachefile/cachefile.h"

namespace harlix::component::fakeip {

namespace {

// The prefix's last address: every host bit set.
netip::Addr LastOf(const netip::Prefix& p) {
  const netip::Addr network = p.Masked().addr();
  auto set_host_bits = [&](auto bytes) {
    for (int bit = p.bits(); bit < network.BitLen(); ++bit)
      bytes[bit / 8] |= static_cast<std::uint8_t>(0x80 >> (bit % 8));
    return bytes;
  };
  if (network.Is4()) return netip::Addr::From4(set_host_bits(network.As4()));
  return netip::Addr::From16(set_host_bits(network.As16()));
}

// Steps `n` addresses on; the invalid address past the family's end.
netip::Addr Step(netip::Addr a, int n) {
  for (int i = 0; i < n && a.IsValid(); ++i) a = a.Next();
  return a;
}

std::string Lower(std::string s) {
  // Taking unsigned char matters: std::tolower is undefined for negative values, which bytes above
  // 0x7f would be where char is signed.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

// Hashes the raw address bytes, 4 for IPv4 and 16 for IPv6.
std::size_t AddrHash::operator()(const netip::Addr& a) const {
  return std::hash<std::string_view>{}(
      std::string_view(reinterpret_cast<const char*>(a.data()), static_cast<size_t>(a.BitLen() / 8)));
}

memoryStore::memoryStore(int size)
    : cacheIP_({common::lru::WithSize(size)}), cacheHost_({common::lru::WithSize(size)}) {}

std::pair<netip::Addr, bool> memoryStore::GetByHost(const std::string& host) {
  auto [ip, found] = cacheIP_.Get(host);
  if (found) cacheHost_.Get(ip);  // the address stays recently used too
  return {ip, found};
}

std::pair<std::string, bool> memoryStore::GetByIP(const netip::Addr& ip) {
  auto [host, found] = cacheHost_.Get(ip);
  if (found) cacheIP_.Get(host);
  return {host, found};
}

// Each Put writes one direction only, so a full binding needs both calls.
void memoryStore::PutByHost(const std::string& host, const netip::Addr& ip) { cacheIP_.Set(host, ip); }
void memoryStore::PutByIP(const netip::Addr& ip, const std::string& host) { cacheHost_.Set(ip, host); }

void memoryStore::DelByIP(const netip::Addr& ip) {
  // The name has to be read before the address entry goes, as that entry is the only way to it. If
  // the entry was already evicted, the name's side is left alone.
  if (auto [host, found] = cacheHost_.Get(ip); found) cacheIP_.Delete(host);
  cacheHost_.Delete(ip);
}

bool memoryStore::Exist(const netip::Addr& ip) { return cacheHost_.Exist(ip); }

Error memoryStore::FlushFakeIP() {
  cacheIP_.Clear();
  cacheHost_.Clear();
  return {};
}

void memoryStore::CloneTo(store& other) {
  auto* m = dynamic_cast<memoryStore*>(&other);
  if (!m) return;
  cacheIP_.CloneTo(m->cacheIP_);
  cacheHost_.CloneTo(m->cacheHost_);
}

Result<PoolPtr> New(const netip::Prefix& prefix, int size, std::shared_ptr<store> s) {
  if (!prefix.IsValid()) return Fail(Error::New("ipnet don't have valid ip"));
  const netip::Addr network = prefix.Masked().addr();
  auto p = PoolPtr(new Pool());
  p->gateway_ = Step(network, 1);
  p->first_ = Step(network, 4);
  p->last_ = LastOf(prefix);
  if (!p->first_.IsValid() || !(p->first_ < p->last_)) return Fail(Error::New("ipnet don't have valid ip"));
  // Lookup steps the cursor before using it, so it starts one before the first address.
  p->offset_ = p->first_.Prev();
  p->ipnet_ = prefix;
  p->store_ = s ? std::move(s) : std::make_shared<memoryStore>(size);
  // Comes last because restoring may flush, which needs the store and first_ in place.
  p->RestoreState();
  return p;
}

Result<PoolPtr> New(const netip::Prefix& prefix, int size, bool persist) {
  // An invalid prefix also goes this way, so it fails without opening the cache file.
  if (!persist || !prefix.IsValid()) return New(prefix, size, std::shared_ptr<store>());
  auto& cache = profile::cachefile::Cache();
  return New(prefix, size,
             std::make_shared<cachefileStore>(prefix.addr().Is4() ? cache.FakeIpStore4() : cache.FakeIpStore6()));
}

// Must be called without mux_ held: FlushFakeIP takes it, and the mutex is not recursive.
void Pool::RestoreState() {
  if (!dynamic_cast<cachefileStore*>(store_.get())) return;
  // Only the key's presence counts; the address stored under it is ignored.
  if (store_->GetByHost(kCycleKey).second) cycle_ = true;
  if (auto [saved, found] = store_->GetByHost(kOffsetKey); found) {
    if (ipnet_.Contains(saved)) {
      offset_ = saved;
      return;
    }
    FlushFakeIP();
  } else if (store_->Exist(first_)) {
    // A bound first address is the sign that bindings exist although no cursor was saved.
    FlushFakeIP();
  }
}

netip::Addr Pool::Lookup(const std::string& host) {
  std::lock_guard lk(mux_);
  const std::string name = Lower(host);
  if (auto [ip, found] = store_->GetByHost(name); found) return ip;
  offset_ = offset_.Next();
  if (!(offset_ < last_)) {
    cycle_ = true;
    offset_ = first_;
  }
  // The old name must be dropped first, or it would still resolve to an address that now belongs
  // to another name. The Exist check covers bindings copied from another pool before this one has
  // wrapped.
  if (cycle_ || store_->Exist(offset_)) store_->DelByIP(offset_);
  store_->PutByIP(offset_, name);
  store_->PutByHost(name, offset_);
  return offset_;
}

std::pair<std::string, bool> Pool::LookBack(const netip::Addr& ip) {
  std::lock_guard lk(mux_);
  return store_->GetByIP(ip);
}

bool Pool::Exist(const netip::Addr& ip) {
  std::lock_guard lk(mux_);
  return store_->Exist(ip);
}

Error Pool::FlushFakeIP() {
  std::lock_guard lk(mux_);
  // On failure the cursor and the wrap flag stay as they were.
  if (Error err = store_->FlushFakeIP()) return err;
  cycle_ = false;
  offset_ = first_.Prev();
  return {};
}

void Pool::StoreState() {
  std::lock_guard lk(mux_);
  if (!dynamic_cast<cachefileStore*>(store_.get())) return;
  store_->PutByHost(kOffsetKey, offset_);
  if (cycle_) store_->PutByHost(kCycleKey, offset_);
}

// Copies bindings but not the cursor, so new names here may displace copied ones.
void Pool::CloneFrom(Pool& other) { other.store_->CloneTo(*store_); }

}  // namespace harlix::component::fakeip
