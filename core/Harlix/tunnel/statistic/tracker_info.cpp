/*
 * Copies a tracked connection's record and turns it into JSON in two ways: as a tree, or as text
 * appended straight to a string. Both ways go through one template, WriteFields, which is given a
 * small adapter, TreeOut or TextOut, with the same method names. A new field therefore belongs in
 * WriteFields, and a new kind of value needs a method in both adapters. The counters are atomics
 * that are read one by one, so a record written during traffic can pair counts from slightly
 * different moments.
 */
#include "Harlix/tunnel/statistic/tracker_info.h"

#include <time.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "Harlix/common/utils/json_text.h"
#include "Harlix/constant/metadata_json.h"
#include "Harlix/tunnel/statistic/tracker_json.h"

namespace harlix::tunnel::statistic {

// Written out by hand because std::atomic members cannot be copied; a field added to the struct
// must be added here and in the assignment too.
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
  // Integer division rounds toward zero, so a time before 1970 leaves a negative remainder, which
  // the next step moves into range. For -0.25 s, secs is 0 and frac is -250000000; they become -1
  // and 750000000.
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
  // Trailing zeros are cut: 120000000 ns gives ".120000000" and then ".12". The cutting loop stops
  // before the dot because frac is not 0, so some digit is not '0'.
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
    // The sign is taken apart from the size so that both parts print as positive numbers: an
    // offset of -12600 seconds gives "-03:30".
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
    out += buf;
  }
  return out;
}

namespace {

// Both forms of the record get the same keys in the same order, from one list.
template <class Out>
void WriteFields(Out& out, const TrackerInfo& info) {
  out.Text("id", info.uuid.String());
  out.Metadata("metadata", info.metadata);
  out.Number("upload", info.upload_total.load(std::memory_order_relaxed));
  out.Number("download", info.download_total.load(std::memory_order_relaxed));
  out.Text("start", FormatLocalTime(info.start));
  out.Chain("chains", info.chain);
  out.Text("rule", info.rule);
  out.Text("rulePayload", info.rule_payload);
}

struct TreeOut {
  nlohmann::ordered_json& j;
  void Text(const char* key, const std::string& value) { j[key] = value; }
  void Number(const char* key, std::int64_t value) { j[key] = value; }
  // A record without metadata still gets the key, with null as its value, as in TextOut.
  void Metadata(const char* key, const constant::MetadataPtr& m) {
    if (!m) {
      j[key] = nullptr;
      return;
    }
    nlohmann::ordered_json record;
    constant::to_json(record, *m);
    j[key] = std::move(record);
  }
  void Chain(const char* key, const constant::Chain& chain) {
    auto names = nlohmann::ordered_json::array();
    for (const auto& name : chain) names.push_back(name);
    j[key] = std::move(names);
  }
};

struct TextOut {
  common::utils::JSONObjectText& o;
  void Text(const char* key, const std::string& value) { o.Text(key, value); }
  void Number(const char* key, std::int64_t value) { o.Number(key, value); }
  void Metadata(const char* key, const constant::MetadataPtr& m) {
    // The result of the nested append is passed on to the outer object, whose End() gives
    // AppendJSON its return value.
    if (m) {
      o.MemberWritten(constant::AppendJSON(o.Member(key), *m));
    } else {
      o.Null(key);
    }
  }
  void Chain(const char* key, const constant::Chain& chain) { o.TextList(key, chain); }
};

}  // namespace

void to_json(nlohmann::ordered_json& j, const TrackerInfo& info) {
  // Starts from an empty object, so whatever j held before is gone.
  j = nlohmann::ordered_json::object();
  TreeOut out{j};
  WriteFields(out, info);
}

bool AppendJSON(std::string& out, const TrackerInfo& info) {
  common::utils::JSONObjectText object(out);
  TextOut text{object};
  WriteFields(text, info);
  return object.End();
}

}  // namespace harlix::tunnel::statistic
