// A profile the user added (from a subscription URL or a local file), with its
// usage figures, node choices and per-profile rule overwrite.
#pragma once

#include <QDateTime>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/models/json_read.h"
#include "app/models/record.h"
#include "app/models/rule.h"

namespace norvane {

struct SubscriptionInfo {
  std::int64_t upload = 0;
  std::int64_t download = 0;
  std::int64_t total = 0;   // 0: not given
  std::int64_t expire = 0;  // Unix seconds; 0: none

  // The figures of a "subscription-userinfo" header; no header gives zeros.
  static SubscriptionInfo formHString(const std::optional<std::string>& header);
  static SubscriptionInfo fromJson(const Json& json);  // throws FormatError
  Json toJson() const;
  bool operator==(const SubscriptionInfo&) const = default;
};
NORVANE_RECORD(SubscriptionInfo, upload, download, total, expire)

struct StandardOverwrite {
  std::vector<Rule> addedRules;
  std::vector<std::string> disabledRuleIds;

  static StandardOverwrite fromJson(const Json& json);
  Json toJson() const;
  bool operator==(const StandardOverwrite&) const = default;
};
NORVANE_RECORD(StandardOverwrite, addedRules, disabledRuleIds)

struct ScriptOverwrite {
  std::optional<std::string> scriptId;

  static ScriptOverwrite fromJson(const Json& json);
  Json toJson() const;
  bool operator==(const ScriptOverwrite&) const = default;
};
NORVANE_RECORD(ScriptOverwrite, scriptId)

struct Overwrite {
  OverwriteType type = OverwriteType::standard;
  StandardOverwrite standardOverwrite;
  ScriptOverwrite scriptOverwrite;

  static Overwrite fromJson(const Json& json);
  Json toJson() const;
  bool operator==(const Overwrite&) const = default;
};
NORVANE_RECORD(Overwrite, type, standardOverwrite, scriptOverwrite)

struct OverrideRule {
  OverrideRuleType type = OverrideRuleType::added;
  std::vector<Rule> overrideRules;
  std::vector<Rule> addedRules;

  static OverrideRule fromJson(const Json& json);
  Json toJson() const;
  bool operator==(const OverrideRule&) const = default;
};
NORVANE_RECORD(OverrideRule, type, overrideRules, addedRules)

struct OverrideData {
  bool enable = false;
  OverrideRule rule;

  static OverrideData fromJson(const Json& json);
  Json toJson() const;
  bool operator==(const OverrideData&) const = default;
};
NORVANE_RECORD(OverrideData, enable, rule)

struct Profile {
  std::string id;
  std::optional<std::string> label;
  std::optional<std::string> currentGroupName;
  std::string url;
  std::optional<QDateTime> lastUpdateDate;  // local time
  std::chrono::microseconds autoUpdateDuration{0};
  std::optional<SubscriptionInfo> subscriptionInfo;
  bool autoUpdate = true;
  std::map<std::string, std::string> selectedMap;
  std::set<std::string> unfoldSet;
  OverrideData overrideData;
  Overwrite overwrite;
  bool isUpdating = false;  // never stored

  // A new profile whose id is the current time in milliseconds, updated daily.
  static Profile normal(std::optional<std::string> label = std::nullopt, std::string url = {});
  static Profile fromJson(const Json& json);  // throws FormatError
  Json toJson() const;
  bool operator==(const Profile&) const = default;
};
NORVANE_RECORD(Profile, id, label, currentGroupName, url, lastUpdateDate, autoUpdateDuration, subscriptionInfo,
               autoUpdate, selectedMap, unfoldSet, overrideData, overwrite, isUpdating)

// Puts the fields the edit view sets (label, URL, auto update and its
// interval) of `edited` onto `profile`; the rest of `profile` stays.
void applyEditedFields(Profile& profile, const Profile& edited);

// The first profile with the id; none for no id or no such profile.
std::optional<Profile> getProfile(const std::vector<Profile>& profiles, const std::optional<std::string>& id);

// Local date-time as stored: ISO 8601 with milliseconds and no zone designator.
std::string localDateTimeJson(const QDateTime& time);
// Reads ISO 8601 text, with or without a zone designator, as local time.
std::optional<QDateTime> parseLocalDateTime(std::string_view text);

}  // namespace norvane
