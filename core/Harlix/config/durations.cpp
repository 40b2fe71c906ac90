#include "Harlix/config/durations.h"

#include "Harlix/common/utils/duration.h"

namespace harlix::config {

namespace {

// The largest keep-alive idle time and probe interval a TCP socket takes
// (Linux refuses more); a larger one would never be in force.
constexpr std::int64_t kMaxKeepAliveSeconds = 32767;

}  // namespace

Error CheckDurations(const RawConfig& raw) {
  using namespace common::utils;
  const struct {
    const char* key;
    std::int64_t count;
    std::int64_t max;
    const char* unit;
  } durations[] = {
      {"keep-alive-idle", raw.KeepAliveIdle, kMaxKeepAliveSeconds, "seconds"},
      {"keep-alive-interval", raw.KeepAliveInterval, kMaxKeepAliveSeconds, "seconds"},
      {"geo-update-interval", raw.GeoUpdateInterval, kYearInHours, "hours"},
      {"ntp.interval", raw.NTP.Interval, kYearInMinutes, "minutes"},
      {"tuic-server.max-idle-time", raw.TuicServer.MaxIdleTime, kYearInMilliseconds, "milliseconds"},
      {"tuic-server.authentication-timeout", raw.TuicServer.AuthenticationTimeout, kYearInMilliseconds, "milliseconds"},
      {"tun.udp-timeout", raw.Tun.UDPTimeout, kYearInSeconds, "seconds"},
  };
  for (const auto& d : durations) {
    if (Error e = CheckDuration(d.key, d.count, d.max, d.unit)) return e;
  }
  return {};
}

}  // namespace harlix::config
