#include "Harlix/tunnel/statistic/tracker_info.h"

#include <time.h>

#include <cstdio>
#include <nlohmann/json.hpp>

namespace harlix::tunnel::statistic {

TrackerInfo::TrackerInfo(const TrackerInfo& o)
    : uuid(o.uuid),
      metadata(o.metadata),
      upload_total(o.upload_total.load(std::memory_order_relaxed)),
      download_total(o.download_total.load(std::memory_order_relaxed)),
      start(o.start),
      chain(o.chain),
      rule(o.rule),
      rule_payload(o.rule_payload) {}

TrackerInfo& TrackerInfo::operator=(const TrackerInfo& o) {
  if (this == &o) return *this;
  uuid = o.uuid;
  metadata = o.metadata;
  upload_total.store(o.upload_total.load(std::memory_order_relaxed), std::memory_order_relaxed);
  download_total.store(o.download_total.load(std::memory_order_relaxed), std::memory_order_relaxed);
  start = o.start;
  chain = o.chain;
  rule = o.rule;
  rule_payload = o.rule_payload;
  return *this;
}

std::string FormatLocalTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ns_total = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ns_total / 1'000'000'000);
  long frac = static_cast<long>(ns_total % 1'000'000'000);
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  struct tm tm {};
  localtime_r(&secs, &tm);
  char buf[80];
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  if (frac != 0) {
    char digits[16];
    std::snprintf(digits, sizeof digits, ".%09ld", frac);
    std::string f(digits);
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  const long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    const long a = off < 0 ? -off : off;
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
    out += buf;
  }
  return out;
}

void to_json(nlohmann::ordered_json& j, const TrackerInfo& info) {
  j = nlohmann::ordered_json::object();
  j["id"] = info.uuid.String();
  if (info.metadata) {
    nlohmann::ordered_json m;
    constant::to_json(m, *info.metadata);
    j["metadata"] = std::move(m);
  } else {
    j["metadata"] = nullptr;
  }
  j["upload"] = info.upload_total.load(std::memory_order_relaxed);
  j["download"] = info.download_total.load(std::memory_order_relaxed);
  j["start"] = FormatLocalTime(info.start);
  auto chains = nlohmann::ordered_json::array();
  for (const auto& name : info.chain) chains.push_back(name);
  j["chains"] = std::move(chains);
  j["rule"] = info.rule;
  j["rulePayload"] = info.rule_payload;
}

}  // namespace harlix::tunnel::statistic
