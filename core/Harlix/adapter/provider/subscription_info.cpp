/*
 * Turns a semicolon-separated header of key=value pairs into usage figures. The text is normalised
 * once, then each part is read as an integer, with a real number as the fallback. A bad part is
 * skipped without losing the others, and missing keys stay 0.
 */
#include "Harlix/adapter/provider/subscription_info.h"

#include <charconv>
#include <cmath>
#include <string>

#include "Harlix/common/errors/format.h"
#include "Harlix/log/log.h"

namespace harlix::adapter::provider {

SubscriptionInfo NewSubscriptionInfo(std::string_view text) {
  std::string s;
  for (char c : text) {
    // Dropping spaces and case lets "; Upload = 1" match the key "upload".
    if (c != ' ') s.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  SubscriptionInfo info;
  size_t start = 0;
  // Using <= gives empty text one harmless pass; after the last part, start becomes size + 1 and
  // ends the loop.
  while (start <= s.size()) {
    size_t end = s.find(';', start);
    if (end == std::string::npos) end = s.size();
    const std::string_view part = std::string_view(s).substr(start, end - start);
    start = end + 1;
    const size_t eq = part.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = part.substr(0, eq);
    const std::string_view value = part.substr(eq + 1);
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
    // The whole value must be consumed: "1.5e3" stops after 1 as an integer, so it is read again
    // as a real and gives 1500.
    if (ec != std::errc() || p != value.data() + value.size() || value.empty()) {
      double d = 0;
      auto [fp, fec] = std::from_chars(value.data(), value.data() + value.size(), d);
      // A real outside the 64-bit range has no integer value: unreadable.
      const bool in_range = std::isfinite(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0;
      if (fec != std::errc() || fp != value.data() + value.size() || value.empty() || !in_range) {
        log::Warnln("[Provider] get subscription-userinfo: %s",
                    Errorf("failed to parse value '%s'", std::string(value)).Text());
        continue;
      }
      v = static_cast<std::int64_t>(std::trunc(d));
    }
    // Traffic figures and a time: a negative one is no reading of them.
    if (v < 0) {
      log::Warnln("[Provider] get subscription-userinfo: %s",
                  Errorf("negative value '%s' of %s", std::string(value), std::string(key)).Text());
      continue;
    }
    // A repeated key keeps its last readable value.
    if (key == "upload") info.upload = v;
    if (key == "download") info.download = v;
    if (key == "total") info.total = v;
    if (key == "expire") info.expire = v;
  }
  return info;
}

}  // namespace harlix::adapter::provider
