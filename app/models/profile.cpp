#include "app/models/profile.h"

#include <charconv>

namespace norvane {
namespace {

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return text.substr(first, last - first + 1);
}

// A whole decimal integer with an optional sign that fits 64 bits.
std::optional<std::int64_t> parseInteger(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::vector<Rule> readRules(const JsonObject& o, std::string_view key) {
  return o.list<Rule>(key, [](const Json& j) { return Rule::fromJson(j); });
}

}  // namespace

SubscriptionInfo SubscriptionInfo::formHString(const std::optional<std::string>& header) {
  SubscriptionInfo info;
  if (!header) return info;
  std::map<std::string, std::optional<std::int64_t>, std::less<>> pairs;
  std::string_view rest = *header;
  while (true) {
    const auto semicolon = rest.find(';');
    const std::string_view piece = trim(rest.substr(0, semicolon));
    const auto equals = piece.find('=');
    // A piece without "=" (the empty one after a trailing ";" included) has nothing to read.
    if (equals != std::string_view::npos) {
      std::string_view value = piece.substr(equals + 1);
      value = value.substr(0, value.find('='));
      pairs[std::string(piece.substr(0, equals))] = parseInteger(value);
    }
    if (semicolon == std::string_view::npos) break;
    rest.remove_prefix(semicolon + 1);
  }
  auto take = [&](std::string_view key) {
    auto it = pairs.find(key);
    return it == pairs.end() ? 0 : it->second.value_or(0);
  };
  info.upload = take("upload");
  info.download = take("download");
  info.total = take("total");
  info.expire = take("expire");
  return info;
}

SubscriptionInfo SubscriptionInfo::fromJson(const Json& json) {
  const JsonObject o(json, "SubscriptionInfo");
  return SubscriptionInfo{o.integer("upload", 0), o.integer("download", 0), o.integer("total", 0),
                          o.integer("expire", 0)};
}

Json SubscriptionInfo::toJson() const {
  return Json{{"upload", upload}, {"download", download}, {"total", total}, {"expire", expire}};
}

StandardOverwrite StandardOverwrite::fromJson(const Json& json) {
  const JsonObject o(json, "StandardOverwrite");
  return StandardOverwrite{readRules(o, "addedRules"), o.textList("disabledRuleIds")};
}

Json StandardOverwrite::toJson() const {
  return Json{{"addedRules", recordListJson(addedRules)}, {"disabledRuleIds", disabledRuleIds}};
}

ScriptOverwrite ScriptOverwrite::fromJson(const Json& json) {
  const JsonObject o(json, "ScriptOverwrite");
  return ScriptOverwrite{o.optionalText("scriptId")};
}

Json ScriptOverwrite::toJson() const { return Json{{"scriptId", jsonOrNull(scriptId)}}; }

Overwrite Overwrite::fromJson(const Json& json) {
  const JsonObject o(json, "Overwrite");
  const Json* standard = o.find("standardOverwrite");
  const Json* script = o.find("scriptOverwrite");
  return Overwrite{
      o.word("type", OverwriteType::standard),
      standard ? StandardOverwrite::fromJson(*standard) : StandardOverwrite{},
      script ? ScriptOverwrite::fromJson(*script) : ScriptOverwrite{},
  };
}

Json Overwrite::toJson() const {
  return Json{
      {"type", type}, {"standardOverwrite", standardOverwrite.toJson()}, {"scriptOverwrite", scriptOverwrite.toJson()}};
}

OverrideRule OverrideRule::fromJson(const Json& json) {
  const JsonObject o(json, "OverrideRule");
  return OverrideRule{o.word("type", OverrideRuleType::added), readRules(o, "overrideRules"),
                      readRules(o, "addedRules")};
}

Json OverrideRule::toJson() const {
  return Json{
      {"type", type}, {"overrideRules", recordListJson(overrideRules)}, {"addedRules", recordListJson(addedRules)}};
}

OverrideData OverrideData::fromJson(const Json& json) {
  const JsonObject o(json, "OverrideData");
  const Json* rule = o.find("rule");
  return OverrideData{o.boolean("enable", false), rule ? OverrideRule::fromJson(*rule) : OverrideRule{}};
}

Json OverrideData::toJson() const { return Json{{"enable", enable}, {"rule", rule.toJson()}}; }

Profile Profile::normal(std::optional<std::string> label, std::string url) {
  Profile profile;
  profile.id = std::to_string(QDateTime::currentMSecsSinceEpoch());
  profile.label = std::move(label);
  profile.url = std::move(url);
  profile.autoUpdateDuration = std::chrono::hours(24);
  return profile;
}

Profile Profile::fromJson(const Json& json) {
  const JsonObject o(json, "Profile");
  std::optional<QDateTime> lastUpdate;
  if (auto text = o.optionalText("lastUpdateDate")) {
    lastUpdate = parseLocalDateTime(*text);
    if (!lastUpdate) o.fail("lastUpdateDate", "an ISO 8601 date-time", o.required("lastUpdateDate"));
  }
  o.required("autoUpdateDuration");  // no default: a profile without a schedule cannot be read
  const Json* info = o.find("subscriptionInfo");
  const Json* overrideData = o.find("overrideData");
  const Json* overwrite = o.find("overwrite");
  std::set<std::string> unfold;
  for (auto& name : o.textList("unfoldSet")) unfold.insert(std::move(name));
  return Profile{
      .id = o.requiredText("id"),
      .label = o.optionalText("label"),
      .currentGroupName = o.optionalText("currentGroupName"),
      .url = o.text("url", ""),
      .lastUpdateDate = lastUpdate,
      .autoUpdateDuration = std::chrono::microseconds(o.integerIn("autoUpdateDuration", 0, 0, kMaxInt64)),
      .subscriptionInfo = info ? std::optional(SubscriptionInfo::fromJson(*info)) : std::nullopt,
      .autoUpdate = o.boolean("autoUpdate", true),
      .selectedMap = o.textMap("selectedMap"),
      .unfoldSet = std::move(unfold),
      .overrideData = overrideData ? OverrideData::fromJson(*overrideData) : OverrideData{},
      .overwrite = overwrite ? Overwrite::fromJson(*overwrite) : Overwrite{},
      .isUpdating = false,
  };
}

Json Profile::toJson() const {
  return Json{{"id", id},
              {"label", jsonOrNull(label)},
              {"currentGroupName", jsonOrNull(currentGroupName)},
              {"url", url},
              {"lastUpdateDate", lastUpdateDate ? Json(localDateTimeJson(*lastUpdateDate)) : Json(nullptr)},
              {"autoUpdateDuration", autoUpdateDuration.count()},
              {"subscriptionInfo", subscriptionInfo ? subscriptionInfo->toJson() : Json(nullptr)},
              {"autoUpdate", autoUpdate},
              {"selectedMap", textMapJson(selectedMap)},
              {"unfoldSet", Json(std::vector<std::string>(unfoldSet.begin(), unfoldSet.end()))},
              {"overrideData", overrideData.toJson()},
              {"overwrite", overwrite.toJson()}};
}

std::optional<Profile> getProfile(const std::vector<Profile>& profiles, const std::optional<std::string>& id) {
  if (!id) return std::nullopt;
  for (const Profile& profile : profiles) {
    if (profile.id == *id) return profile;
  }
  return std::nullopt;
}

std::string localDateTimeJson(const QDateTime& time) {
  return time.toLocalTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")).toStdString();
}

std::optional<QDateTime> parseLocalDateTime(std::string_view text) {
  const QDateTime parsed =
      QDateTime::fromString(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())), Qt::ISODateWithMs);
  if (!parsed.isValid()) return std::nullopt;
  return parsed.toLocalTime();
}

}  // namespace norvane
