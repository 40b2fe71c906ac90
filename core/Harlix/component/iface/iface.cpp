#include "Harlix/component/iface/iface.h"

#include <algorithm>
#include <chrono>
#include <mutex>

namespace harlix::component::iface {

namespace {

constexpr auto kCacheWindow = std::chrono::seconds(20);

enum class Family { kV4, kV6 };

Result<netip::Prefix> Pick(const std::vector<netip::Prefix>& addrs, const netip::Addr& dst, Family family) {
  const netip::Prefix* fallback = nullptr;
  for (const auto& p : addrs) {
    if (!p.IsValid()) continue;
    bool v4 = p.addr().Is4();
    if ((family == Family::kV4) != v4) continue;
    if (!fallback && !p.addr().IsLinkLocalUnicast()) {
      fallback = &p;
      if (!dst.IsValid()) break;
    }
    if (dst.IsValid() && p.Contains(dst)) return p;
  }
  if (!fallback) return Fail(ErrAddrNotFound());
  return *fallback;
}

// The window that keeps one snapshot (or the error of building it) for 20 s.
struct Window {
  std::mutex mu;
  std::chrono::steady_clock::time_point built{};
  bool has = false;
  Result<std::shared_ptr<const Cache>> result = Fail(Error());
  std::uint64_t generation = 0;
};

Window& TheWindow() {
  static Window w;
  return w;
}

}  // namespace

const Error& ErrIfaceNotFound() {
  static const Error e = Error::New("interface not found", ErrorKind::kNotFound);
  return e;
}
const Error& ErrAddrNotFound() {
  static const Error e = Error::New("addr not found", ErrorKind::kNotFound);
  return e;
}

Result<netip::Prefix> Interface::PickIPv4Addr(const netip::Addr& destination) const {
  return Pick(Addresses, destination, Family::kV4);
}
Result<netip::Prefix> Interface::PickIPv6Addr(const netip::Addr& destination) const {
  return Pick(Addresses, destination, Family::kV6);
}

size_t Cache::AddrHash::operator()(const netip::Addr& a) const {
  auto b = a.As16();
  size_t h = a.BitLen();
  for (auto x : b) h = h * 131 + x;
  return h;
}

Cache::Cache(const std::vector<Interface>& interfaces) {
  for (const auto& in : interfaces) {
    auto rec = std::make_shared<const Interface>(in);
    by_name_[rec->Name] = rec;
    if (!(rec->Flags & kFlagUp)) continue;
    for (const auto& p : rec->Addresses) {
      by_addr_[p.addr()] = rec;
      auto masked = p.Masked();
      auto it = std::find_if(table_.begin(), table_.end(), [&](const auto& e) { return e.first == masked; });
      if (it != table_.end()) {
        it->second = rec;
      } else {
        table_.emplace_back(masked, rec);
      }
    }
  }
  std::stable_sort(table_.begin(), table_.end(),
                   [](const auto& a, const auto& b) { return a.first.bits() > b.first.bits(); });
}

Result<InterfacePtr> Cache::ByName(const std::string& name) const {
  auto it = by_name_.find(name);
  if (it == by_name_.end()) return Fail(ErrIfaceNotFound());
  return it->second;
}

Result<InterfacePtr> Cache::ByAddr(const netip::Addr& ip) const {
  if (auto it = by_addr_.find(ip); it != by_addr_.end()) return it->second;
  for (const auto& [prefix, rec] : table_) {
    if (prefix.addr().BitLen() == ip.BitLen() && prefix.Contains(ip)) return rec;
  }
  return Fail(ErrIfaceNotFound());
}

Result<std::shared_ptr<const Cache>> GetCache() {
  Window& w = TheWindow();
  std::unique_lock lk(w.mu);
  auto now = std::chrono::steady_clock::now();
  if (w.has && now - w.built < kCacheWindow) return w.result;
  // Building is a few system calls; callers that arrive meanwhile wait on the lock.
  std::uint64_t gen = w.generation;
  auto list = Enumerate();
  Result<std::shared_ptr<const Cache>> result =
      list ? Result<std::shared_ptr<const Cache>>(std::make_shared<const Cache>(*list)) : Fail(list.error());
  if (gen == w.generation) {
    w.result = result;
    w.built = std::chrono::steady_clock::now();
    w.has = true;
  }
  return result;
}

void FlushCache() {
  Window& w = TheWindow();
  std::lock_guard lk(w.mu);
  w.has = false;
  ++w.generation;
}

Result<InterfacePtr> ResolveInterface(const std::string& name) {
  auto c = GetCache();
  if (!c) return Fail(c.error());
  return (*c)->ByName(name);
}

Result<InterfacePtr> ResolveInterfaceByAddr(const netip::Addr& ip) {
  auto c = GetCache();
  if (!c) return Fail(c.error());
  return (*c)->ByAddr(ip);
}

Result<bool> IsLocalIp(const netip::Addr& ip) {
  auto c = GetCache();
  if (!c) return Fail(c.error());
  return (*c)->IsLocal(ip);
}

}  // namespace harlix::component::iface
