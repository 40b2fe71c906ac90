#include "app/models/runtime.h"

#include <QString>
#include <algorithm>
#include <cmath>
#include <regex>

namespace norvane {
namespace {

std::string lower(const std::string& text) { return QString::fromStdString(text).toLower().toStdString(); }

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

Json numberJson(double value) {
  if (std::trunc(value) == value && std::abs(value) < 9.0e15) return Json(static_cast<std::int64_t>(value));
  return Json(value);
}

std::string nowText() {
  return QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")).toStdString();
}

int rank(std::int64_t delay) { return delay > 0 ? 0 : delay == 0 ? 1 : 2; }

}  // namespace

std::optional<QDateTime> parseCoreTime(std::string_view text) {
  // Qt keeps milliseconds: cut a longer fraction before parsing.
  static const std::regex fraction(R"(^(.*T\d\d:\d\d:\d\d)\.(\d+)(.*)$)");
  std::string normalized(text);
  std::smatch m;
  if (std::regex_match(normalized, m, fraction)) {
    normalized = m[1].str() + "." + m[2].str().substr(0, 3) + m[3].str();
  }
  const QDateTime parsed = QDateTime::fromString(QString::fromStdString(normalized), Qt::ISODateWithMs);
  if (!parsed.isValid()) return std::nullopt;
  return parsed;
}

Metadata Metadata::fromJson(const Json& json) {
  const JsonObject o(json, "Metadata");
  return Metadata{
      .uid = o.integer("uid", 0),
      .network = o.text("network", ""),
      .sourceIP = o.text("sourceIP", ""),
      .sourcePort = o.text("sourcePort", ""),
      .destinationIP = o.text("destinationIP", ""),
      .destinationPort = o.text("destinationPort", ""),
      .host = o.text("host", ""),
      .dnsMode = o.optionalWord<DnsMode>("dnsMode"),
      .process = o.text("process", ""),
      .processPath = o.text("processPath", ""),
      .remoteDestination = o.text("remoteDestination", ""),
      .sourceGeoIP = o.textList("sourceGeoIP"),
      .destinationGeoIP = o.textList("destinationGeoIP"),
      .destinationIPASN = o.text("destinationIPASN", ""),
      .sourceIPASN = o.text("sourceIPASN", ""),
      .specialRules = o.text("specialRules", ""),
      .specialProxy = o.text("specialProxy", ""),
  };
}

Json Metadata::toJson() const {
  return Json{{"uid", uid},
              {"network", network},
              {"sourceIP", sourceIP},
              {"sourcePort", sourcePort},
              {"destinationIP", destinationIP},
              {"destinationPort", destinationPort},
              {"host", host},
              {"dnsMode", jsonOrNull(dnsMode)},
              {"process", process},
              {"processPath", processPath},
              {"remoteDestination", remoteDestination},
              {"sourceGeoIP", sourceGeoIP},
              {"destinationGeoIP", destinationGeoIP},
              {"destinationIPASN", destinationIPASN},
              {"sourceIPASN", sourceIPASN},
              {"specialRules", specialRules},
              {"specialProxy", specialProxy}};
}

TrackerInfo TrackerInfo::fromJson(const Json& json) {
  const JsonObject o(json, "TrackerInfo");
  const std::string startText = o.requiredText("start");
  auto start = parseCoreTime(startText);
  if (!start) o.fail("start", "an RFC 3339 date-time", o.required("start"));
  const Json& chains = o.required("chains");
  if (!chains.is_array()) o.fail("chains", "a list of texts", chains);
  return TrackerInfo{
      .id = o.requiredText("id"),
      .upload = o.integer("upload", 0),
      .download = o.integer("download", 0),
      .start = *start,
      .metadata = Metadata::fromJson(o.required("metadata")),
      .chains = o.textList("chains"),
      .rule = o.requiredText("rule"),
      .rulePayload = o.requiredText("rulePayload"),
      .downloadSpeed = o.optionalInteger("downloadSpeed"),
      .uploadSpeed = o.optionalInteger("uploadSpeed"),
  };
}

Json TrackerInfo::toJson() const {
  return Json{{"id", id},
              {"upload", upload},
              {"download", download},
              {"start", start.toString(Qt::ISODateWithMs).toStdString()},
              {"metadata", metadata.toJson()},
              {"chains", chains},
              {"rule", rule},
              {"rulePayload", rulePayload},
              {"downloadSpeed", jsonOrNull(downloadSpeed)},
              {"uploadSpeed", jsonOrNull(uploadSpeed)}};
}

std::string TrackerInfo::progressText() const {
  std::string text = metadata.process;
  if (metadata.uid != 0) text += "(" + std::to_string(metadata.uid) + ")";
  return QString::fromStdString(text).trimmed().toStdString();
}

std::string TrackerInfo::desc() const {
  std::string where;
  for (const std::string* part : {&metadata.host, &metadata.destinationIP}) {
    if (part->empty()) continue;
    if (!where.empty()) where += '/';
    where += *part;
  }
  return metadata.network + "://" + where + ":" + metadata.destinationPort;
}

Log Log::make(LogLevel level, std::string payload) { return Log{level, std::move(payload), nowText()}; }

Log Log::app(std::string payload) { return make(LogLevel::info, std::move(payload)); }

Log Log::fromJson(const Json& json) {
  const JsonObject o(json, "Log");
  // The line is stamped with the time it is read; a sent "dateTime" is not used.
  return make(o.word("LogLevel", LogLevel::info), o.text("Payload", ""));
}

Json Log::toJson() const { return Json{{"LogLevel", logLevel}, {"Payload", payload}, {"dateTime", dateTime}}; }

Proxy Proxy::fromJson(const Json& json) {
  const JsonObject o(json, "Proxy");
  return Proxy{o.requiredText("name"), o.requiredText("type"), o.optionalText("now")};
}

Json Proxy::toJson() const { return Json{{"name", name}, {"type", type}, {"now", jsonOrNull(now)}}; }

Group Group::fromJson(const Json& json) {
  const JsonObject o(json, "Group");
  return Group{
      .type = o.requiredWord<GroupType>("type"),
      .all = o.list<Proxy>("all", [](const Json& j) { return Proxy::fromJson(j); }),
      .now = o.optionalText("now"),
      .hidden = o.optionalBoolean("hidden"),
      .testUrl = o.optionalText("testUrl"),
      .icon = o.text("icon", ""),
      .name = o.requiredText("name"),
  };
}

Json Group::toJson() const {
  return Json{{"type", type},
              {"all", recordListJson(all)},
              {"now", jsonOrNull(now)},
              {"hidden", jsonOrNull(hidden)},
              {"testUrl", jsonOrNull(testUrl)},
              {"icon", icon},
              {"name", name}};
}

std::string Group::getCurrentSelectedName(const std::string& proposalName) const {
  if (isComputedSelected(type)) return now && !now->empty() ? *now : proposalName;
  return !proposalName.empty() ? proposalName : now.value_or("");
}

std::optional<Group> getGroup(const std::vector<Group>& groups, const std::string& name) {
  auto it = std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return g.name == name; });
  if (it == groups.end()) return std::nullopt;
  return *it;
}

