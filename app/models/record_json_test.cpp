// The stored JSON form of every app record, pinned by files: each record's
// full sample in "records_full.json" must read and write back byte for byte,
// and "records_golden.json" holds what each record writes for an empty object
// and, key by key, for a missing key, null and values of the wrong type
// (either the value written back or "refused"). NORVANE_UPDATE_GOLDEN=1
// writes the second file anew, to be looked at before it is committed.
#include "app/models/record_json.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include "app/models/config.h"
#include "app/models/runtime.h"

namespace norvane {
namespace {

std::string fixturePath(const std::string& name) { return std::string(NORVANE_MODELS_TESTDATA) + "/" + name; }

std::string readFixture(const std::string& name) {
  std::ifstream in(fixturePath(name), std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Reads a record from JSON and writes it back.
using RoundTrip = std::function<Json(const Json&)>;

template <class T>
RoundTrip byReference() {
  return [](const Json& json) { return T::fromJson(json).toJson(); };
}

template <class T>
RoundTrip byPointer() {
  return [](const Json& json) { return T::fromJson(&json).toJson(); };
}

const std::map<std::string, RoundTrip>& records() {
  static const std::map<std::string, RoundTrip> table = {
      {"Config", [](const Json& j) { return Config::compatibleFromJson(j).toJson(); }},
      {"AppSettingProps", [](const Json& j) { return AppSettingProps::safeFromJson(&j).toJson(); }},
      {"Profile", byReference<Profile>()},
      {"SubscriptionInfo", byReference<SubscriptionInfo>()},
      {"OverrideData", byReference<OverrideData>()},
      {"OverrideRule", byReference<OverrideRule>()},
      {"Overwrite", byReference<Overwrite>()},
      {"StandardOverwrite", byReference<StandardOverwrite>()},
      {"ScriptOverwrite", byReference<ScriptOverwrite>()},
      {"HotKeyAction", byReference<HotKeyAction>()},
      {"DAV", byReference<DAV>()},
      {"NetworkProps", byPointer<NetworkProps>()},
      {"VpnProps", byPointer<VpnProps>()},
      {"AccessControl", byReference<AccessControl>()},
      {"ThemeProps", byReference<ThemeProps>()},
      {"TextScale", byReference<TextScale>()},
      {"ProxiesStyle", byPointer<ProxiesStyle>()},
      {"WindowProps", byPointer<WindowProps>()},
      {"Script", byReference<Script>()},
      {"Rule", byReference<Rule>()},
      {"TravineConfig", byReference<TravineConfig>()},
      {"Tun", byReference<Tun>()},
      {"Dns", byReference<Dns>()},
      {"FallbackFilter", byReference<FallbackFilter>()},
      {"GeoXUrl", byReference<GeoXUrl>()},
      {"ProxyGroup", byReference<ProxyGroup>()},
      {"Metadata", byReference<Metadata>()},
      {"TrackerInfo", byReference<TrackerInfo>()},
      {"Log",
       [](const Json& j) {
         // A line is stamped when it is read; the stamp is checked and then
         // replaced so that the written form can be compared.
         Log log = Log::fromJson(j);
         const QDateTime stamp = QDateTime::fromString(QString::fromStdString(log.dateTime), "yyyy-MM-dd HH:mm:ss");
         EXPECT_LE(std::abs(stamp.secsTo(QDateTime::currentDateTime())), 5) << log.dateTime;
         log.dateTime = "stamped";
         return log.toJson();
       }},
      {"Proxy", byReference<Proxy>()},
      {"Group", byReference<Group>()},
      {"Traffic", byReference<Traffic>()},
  };
  return table;
}

// The written record, or "refused" when the reader rejects the input.
Json outcome(const RoundTrip& roundTrip, const Json& input) {
  auto written = tryRead([&] { return roundTrip(input); });
  return written ? *written : Json("refused");
}

// Stand-ins for a key's value: missing, null and one value of each JSON kind.
const std::vector<std::pair<std::string, Json>>& variants() {
  static const std::vector<std::pair<std::string, Json>> list = {
      {"null", Json(nullptr)}, {"true", Json(true)},       {"-1", Json(-1)},
      {"1.5", Json(1.5)},      {"1e300", Json(1e300)},     {"text", Json("x")},
      {"list", Json::array()}, {"object", Json::object()}, {"texts", Json::array({"x", "y"})},
  };
  return list;
}

// What the readers and writers do today, computed from the full samples.
Json observe(const Json& samples) {
  Json out = Json::object();
  for (const auto& [name, roundTrip] : records()) {
    const Json& full = samples.at(name);
    Json entry = Json::object();
    entry["empty"] = outcome(roundTrip, Json::object());
    Json keys = Json::object();
    for (const auto& [key, value] : full.items()) {
      Json byVariant = Json::object();
      auto keyOf = [&](const Json& written) { return written.is_object() ? written.at(key) : written; };
      Json input = full;
      input.erase(key);
      byVariant["missing"] = keyOf(outcome(roundTrip, input));
      for (const auto& [label, replacement] : variants()) {
        input = full;
        input[key] = replacement;
        byVariant[label] = keyOf(outcome(roundTrip, input));
      }
      keys[key] = std::move(byVariant);
    }
    entry["keys"] = std::move(keys);
    out[name] = std::move(entry);
  }
  return out;
}

TEST(RecordJson, FullSamplesWriteBackByteForByte) {
  const Json samples = Json::parse(readFixture("records_full.json"));
  ASSERT_EQ(samples.size(), records().size());
  for (const auto& [name, roundTrip] : records()) {
    SCOPED_TRACE(name);
    const Json& full = samples.at(name);
    EXPECT_EQ(roundTrip(full).dump(2), full.dump(2));
  }
}

TEST(RecordJson, MissingKeysNullsAndWrongTypesReadAsPinned) {
  const Json samples = Json::parse(readFixture("records_full.json"));
  const Json observed = observe(samples);
  if (std::getenv("NORVANE_UPDATE_GOLDEN")) {
    std::ofstream(fixturePath("records_golden.json"), std::ios::binary) << observed.dump(1) << "\n";
    GTEST_SKIP() << "records_golden.json written anew";
  }
  const Json golden = Json::parse(readFixture("records_golden.json"));
  ASSERT_EQ(golden.size(), observed.size());
  for (const auto& [name, entry] : golden.items()) {
    SCOPED_TRACE(name);
    EXPECT_EQ(observed.at(name).at("empty"), entry.at("empty"));
    for (const auto& [key, byVariant] : entry.at("keys").items()) {
      for (const auto& [label, expected] : byVariant.items()) {
        EXPECT_EQ(observed.at(name).at("keys").at(key).at(label), expected) << key << " = " << label;
      }
    }
  }
}

TEST(RecordJson, KeyCases) {
  struct Case {
    const char* name;
    KeyCase keyCase;
    const char* key;
  } cases[] = {
      {"sourceIP", KeyCase::camel, "sourceIP"},
      {"preferH3", KeyCase::kebab, "prefer-h3"},
      {"proxyServerNameserver", KeyCase::kebab, "proxy-server-nameserver"},
      {"useSystemHosts", KeyCase::snake, "use_system_hosts"},
      {"ipv6", KeyCase::kebab, "ipv6"},
      {"geoXUrl", KeyCase::kebab, "geo-x-url"},
  };
  for (const auto& c : cases) EXPECT_EQ(storedKey(c.name, c.keyCase), c.key) << c.name;
}

}  // namespace
}  // namespace norvane
