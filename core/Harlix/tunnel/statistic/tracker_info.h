// What the control plane sees of one tracked connection: id, record, byte
// counts, start, chain and matched rule.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "Harlix/common/utils/uuid.h"
#include "Harlix/constant/chain.h"
#include "Harlix/constant/metadata.h"

namespace harlix::tunnel::statistic {

struct TrackerInfo {
  TrackerInfo() = default;
  // Copies take the counters' current values.
  TrackerInfo(const TrackerInfo& o);
  TrackerInfo& operator=(const TrackerInfo& o);

  common::utils::UUID uuid;
  constant::MetadataPtr metadata;
  std::atomic<std::int64_t> upload_total{0};
  std::atomic<std::int64_t> download_total{0};
  std::chrono::system_clock::time_point start;
  constant::Chain chain;
  std::string rule;
  std::string rule_payload;
};

// Keys "id", "metadata", "upload", "download", "start", "chains", "rule",
// "rulePayload", in that order.
void to_json(nlohmann::ordered_json& j, const TrackerInfo& info);

// RFC 3339 in local time with the fractional seconds that are not 0.
std::string FormatLocalTime(std::chrono::system_clock::time_point t);

}  // namespace harlix::tunnel::statistic
