/*
 * Converts the records for live traffic, connections, logs and proxy groups to and from JSON, and
 * derives the texts, orderings and filtered lists shown for them. Each fromJson and toJson pair
 * goes through one constant form, with custom readers and writers where a field needs its own
 * treatment, such as timestamps and whole numbers. The two list methods filter by keywords first
 * and then by a search text, keeping the stored order.
 */
#include "app/models/runtime.h"

#include <QString>
#include <algorithm>
#include <cmath>
#include <regex>

#include "app/models/record_json.h"

namespace norvane {
namespace {

// Goes through QString so that letters outside ASCII are lowered as well.
std::string lower(const std::string& text) { return QString::fromStdString(text).toLower().toStdString(); }

// An empty part is found in any text, so an empty query filters nothing out.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Whole values are written as integers, 12.0 as 12. The bound lies below 2^53, so each such
// integer is exact in a double and the cast cannot overflow; 1e300, infinity and NaN stay doubles.
Json numberJson(double value) {
  if (std::trunc(value) == value && std::abs(value) < 9.0e15) return Json(static_cast<std::int64_t>(value));
  return Json(value);
}

std::string nowText() {
  return QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")).toStdString();
}

// Sort class of a delay: positive values come first, then zero, then negative ones.
int rank(std::int64_t delay) { return delay > 0 ? 0 : delay == 0 ? 1 : 2; }

// The time has no fallback: the key must hold text, and text that does not parse is reported
// through fail. The dereference relies on fail not returning.
QDateTime readStart(const JsonObject& o, std::string_view key, const QDateTime&) {
  auto start = parseCoreTime(o.requiredText(key));
  if (!start) o.fail(key, "an RFC 3339 date-time", o.required(key));
  return *start;
}

// Milliseconds are written even when zero, so a time read without a fraction gains ".000".
Json writeStart(const QDateTime& start) { return start.toString(Qt::ISODateWithMs).toStdString(); }

// The line is stamped with the time it is read; a sent "dateTime" is not used.
std::string stampNow(const JsonObject&, std::string_view, const std::string&) { return nowText(); }

Json writeNumber(const double& value) { return numberJson(value); }

constexpr auto kMetadataForm = jsonForm<Metadata>(KeyCase::camel);
constexpr auto kTrackerInfoForm = jsonForm<TrackerInfo>(
    KeyCase::camel, field(&TrackerInfo::id).required(), field(&TrackerInfo::start).reads(readStart).writes(writeStart),
    field(&TrackerInfo::metadata).required(), field(&TrackerInfo::chains).required(),
    field(&TrackerInfo::rule).required(), field(&TrackerInfo::rulePayload).required());
// The level and payload are stored under capitalized keys, unlike the camel case of the other
// records. Since dateTime is stamped on reading, reading a written log back does not restore its
// old time.
constexpr auto kLogForm = jsonForm<Log>(KeyCase::camel, field(&Log::logLevel).named("LogLevel"),
                                        field(&Log::payload).named("Payload"), field(&Log::dateTime).reads(stampNow));
constexpr auto kProxyForm =
    jsonForm<Proxy>(KeyCase::camel, field(&Proxy::name).required(), field(&Proxy::type).required());
constexpr auto kGroupForm =
    jsonForm<Group>(KeyCase::camel, field(&Group::type).required(), field(&Group::name).required());
constexpr auto kTrafficForm = jsonForm<Traffic>(KeyCase::camel, field(&Traffic::up).writes(writeNumber),
                                                field(&Traffic::down).writes(writeNumber));

}  // namespace

// Digits past the third are cut, not rounded: "05.123456789Z" becomes "05.123Z" and "05.9999Z"
// becomes "05.999Z". Text without a fraction is parsed unchanged, and the zone suffix is carried
// over. Returns nullopt when Qt finds no valid time.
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

Metadata Metadata::fromJson(const Json& json) { return kMetadataForm.read(json); }

Json Metadata::toJson() const { return kMetadataForm.write(*this); }

TrackerInfo TrackerInfo::fromJson(const Json& json) { return kTrackerInfoForm.read(json); }

Json TrackerInfo::toJson() const { return kTrackerInfoForm.write(*this); }

// Process "curl" with uid 1000 gives "curl(1000)"; uid 0 counts as unset and adds nothing.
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

Log Log::fromJson(const Json& json) { return kLogForm.read(json); }

Json Log::toJson() const { return kLogForm.write(*this); }

Proxy Proxy::fromJson(const Json& json) { return kProxyForm.read(json); }

Json Proxy::toJson() const { return kProxyForm.write(*this); }

Group Group::fromJson(const Json& json) { return kGroupForm.read(json); }

Json Group::toJson() const { return kGroupForm.write(*this); }

// For a computed group its own current choice wins and the proposal only fills in when that is
// null or empty. For the other kinds the proposal wins and the current choice is the fallback.
std::string Group::getCurrentSelectedName(const std::string& proposalName) const {
  if (isComputedSelected(type)) return now && !now->empty() ? *now : proposalName;
  return !proposalName.empty() ? proposalName : now.value_or("");
}

std::optional<Group> getGroup(const std::vector<Group>& groups, const std::string& name) {
  auto it = std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return g.name == name; });
  if (it == groups.end()) return std::nullopt;
  // Returns a copy, so changing it leaves the list as it was; with duplicate names the first group
  // wins.
  return *it;
}

