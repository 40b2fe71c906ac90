// Records of what the core reports while it runs (connections, log lines,
// groups, traffic) and small result records, with the operations the screens,
// the tray and the state layer apply to them.
#pragma once

#include <QDateTime>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/models/format.h"
#include "app/models/json_read.h"
#include "app/models/record.h"

namespace norvane {

struct Metadata {
  std::int64_t uid = 0;
  std::string network;
  std::string sourceIP;
  std::string sourcePort;
  std::string destinationIP;
  std::string destinationPort;
  std::string host;
  std::optional<DnsMode> dnsMode;
  std::string process;
  std::string processPath;
  std::string remoteDestination;
  std::vector<std::string> sourceGeoIP;
  std::vector<std::string> destinationGeoIP;
  std::string destinationIPASN;
  std::string sourceIPASN;
  std::string specialRules;
  std::string specialProxy;

  static Metadata fromJson(const Json& json);  // throws FormatError
  Json toJson() const;
  bool operator==(const Metadata&) const = default;
};
NORVANE_RECORD(Metadata, uid, network, sourceIP, sourcePort, destinationIP, destinationPort, host, dnsMode, process,
               processPath, remoteDestination, sourceGeoIP, destinationGeoIP, destinationIPASN, sourceIPASN,
               specialRules, specialProxy)

// One live connection or one new request.
struct TrackerInfo {
  std::string id;
  std::int64_t upload = 0;
  std::int64_t download = 0;
  QDateTime start;
  Metadata metadata;
  std::vector<std::string> chains;
  std::string rule;
  std::string rulePayload;
  std::optional<std::int64_t> downloadSpeed;
  std::optional<std::int64_t> uploadSpeed;

  static TrackerInfo fromJson(const Json& json);  // throws FormatError
  Json toJson() const;
  // The process name, with "(uid)" when the uid is not 0.
  std::string progressText() const;
  // "tcp://host/1.2.3.4:443": network, the non-empty of host and IP, the port.
  std::string desc() const;
  bool operator==(const TrackerInfo&) const = default;
};
NORVANE_RECORD(TrackerInfo, id, upload, download, start, metadata, chains, rule, rulePayload, downloadSpeed,
               uploadSpeed)

// One log line; its time is stamped when the record is made or read.
struct Log {
  LogLevel logLevel = LogLevel::info;
  std::string payload;
  std::string dateTime;  // local time, YYYY-MM-DD HH:MM:SS

  // An info line of the app's own, stamped now.
  static Log app(std::string payload);
  static Log make(LogLevel level, std::string payload);
  static Log fromJson(const Json& json);  // throws FormatError
  Json toJson() const;
  bool operator==(const Log&) const = default;
};
NORVANE_RECORD(Log, logLevel, payload, dateTime)

struct Proxy {
  std::string name;
  std::string type;
  std::optional<std::string> now;

  static Proxy fromJson(const Json& json);  // throws FormatError
  Json toJson() const;
  bool operator==(const Proxy&) const = default;
};
NORVANE_RECORD(Proxy, name, type, now)

struct Group {
  GroupType type = GroupType::Selector;
  std::vector<Proxy> all;
  std::optional<std::string> now;
  std::optional<bool> hidden;
  std::optional<std::string> testUrl;
  std::string icon;
  std::string name;

  static Group fromJson(const Json& json);  // throws FormatError
  Json toJson() const;
  // The member the group is on, given the name the user stored for it.
  std::string getCurrentSelectedName(const std::string& proposalName) const;
  bool operator==(const Group&) const = default;
};
NORVANE_RECORD(Group, type, all, now, hidden, testUrl, icon, name)

std::optional<Group> getGroup(const std::vector<Group>& groups, const std::string& name);

// A rate (bytes per second) or a running total.
struct Traffic {
  double up = 0;
  double down = 0;

  static Traffic fromJson(const Json& json);  // throws FormatError
  Json toJson() const;
  std::string trayTitle() const;
  std::string desc() const;
  std::string speedText() const;
  double speed() const { return up + down; }
  bool operator==(const Traffic&) const = default;
};
NORVANE_RECORD(Traffic, up, down)

// The mean of the newest `window` per-second rate samples (all of them when
// fewer). A download the client drains more slowly than the server sends
// reaches the engine in bursts, one every few seconds, so a single second's
// sample swings between none and a multiple of the real rate; six seconds
// hold a whole number of bursts of a period of one, two or three seconds.
Traffic meanRate(const std::vector<Traffic>& samples, std::size_t window = 6);

// Delay in ms: 0 not tested, negative failed.
struct DelayState {
  std::int64_t delay = 0;

  // Tested first (ascending), then untested, then failed.
  int compareTo(const DelayState& other) const;
  bool operator==(const DelayState&) const = default;
};
NORVANE_RECORD(DelayState, delay)

struct FileInfo {
  std::int64_t size = 0;
  QDateTime lastModified;

  // "1.5KB  ·  5 minutes ago".
  std::string desc(const QDateTime& now = QDateTime::currentDateTime()) const;
  bool operator==(const FileInfo&) const = default;
};
NORVANE_RECORD(FileInfo, size, lastModified)

struct IpInfo {
  std::string ip;
  std::string countryCode;
  bool operator==(const IpInfo&) const = default;
};
NORVANE_RECORD(IpInfo, ip, countryCode)

// View state of the logs page.
struct LogsState {
  std::vector<Log> logs;
  std::vector<std::string> keywords;
  std::string query;
  bool autoScrollToEnd = true;

  // The lines the page shows for the query and keywords.
  std::vector<Log> list() const;
  bool operator==(const LogsState&) const = default;
};
NORVANE_RECORD(LogsState, logs, keywords, query, autoScrollToEnd)

// View state of the connections and requests pages.
struct TrackerInfosState {
  std::vector<TrackerInfo> trackerInfos;
  std::vector<std::string> keywords;
  std::string query;
  bool autoScrollToEnd = true;

  std::vector<TrackerInfo> list() const;
  bool operator==(const TrackerInfosState&) const = default;
};
NORVANE_RECORD(TrackerInfosState, trackerInfos, keywords, query, autoScrollToEnd)

// Parses the core's RFC 3339 time (with offset); digits beyond microseconds are dropped.
std::optional<QDateTime> parseCoreTime(std::string_view text);

}  // namespace norvane
