/*
 * Checks the runtime records through their public functions: reading what the core sends as JSON,
 * the texts built from connections, traffic and files, the choice of a group's current member, the
 * order of delays and the filters of the two page states. Records are built by the tracker helper,
 * by copyWith or from raw JSON, and many checks compare whole records, so their defaulted equality
 * decides the result. Where one rule has several outcomes, the test lists them as a table of rows
 * and runs them in a loop that names the failing row. The tests share no state and can run in any
 * order.
 */
#include "app/models/runtime.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace norvane {
namespace {

// Sets the members that the text and filter tests depend on. The id, start time, rule and speeds
// keep their defaults, so two trackers differ just in what the arguments give them.
TrackerInfo tracker(std::string network, std::string host, std::string ip, std::string port, std::string process,
                    std::int64_t uid, std::vector<std::string> chains) {
  TrackerInfo info;
  info.metadata.network = std::move(network);
  info.metadata.host = std::move(host);
  info.metadata.destinationIP = std::move(ip);
  info.metadata.destinationPort = std::move(port);
  info.metadata.process = std::move(process);
  info.metadata.uid = uid;
  info.chains = std::move(chains);
  return info;
}

TEST(RuntimeRecords, MetadataAndTrackerInfoFromTheCore) {
  // The key inboundPort has no member and is ignored. Absent keys leave the member defaults, so
  // the result equals a blank record with just the network set.
  const Metadata only = Metadata::fromJson(Json::parse(R"({"network": "tcp", "inboundPort": "7890"})"));
  EXPECT_EQ(only, copyWith(Metadata{}, [](Metadata& m) { m.network = "tcp"; }));
  EXPECT_EQ(only.dnsMode, std::nullopt);
  // One key for each of the 17 members: an unset optional such as dnsMode is still written.
  EXPECT_EQ(only.toJson().size(), 17u);

  const TrackerInfo info = TrackerInfo::fromJson(Json::parse(R"({
    "id": "c1", "upload": 10.7, "download": 20, "start": "2024-05-06T07:08:09.123456789+08:00",
    "metadata": {"network": "udp", "dnsMode": "fake-ip", "uid": 501.2},
    "chains": ["node", "Proxy"], "rule": "Match", "rulePayload": ""
  })"));
  // Fractions are cut off, not rounded: 10.7 reads as 10, where rounding would give 11. The uid
  // 501.2 likewise reads as 501.
  EXPECT_EQ(info.upload, 10);
  EXPECT_EQ(info.metadata.uid, 501);
  EXPECT_EQ(info.metadata.dnsMode, DnsMode::fakeIp);
  // 07:08:09 at +08:00 is 23:08:09 UTC on the day before. The comparison is in milliseconds, so
  // the digits after .123 have no part in it.
  EXPECT_EQ(info.start.toMSecsSinceEpoch(),
            QDateTime::fromString("2024-05-05T23:08:09.123Z", Qt::ISODateWithMs).toMSecsSinceEpoch());
  EXPECT_EQ(info.downloadSpeed, std::nullopt);
  // A record must survive writing and reading back, its start time and its empty speeds included.
  EXPECT_EQ(TrackerInfo::fromJson(info.toJson()), info);

  // The rows in turn: no id, a start that is no time, chains as a text, the enumerator's spelling
  // fakeIp where "fake-ip" is expected, a number as host, and no metadata.
  const std::vector<const char*> failures = {
      R"({"upload": 1, "start": "2024-05-06T07:08:09Z", "metadata": {}, "chains": [], "rule": "", "rulePayload": ""})",
      R"({"id": "c", "start": "yesterday", "metadata": {}, "chains": [], "rule": "", "rulePayload": ""})",
      R"({"id": "c", "start": "2024-05-06T07:08:09Z", "metadata": {}, "chains": "node", "rule": "", "rulePayload": ""})",
      R"({"id": "c", "start": "2024-05-06T07:08:09Z", "metadata": {"dnsMode": "fakeIp"}, "chains": [], "rule": "",
          "rulePayload": ""})",
      R"({"id": "c", "start": "2024-05-06T07:08:09Z", "metadata": {"host": 1}, "chains": [], "rule": "",
          "rulePayload": ""})",
      R"({"id": "c", "start": "2024-05-06T07:08:09Z", "chains": [], "rule": "", "rulePayload": ""})",
  };
  for (const char* json : failures) {
    SCOPED_TRACE(json);
    EXPECT_THROW(TrackerInfo::fromJson(Json::parse(json)), FormatError);
  }
}

