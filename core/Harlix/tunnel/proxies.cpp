/*
 * Holds the current proxy table in one atomic shared pointer, so a reader's snapshot survives a
 * later replacement.
 */
#include "Harlix/tunnel/proxies.h"

#include <atomic>

namespace harlix::tunnel {
namespace {

std::atomic<ProxyTablePtr>& Current() {
  static std::atomic<ProxyTablePtr> table{std::make_shared<const ProxyTable>()};
  return table;
}

}  // namespace

ProxyTablePtr Proxies() { return Current().load(); }

void UpdateProxies(ProxyTablePtr proxies) {
  // Keeps Proxies() from returning null.
  if (!proxies) proxies = std::make_shared<const ProxyTable>();
  Current().store(std::move(proxies));
}

}  // namespace harlix::tunnel
