// The usage figures of a subscription, from its "subscription-userinfo"
// response header ("upload=1; download=2; total=3; expire=4").
#pragma once

#include <cstdint>
#include <string_view>

namespace harlix::adapter::provider {

struct SubscriptionInfo {
  std::int64_t upload = 0;
  std::int64_t download = 0;
  std::int64_t total = 0;
  std::int64_t expire = 0;
  friend bool operator==(const SubscriptionInfo&, const SubscriptionInfo&) = default;
};

// Unreadable values are logged and skipped; unknown keys ignored.
SubscriptionInfo NewSubscriptionInfo(std::string_view text);

}  // namespace harlix::adapter::provider