TEST(RuntimeRecords, TrackerInfoTexts) {
  EXPECT_EQ(tracker("tcp", "", "1.2.3.4", "443", "", 0, {}).desc(), "tcp://1.2.3.4:443");
  // With neither host nor IP nothing stands between the slashes and the colon, and no separator is
  // left over.
  EXPECT_EQ(tracker("tcp", "", "", "443", "", 0, {}).desc(), "tcp://:443");
  EXPECT_EQ(tracker("udp", "a.com", "1.2.3.4", "53", "", 0, {}).desc(), "udp://a.com/1.2.3.4:53");
  EXPECT_EQ(tracker("", "", "", "", "curl", 501, {}).progressText(), "curl(501)");
  EXPECT_EQ(tracker("", "", "", "", "curl", 0, {}).progressText(), "curl");
  // A process name made of a blank gives an empty text, not a blank one.
  EXPECT_EQ(tracker("", "", "", "", " ", 0, {}).progressText(), "");
}

TEST(RuntimeRecords, LogLines) {
  // The stored time is ignored because reading stamps the line anew. The test therefore checks
  // just that the time differs from the input and has the 19 characters of YYYY-MM-DD HH:MM:SS.
  const Log read =
      Log::fromJson(Json::parse(R"({"LogLevel": "warning", "Payload": "p", "dateTime": "2001-01-01 00:00:00"})"));
  EXPECT_EQ(read.logLevel, LogLevel::warning);
  EXPECT_NE(read.dateTime, "2001-01-01 00:00:00");
  EXPECT_EQ(read.dateTime.size(), 19u);
  // A missing level falls back to info, while an unknown word such as "trace" in the next check
  // throws.
  EXPECT_EQ(Log::fromJson(Json::parse("{}")).logLevel, LogLevel::info);
  EXPECT_THROW(Log::fromJson(Json::parse(R"({"LogLevel": "trace"})")), FormatError);
  EXPECT_EQ(toText(Log{LogLevel::info, "[APP] hi", "2024-01-02 03:04:05"}),
            "Log(logLevel: LogLevel.info, payload: [APP] hi, dateTime: 2024-01-02 03:04:05)");
  EXPECT_EQ(Log::app("x").toJson().begin().key(), "LogLevel");
}

TEST(RuntimeRecords, GroupsAndCurrentMember) {
  // The member list may be missing and then reads as empty, but type and name are required. The
  // type is the capitalised "Selector" here; "select" is refused.
  const Group noMembers = Group::fromJson(Json::parse(R"({"type": "Selector", "name": "G"})"));
  EXPECT_TRUE(noMembers.all.empty());
  EXPECT_THROW(Group::fromJson(Json::parse(R"({"type": "select", "name": "G"})")), FormatError);
  EXPECT_THROW(Group::fromJson(Json::parse(R"({"type": "Selector"})")), FormatError);

  struct Case {
    GroupType type;
    std::optional<std::string> now;
    std::string stored;
    std::string expected;
  };
  // In the URLTest rows a non-empty now beats the stored name, and an empty one gives way to it;
  // Fallback without a now also yields the stored name. The Selector rows turn this round: the
  // stored name comes first, then now, then an empty text.
  const std::vector<Case> cases = {
      {GroupType::URLTest, "", "mine", "mine"},
      {GroupType::URLTest, "auto", "mine", "auto"},
      {GroupType::Fallback, std::nullopt, "mine", "mine"},
      {GroupType::Selector, std::nullopt, "", ""},
      {GroupType::Selector, "now", "", "now"},
      {GroupType::Selector, "now", "mine", "mine"},
  };
  for (const auto& c : cases) {
    Group g;
    g.type = c.type;
    g.now = c.now;
    EXPECT_EQ(g.getCurrentSelectedName(c.stored), c.expected) << enumText(c.type) << " " << c.stored;
  }
  const std::vector<Group> groups = {copyWith(Group{}, [](Group& g) { g.name = "A"; })};
  EXPECT_EQ(getGroup(groups, "A")->name, "A");
  EXPECT_EQ(getGroup(groups, "B"), std::nullopt);
}