Traffic Traffic::fromJson(const Json& json) {
  const JsonObject o(json, "Traffic");
  return Traffic{o.real("up", 0), o.real("down", 0)};
}

Json Traffic::toJson() const { return Json{{"up", numberJson(up)}, {"down", numberJson(down)}}; }

std::string Traffic::trayTitle() const { return shortTraffic(up).show() + "/s \n " + shortTraffic(down).show() + "/s"; }

std::string Traffic::desc() const { return traffic(up).show() + " ↑ " + traffic(down).show() + " ↓"; }

std::string Traffic::speedText() const { return "↑ " + traffic(up).show() + "/s   ↓ " + traffic(down).show() + "/s"; }

int DelayState::compareTo(const DelayState& other) const {
  const int a = rank(delay);
  const int b = rank(other.delay);
  if (a != b) return a - b;
  return delay < other.delay ? -1 : delay > other.delay ? 1 : 0;
}

std::string FileInfo::desc(const QDateTime& now) const {
  return traffic(static_cast<double>(size)).show() + "  ·  " + lastUpdateTimeDesc(lastModified, now);
}

std::vector<Log> LogsState::list() const {
  if (query.empty() && keywords.empty()) return logs;
  const std::string q = lower(query);
  std::vector<Log> out;
  for (const Log& log : logs) {
    const std::string level(enumName(log.logLevel));
    const bool keywordsMatch =
        std::all_of(keywords.begin(), keywords.end(), [&](const std::string& k) { return k == level; });
    if (!keywordsMatch) continue;
    if (contains(lower(log.payload), q) || contains(level, q)) out.push_back(log);
  }
  return out;
}

std::vector<TrackerInfo> TrackerInfosState::list() const {
  if (query.empty() && keywords.empty()) return trackerInfos;
  const std::string q = lower(QString::fromStdString(query).trimmed().toStdString());
  std::vector<TrackerInfo> out;
  for (const TrackerInfo& info : trackerInfos) {
    const auto& chains = info.chains;
    const bool keywordsMatch = std::all_of(keywords.begin(), keywords.end(), [&](const std::string& k) {
      return k == info.metadata.process || std::find(chains.begin(), chains.end(), k) != chains.end();
    });
    if (!keywordsMatch) continue;
    std::string chainText;
    for (const auto& chain : chains) chainText += chain;
    const std::string& joined = chainText;
    for (const std::string* field :
         {&info.metadata.network, &info.metadata.host, &info.metadata.destinationIP, &info.metadata.process, &joined}) {
      if (contains(lower(*field), q)) {
        out.push_back(info);
        break;
      }
    }
  }
  return out;
}

}  // namespace norvane