Traffic Traffic::fromJson(const Json& json) { return kTrafficForm.read(json); }

Json Traffic::toJson() const { return kTrafficForm.write(*this); }

// Averages the newest samples, taken from the end of the list. With ups of 1, 2, 3, 4 and a window
// of 2 the result is 3.5. If there are fewer samples than the window, the sum is divided by the
// real count.
Traffic meanRate(const std::vector<Traffic>& samples, std::size_t window) {
  const std::size_t n = std::min(window, samples.size());
  // Guards the division below against an empty list or a zero window.
  if (n == 0) return {};
  Traffic sum;
  for (std::size_t i = samples.size() - n; i < samples.size(); ++i) {
    sum.up += samples[i].up;
    sum.down += samples[i].down;
  }
  return {sum.up / static_cast<double>(n), sum.down / static_cast<double>(n)};
}

std::string Traffic::trayTitle() const { return shortTraffic(up).show() + "/s \n " + shortTraffic(down).show() + "/s"; }

std::string Traffic::desc() const { return traffic(up).show() + " ↑ " + traffic(down).show() + " ↓"; }

std::string Traffic::speedText() const { return "↑ " + traffic(up).show() + "/s   ↓ " + traffic(down).show() + "/s"; }

// Negative means this one sorts first. 120 comes before 0 (ranks 0 and 1), 50 before 120 within
// the same rank, and 0 before -1.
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
    // With no keywords this is true, so the query alone decides.
    const bool keywordsMatch =
        std::all_of(keywords.begin(), keywords.end(), [&](const std::string& k) { return k == level; });
    if (!keywordsMatch) continue;
    if (contains(lower(log.payload), q) || contains(level, q)) out.push_back(log);
  }
  return out;
}

std::vector<TrackerInfo> TrackerInfosState::list() const {
  if (query.empty() && keywords.empty()) return trackerInfos;
  // A query of blanks trims to nothing and matches any field, which leaves the keywords to decide.
  const std::string q = lower(QString::fromStdString(query).trimmed().toStdString());
  std::vector<TrackerInfo> out;
  for (const TrackerInfo& info : trackerInfos) {
    const auto& chains = info.chains;
    // Each keyword has to equal the process name or one whole chain entry, case included; the
    // query below matches parts of text in any case.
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
        // One matching field is enough; going on could add the same connection twice.
        break;
      }
    }
  }
  return out;
}

}  // namespace norvane