TEST(RuntimeRecords, DelayOrderAndTrafficTexts) {
  // Plain numeric order would put -1 and 0 in front. The expected order keeps the tested delays 35
  // and 120 first, then the untested 0, then the failed -1.
  std::vector<DelayState> delays = {{120}, {0}, {-1}, {35}};
  std::sort(delays.begin(), delays.end(), [](auto& a, auto& b) { return a.compareTo(b) < 0; });
  EXPECT_EQ(delays, (std::vector<DelayState>{{35}, {120}, {0}, {-1}}));

  // 1536 / 1024 is 1.5 and the second value is 1.25 in units of 1024 × 1024. The tray title rounds
  // these to whole numbers, 2 and 1, while the other two texts keep one decimal, 1.5 and 1.3.
  const Traffic t{1536, 1048576 * 1.25};
  EXPECT_EQ(t.trayTitle(), "2 KB/s \n 1 MB/s");
  EXPECT_EQ(t.desc(), "1.5KB ↑ 1.3MB ↓");
  EXPECT_EQ(t.speedText(), "↑ 1.5KB/s   ↓ 1.3MB/s");
  EXPECT_EQ(Traffic::fromJson(Json::parse(R"({"up": 1.5})")), (Traffic{1.5, 0}));
  // Whole values are written without a fraction, and "up" comes before "down", so keys follow
  // member order rather than the alphabet.
  EXPECT_EQ(Traffic{3}.toJson().dump(), R"({"up":3,"down":0})");

  // The time is taken once and passed in, so the gap is exactly 300 seconds however slowly the
  // test runs.
  const QDateTime now = QDateTime::currentDateTime();
  EXPECT_EQ((FileInfo{1536, now.addSecs(-300)}).desc(now), "1.5KB  ·  5 minutes ago");
}

TEST(RuntimeRecords, ConnectionsFilter) {
  const auto a = tracker("tcp", "Example.COM", "1.1.1.1", "443", "curl", 0, {"proxy", "Node"});
  const auto b = tracker("udp", "other.net", "2.2.2.2", "53", "dig", 0, {"DIRECT"});
  const std::vector<TrackerInfo> all = {a, b};
  struct Case {
    std::vector<std::string> keywords;
    std::string query;
    std::vector<TrackerInfo> expected;
  };
  // Keywords and query must all match. In the row with "proxy" and "curl" both keywords fit the
  // first tracker, but the query "udp" fits just the second, so nothing is left.
  const std::vector<Case> cases = {
      {{}, "", all},
      {{}, "  example ", {a}},  // trimmed, any letter case
      {{}, "proxynode", {a}},   // chains joined without separator
      {{"Proxy"}, "", {}},      // keywords compare exactly
      {{"proxy"}, "", {a}},
      {{"dig"}, "", {b}},  // the process name counts as a keyword target
      {{"proxy", "curl"}, "udp", {}},
      {{}, "2.2", {b}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ((TrackerInfosState{all, c.keywords, c.query, true}).list(), c.expected);
  }
}

TEST(RuntimeRecords, LogsFilter) {
  // The first payload has two blanks before "Example" and the second has one; the query rows below
  // depend on that difference.
  const Log info{LogLevel::info, "Dial  Example failed", "t"};
  const Log error{LogLevel::error, "dial example", "t"};
  const std::vector<Log> all = {info, error};
  struct Case {
    std::vector<std::string> keywords;
    std::string query;
    std::vector<Log> expected;
  };
  // A line has a single level, so asking for "info" and "error" together finds nothing. The query
  // with one blank finds both lines, since two blanks also contain one.
  const std::vector<Case> cases = {
      {{}, "", all},
      {{"info"}, "", {info}},
      {{"info", "error"}, "", {}},
      {{}, " example", {info, error}},
      {{}, "  example", {info}},  // blanks are matched as typed
      {{}, "err", {error}},       // the level name matches too
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("[" + c.query + "]");
    EXPECT_EQ((LogsState{all, c.keywords, c.query, true}).list(), c.expected);
  }
}

}  // namespace
}  // namespace norvane
