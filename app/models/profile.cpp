/*
 * Moves profiles and the records inside them to and from JSON, reads the usage header of a
 * subscription, and helps with lists of profiles and local date-times. Each fromJson and toJson
 * only hands over to the constant form of its record, so a change to stored keys or checks belongs
 * in that form. The profile form reaches nested records through their own fromJson and toJson, and
 * sends its last update through the two date-time functions at the end.
 */
#include "app/models/profile.h"

#include <charconv>

#include "app/models/record_json.h"

namespace norvane {
namespace {

// The result points into `text`, so it must not outlive it. Blank text gives an empty view.
std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return text.substr(first, last - first + 1);
}

// A whole decimal integer with an optional sign that fits 64 bits.
std::optional<std::int64_t> parseInteger(std::string_view text) {
  // from_chars takes a minus but no plus, so the plus is removed here. The second test refuses
  // "+-5", which would otherwise read as -5.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be used up: "12.5" stops at the dot and is refused, not cut to 12.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// The fallback is ignored because a missing date is simply none. Text that is not a date is an
// error, not none.
std::optional<QDateTime> readLastUpdate(const JsonObject& o, std::string_view key, const std::optional<QDateTime>&) {
  const auto text = o.optionalText(key);
  if (!text) return std::nullopt;
  auto time = parseLocalDateTime(*text);
  if (!time) o.fail(key, "an ISO 8601 date-time", o.required(key));
  return time;
}

// No date is written as null, so the key is present either way.
Json writeLastUpdate(const std::optional<QDateTime>& time) {
  return time ? Json(localDateTimeJson(*time)) : Json(nullptr);
}

// Camel case stores a field under its member name, so renaming a member makes stored data under
// the old key read as missing.
constexpr auto kSubscriptionInfoForm = jsonForm<SubscriptionInfo>(KeyCase::camel);
constexpr auto kStandardOverwriteForm = jsonForm<StandardOverwrite>(KeyCase::camel);
constexpr auto kScriptOverwriteForm = jsonForm<ScriptOverwrite>(KeyCase::camel);
constexpr auto kOverwriteForm = jsonForm<Overwrite>(KeyCase::camel);
constexpr auto kOverrideRuleForm = jsonForm<OverrideRule>(KeyCase::camel);
constexpr auto kOverrideDataForm = jsonForm<OverrideData>(KeyCase::camel);
// A profile without a schedule cannot be read: the duration has no default.
constexpr auto kProfileForm = jsonForm<Profile>(
    KeyCase::camel, field(&Profile::id).required(),
    field(&Profile::lastUpdateDate).reads(readLastUpdate).writes(writeLastUpdate),
    field(&Profile::autoUpdateDuration).required().within(0, kMaxInt64), field(&Profile::isUpdating).notStored());

}  // namespace

// Splits the header at ";" into pairs, then picks the four known keys. Keys match exactly, and a
// space after "=" makes a value unreadable, so "upload= 5" gives 0.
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
      // Assigning lets the last duplicate win, even an unreadable one: "total=5; total=x" gives 0.
      pairs[std::string(piece.substr(0, equals))] = parseInteger(value);
    }
    // This must come before the next step: npos + 1 wraps to 0, nothing would be removed, and the
    // loop would never end.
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

SubscriptionInfo SubscriptionInfo::fromJson(const Json& json) { return kSubscriptionInfoForm.read(json); }

Json SubscriptionInfo::toJson() const { return kSubscriptionInfoForm.write(*this); }

StandardOverwrite StandardOverwrite::fromJson(const Json& json) { return kStandardOverwriteForm.read(json); }

Json StandardOverwrite::toJson() const { return kStandardOverwriteForm.write(*this); }

ScriptOverwrite ScriptOverwrite::fromJson(const Json& json) { return kScriptOverwriteForm.read(json); }

Json ScriptOverwrite::toJson() const { return kScriptOverwriteForm.write(*this); }

Overwrite Overwrite::fromJson(const Json& json) { return kOverwriteForm.read(json); }

Json Overwrite::toJson() const { return kOverwriteForm.write(*this); }

OverrideRule OverrideRule::fromJson(const Json& json) { return kOverrideRuleForm.read(json); }

Json OverrideRule::toJson() const { return kOverrideRuleForm.write(*this); }

OverrideData OverrideData::fromJson(const Json& json) { return kOverrideDataForm.read(json); }

Json OverrideData::toJson() const { return kOverrideDataForm.write(*this); }

// The duration is set here because its member default is zero. Auto update is on by its own
// default.
Profile Profile::normal(std::optional<std::string> label, std::string url) {
  Profile profile;
  profile.id = std::to_string(QDateTime::currentMSecsSinceEpoch());
  profile.label = std::move(label);
  profile.url = std::move(url);
  profile.autoUpdateDuration = std::chrono::hours(24);
  return profile;
}

Profile Profile::fromJson(const Json& json) { return kProfileForm.read(json); }

Json Profile::toJson() const { return kProfileForm.write(*this); }

void applyEditedFields(Profile& profile, const Profile& edited) {
  profile.label = edited.label;
  profile.url = edited.url;
  profile.autoUpdate = edited.autoUpdate;
  profile.autoUpdateDuration = edited.autoUpdateDuration;
}

// Gives a copy, so changing the result leaves the list as it was.
std::optional<Profile> getProfile(const std::vector<Profile>& profiles, const std::optional<std::string>& id) {
  if (!id) return std::nullopt;
  for (const Profile& profile : profiles) {
    if (profile.id == *id) return profile;
  }
  return std::nullopt;
}

std::string localDateTimeJson(const QDateTime& time) {
  // The text carries no zone, so the conversion must come first. A UTC time written as it stands
  // would be read back as local and shift by the zone's offset.
  return time.toLocalTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")).toStdString();
}

std::optional<QDateTime> parseLocalDateTime(std::string_view text) {
  const QDateTime parsed =
      QDateTime::fromString(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())), Qt::ISODateWithMs);
  if (!parsed.isValid()) return std::nullopt;
  return parsed.toLocalTime();
}

}  // namespace norvane
