/*
 * Checks how usage headers and profile JSON are read, what a profile writes back, the text form of
 * durations and records, and lookup by id. The header and failure tables run in loops that trace
 * the current input, so a failing row can be told from the others. The JSON tests go through
 * Profile::fromJson and so cover the shared record forms too.
 */
#include "app/models/profile.h"

#include <gtest/gtest.h>

namespace norvane {
namespace {

TEST(SubscriptionInfo, HeaderParse) {
  struct Case {
    std::optional<std::string> header;
    SubscriptionInfo expected;
  };
  // Expected figures stand in the order upload, download, total, expire. "Upload" and "upload "
  // (with its space) are other keys than "upload", so both figures are passed over. The total
  // ending in 807 is the largest 64-bit value; one more does not fit and gives 0.
  const std::vector<Case> cases = {
      {"upload=10; download=20; total=1000; expire=1700000000", {10, 20, 1000, 1700000000}},
      {std::nullopt, {0, 0, 0, 0}},
      {"", {0, 0, 0, 0}},
      {"upload=abc; download=5", {0, 5, 0, 0}},
      {"Upload=5; upload =6", {0, 0, 0, 0}},
      {"download=1; download=2", {0, 2, 0, 0}},
      {"upload=+7;download=-3;total=9223372036854775807", {7, -3, 9223372036854775807LL, 0}},
      {"total=9223372036854775808; expire=12.5", {0, 0, 0, 0}},
      {"upload=1=2; download=", {1, 0, 0, 0}},
      {"upload=4;;garbage; expire=8;", {4, 0, 0, 8}},
      {"  total=100  ", {0, 0, 100, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header.value_or("<none>"));
    EXPECT_EQ(SubscriptionInfo::formHString(c.header), c.expected);
  }
}

// Gives just the two required keys, so the other fields show their defaults.
TEST(Profile, MissingKeysReadAsDefaults) {
  const Profile p = Profile::fromJson(Json::parse(R"({"id": "1", "autoUpdateDuration": 3600000000})"));
  EXPECT_EQ(p.label, std::nullopt);
  EXPECT_EQ(p.currentGroupName, std::nullopt);
  EXPECT_EQ(p.lastUpdateDate, std::nullopt);
  EXPECT_EQ(p.subscriptionInfo, std::nullopt);
  EXPECT_EQ(p.url, "");
  EXPECT_TRUE(p.autoUpdate);
  EXPECT_EQ(p.overwrite, Overwrite{});
  EXPECT_EQ(p.overwrite.type, OverwriteType::standard);
  EXPECT_EQ(p.overwrite.scriptOverwrite.scriptId, std::nullopt);
  EXPECT_EQ(p.overrideData.rule.type, OverrideRuleType::added);
  EXPECT_EQ(p.autoUpdateDuration, std::chrono::hours(1));
  // Durations are stored as microseconds: 3600 seconds times 1000000 is 3600000000, one hour.
  EXPECT_EQ(p.toJson()["autoUpdateDuration"], 3600000000LL);
}

TEST(RecordText, DurationForms) {
  // 5400000001 is 5400 seconds and one microsecond, hence 1:30:00.000001. The last two rows differ
  // in their final digit because the most negative count is one larger in size than the most
  // positive.
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {0, "0:00:00.000000"},
      {5400000001, "1:30:00.000001"},
      {-1, "-0:00:00.000001"},
      {INT64_MIN, "-2562047788:00:54.775808"},
      {INT64_MAX, "2562047788:00:54.775807"},
  };
  for (const auto& [micros, text] : cases) {
    std::string out;
    appendText(out, std::chrono::microseconds(micros));
    EXPECT_EQ(out, text);
  }
}

TEST(Profile, ReadFailures) {
  // Each row breaks one rule. Null counts as missing for a required key, a number in quotes is not
  // converted, and an error inside a nested record fails the whole profile.
  const std::vector<const char*> failures = {
      R"({"autoUpdateDuration": 1})",
      R"({"id": "1"})",
      R"({"id": "1", "autoUpdateDuration": null})",
      R"({"id": "1", "autoUpdateDuration": -1})",
      R"({"id": 1, "autoUpdateDuration": 1})",
      R"({"id": "1", "autoUpdateDuration": 1, "autoUpdate": "yes"})",
      R"({"id": "1", "autoUpdateDuration": 1, "url": {}})",
      R"({"id": "1", "autoUpdateDuration": 1, "lastUpdateDate": "yesterday"})",
      R"({"id": "1", "autoUpdateDuration": 1, "overwrite": {"type": "scripts"}})",
      R"({"id": "1", "autoUpdateDuration": 1, "overrideData": {"rule": {"type": "replace"}}})",
      R"({"id": "1", "autoUpdateDuration": 1, "unfoldSet": "A"})",
      R"({"id": "1", "autoUpdateDuration": 1, "subscriptionInfo": {"upload": "1"}})",
  };
  for (const char* json : failures) {
    SCOPED_TRACE(json);
    EXPECT_THROW(Profile::fromJson(Json::parse(json)), FormatError);
  }
}

TEST(Profile, RoundTripAndSetSemantics) {
  // Reals are cut toward zero, so the duration loses its .9 and becomes 24 hours, and upload 1.9
  // becomes 1. The null download and the absent expire both read as 0, and the second "A" vanishes
  // in the set.
  const Profile p = Profile::fromJson(Json::parse(R"({
    "id": "42", "autoUpdateDuration": 86400000000.9, "unfoldSet": ["A", "B", "A"],
    "lastUpdateDate": "2024-03-05T06:07:08.123456",
    "subscriptionInfo": {"upload": 1.9, "download": null, "total": 3}
  })"));
  EXPECT_EQ(p.unfoldSet, (std::set<std::string>{"A", "B"}));
  EXPECT_EQ(p.toJson()["unfoldSet"], Json::parse(R"(["A", "B"])"));
  EXPECT_EQ(p.autoUpdateDuration, std::chrono::hours(24));
  EXPECT_EQ(p.subscriptionInfo, (SubscriptionInfo{1, 0, 3, 0}));
  EXPECT_EQ(p.lastUpdateDate->toString(Qt::ISODateWithMs), "2024-03-05T06:07:08.123");
  // Digits beyond the milliseconds are gone once the date has been read, so .123456 is written as
  // .123.
  EXPECT_EQ(p.toJson()["lastUpdateDate"], "2024-03-05T06:07:08.123");

  const Profile updating = copyWith(p, [](Profile& q) { q.isUpdating = true; });
  EXPECT_NE(updating, p);
  // Equality does compare isUpdating, so this holds only because reading leaves the flag at false.
  EXPECT_EQ(Profile::fromJson(updating.toJson()), p);  // isUpdating is never stored
  // Thirteen fields less isUpdating. Empty optionals such as the label count too, as they are
  // written as null.
  EXPECT_EQ(updating.toJson().size(), 12u);

  // A zone designator is accepted and turned into local time.
  const Profile utc = Profile::fromJson(
      Json::parse(R"({"id": "1", "autoUpdateDuration": 1, "lastUpdateDate": "2024-03-05T06:07:08.000Z"})"));
  // Comparing the instant instead of the clock text keeps this true in whatever zone the test
  // runs.
  EXPECT_EQ(utc.lastUpdateDate->toMSecsSinceEpoch(), 1709618828000LL);
  EXPECT_EQ(utc.lastUpdateDate->timeSpec(), Qt::LocalTime);
}

TEST(Profile, NormalAndLookup) {
  const qint64 before = QDateTime::currentMSecsSinceEpoch();
  const Profile p = Profile::normal("file.yaml");
  // Not strictly greater, since both clock readings may fall in the same millisecond.
  EXPECT_GE(std::stoll(p.id), before);
  EXPECT_EQ(p.label, "file.yaml");
  EXPECT_EQ(p.url, "");
  EXPECT_EQ(p.autoUpdateDuration, std::chrono::hours(24));
  EXPECT_TRUE(p.autoUpdate);
  EXPECT_FALSE(p.isUpdating);

  // The copies share the id of `p`, so each gets its own for the lookup.
  const std::vector<Profile> profiles = {copyWith(p, [](Profile& q) { q.id = "a"; }),
                                         copyWith(p, [](Profile& q) { q.id = "b"; })};
  EXPECT_EQ(getProfile(profiles, "b")->id, "b");
  EXPECT_EQ(getProfile(profiles, "c"), std::nullopt);
  EXPECT_EQ(getProfile(profiles, std::nullopt), std::nullopt);
  EXPECT_EQ(toText(SubscriptionInfo{1, 2, 3, 4}), "SubscriptionInfo(upload: 1, download: 2, total: 3, expire: 4)");
  // Hours are not carried into days, so one day reads 24:00:00.
  EXPECT_NE(toText(p).find("autoUpdateDuration: 24:00:00.000000"), std::string::npos);
}

}  // namespace
}  // namespace norvane
