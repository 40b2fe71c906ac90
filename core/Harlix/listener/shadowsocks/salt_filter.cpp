/*
 * Checks and stores a salt under one lock, so two connections racing with the same salt can't both
 * pass.
 */
#include "Harlix/listener/shadowsocks/salt_filter.h"

namespace harlix::listener::shadowsocks {

bool SaltFilter::CheckAndAdd(std::span<const std::uint8_t> salt) {
  std::string key(reinterpret_cast<const char*>(salt.data()), salt.size());
  std::lock_guard lock(mu_);
  if (previous_.contains(key) || current_.contains(key)) return false;
  if (current_.size() >= capacity_) {
    // With capacity 2, a third salt moves the first two here and drops the generation before them.
    previous_ = std::move(current_);
    current_.clear();
  }
  current_.insert(std::move(key));
  return true;
}

}  // namespace harlix::listener::shadowsocks
