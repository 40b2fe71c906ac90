/*
 * Pins down how stored settings are read, migrated and written back. Fixture files cover a full
 * record and an older layout; the smaller rules are tables of JSON snippets, each paired with a
 * check on the resulting Config or with the expectation of a FormatError. Most snippets go through
 * Config::compatibleFromJson(), so migration runs ahead of the read there as well. The theme's
 * number ranges are tested on ThemeProps directly, because inside a Config an unreadable theme can
 * be replaced by the default one.
 */
#include "app/models/config.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace norvane {
namespace {

// Opened as binary so that the text can be compared byte for byte. A file that cannot be opened
// gives an empty string, which the round-trip test checks for before parsing.
std::string readFixture(const std::string& name) {
  std::ifstream in(std::string(NORVANE_MODELS_TESTDATA) + "/" + name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(Config, EveryFieldSetRoundTripsByteForByte) {
  const std::string golden = readFixture("config_full.json");
  ASSERT_FALSE(golden.empty());
  const Config config = Config::compatibleFromJson(Json::parse(golden));
  // The fixture has to keep the writer's exact form: its key order, two-space indentation and one
  // final newline.
  EXPECT_EQ(config.toJson().dump(2) + "\n", golden);
  // Every field differs from the default, so a field the reader drops shows up here too.
  using Members = boost::describe::describe_members<Config, boost::describe::mod_public>;
  const Config defaults;
  // Walks the described members of Config, so a new field added to its NORVANE_RECORD list fails
  // here until the fixture gives it a value other than the default. The comparison is per
  // top-level member: a nested record passes once any one of its own fields differs.
  boost::mp11::mp_for_each<Members>(
      [&](auto member) { EXPECT_FALSE(config.*member.pointer == defaults.*member.pointer) << member.name; });
  EXPECT_EQ(config.currentProfile()->label, "Work");
  EXPECT_EQ(Config::fromJson(config.toJson()), config);
  // Equal records must hash equally, even when they were built by separate reads.
  EXPECT_EQ(hashOf(Config::fromJson(config.toJson())), hashOf(config));
}

TEST(Config, OlderLayoutMigrates) {
  const Config migrated = Config::compatibleFromJson(Json::parse(readFixture("config_legacy.json")));
  // The expected fixture is read with fromJson(), without migration, so it has to be in the
  // present layout already. Comparing against it catches a migrated value that lands in the wrong
  // place.
  const Config expected = Config::fromJson(Json::parse(readFixture("config_legacy_expected.json")));
  EXPECT_EQ(migrated, expected);
  EXPECT_TRUE(migrated.vpnProps.accessControl.enable);
  EXPECT_EQ(migrated.vpnProps.accessControl.acceptList, std::vector<std::string>{"com.a"});
  EXPECT_EQ(migrated.scripts.at(0).label, "old");
  const Json written = migrated.toJson();
  EXPECT_FALSE(written.contains("scriptProps"));
  EXPECT_FALSE(written.contains("accessControl"));
  // Config has 14 described fields, so this count also rules out any leftover key that the two
  // checks above do not name.
  EXPECT_EQ(written.size(), 14u);
}

TEST(Config, MigrationCases) {
  struct Case {
    const char* json;
    std::function<bool(const Config&)> check;
  };
  const std::vector<Case> cases = {
      // Without vpnProps the old access control is dropped.
      {R"({"isAccessControl": true, "accessControl": {"acceptList": ["a"]}})",
       [](const Config& c) { return c.vpnProps == VpnProps{}; }},
      // isAccessControl missing: the old object's enable becomes null, which reads as false.
      {R"({"accessControl": {"enable": true}, "vpnProps": {}})",
       [](const Config& c) { return !c.vpnProps.accessControl.enable; }},
      // "scripts" wins over the old key.
      {R"({"scripts": [{"id": "n", "label": "new", "content": ""}],
           "scriptProps": {"scripts": [{"id": "o", "label": "old", "content": ""}]}})",
       [](const Config& c) { return c.scripts.size() == 1 && c.scripts[0].id == "n"; }},
      // An access control of another shape ends the migration: the scripts are not moved.
      {R"({"accessControl": 3, "scriptProps": {"scripts": [{"id": "o", "label": "old", "content": ""}]}})",
       [](const Config& c) { return c.scripts.empty(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_TRUE(c.check(Config::compatibleFromJson(Json::parse(c.json))));
  }
}

// An empty object must give the same record as default construction, so the form readers and the
// member initialisers have to agree on every default.
TEST(Config, DefaultsFillAMinimalDocument) {
  const Config c = Config::compatibleFromJson(Json::parse("{}"));
  EXPECT_EQ(c, Config{});
  EXPECT_EQ(c.themeProps, ThemeProps::defaultThemeProps());
  EXPECT_EQ(c.themeProps.primaryColor, 0xFF4A90E2);
  EXPECT_EQ(c.appSetting, AppSettingProps{});
  EXPECT_EQ(c.appSetting.dashboardWidgets.size(), 7u);
  EXPECT_EQ(c.networkProps.bypassDomain.size(), 17u);
  EXPECT_EQ(c.networkProps.bypassDomain[13], "172.2*");
  EXPECT_EQ(c.windowProps.size(), QSizeF(945, 690));
  EXPECT_EQ(c.currentProfile(), std::nullopt);
  const Json written = c.toJson();
  // Unset optional values are written as null and their keys are kept, which is why the key counts
  // of written records match their field counts.
  EXPECT_TRUE(written["currentProfileId"].is_null());
  EXPECT_TRUE(written["dav"].is_null());
  EXPECT_EQ(Config::fromJson(written), c);
  // One key for each described field of AppSettingProps, with the unset locale among them.
  EXPECT_EQ(written["appSetting"].size(), 22u);
}

// The four page switches start on without a panel unless the stored record
// holds a value for them; a panel keeps the defaults (off).
TEST(Config, PageSwitchesWithoutAPanel) {
  struct Case {
    const char* why;
    bool panel;
    const char* stored;  // the stored settings record; null: nothing stored
    bool profiles, proxies, requests, connections;
  };
  const Case cases[] = {
      {"a fresh home without a panel", false, nullptr, true, true, true, true},
      {"a fresh home with a panel", true, nullptr, false, false, false, false},
      {"a stored off holds", false, R"({"appSetting":{"openProfiles":false,"openRequests":true}})", false, true, true,
       true},
      {"a stored record without the keys", false, R"({"appSetting":{"autoRun":true}})", true, true, true, true},
      {"with a panel a stored on holds", true, R"({"appSetting":{"openProxies":true}})", false, true, false, false},
  };
  for (const Case& c : cases) {
    const std::optional<Json> stored = c.stored ? std::optional<Json>(Json::parse(c.stored)) : std::nullopt;
    // The record is read from the same JSON that is handed to withPageDefaults(), as that function
    // expects. In the third row openProfiles stays off because false was stored, while
    // openProxies, absent from the JSON, is turned on.
    const AppSettingProps read = stored ? Config::compatibleFromJson(*stored).appSetting : AppSettingProps{};
    const AppSettingProps got = withPageDefaults(read, c.panel, stored ? &*stored : nullptr);
    EXPECT_EQ(got.openProfiles, c.profiles) << c.why;
    EXPECT_EQ(got.openProxies, c.proxies) << c.why;
    EXPECT_EQ(got.openRequests, c.requests) << c.why;
    EXPECT_EQ(got.openConnections, c.connections) << c.why;
    EXPECT_EQ(got.openLogs, read.openLogs) << c.why << ": the logs page is not one of them";
  }
}

TEST(Config, ReadingRules) {
  struct Case {
    const char* json;
    std::function<bool(const Config&)> check;
  };
  // Inputs that must be accepted, with the value each one turns into. A null testUrl takes the
  // default, but an empty one is kept as the user's value.
  const std::vector<Case> reads = {
      {R"({"appSetting": {"dashboardWidgets": ["networkSpeed", "speedometer"]}})",
       [](const Config& c) { return c.appSetting.dashboardWidgets == AppSettingProps::defaultDashboardWidgets(); }},
      {R"({"appSetting": {"dashboardWidgets": ["networkSpeed", 1]}})",
       [](const Config& c) { return c.appSetting.dashboardWidgets.size() == 7; }},
      {R"({"appSetting": {"dashboardWidgets": []}})",
       [](const Config& c) { return c.appSetting.dashboardWidgets.empty(); }},
      {R"({"appSetting": {"testUrl": null}})",
       [](const Config& c) { return c.appSetting.testUrl == AppSettingProps::kDefaultTestUrl; }},
      {R"({"appSetting": {"testUrl": ""}})", [](const Config& c) { return c.appSetting.testUrl.empty(); }},
      {R"({"themeProps": {"themeMode": "dark"}})",
       [](const Config& c) {
         // A theme object that is present but sparse does not take on the default theme: its
         // missing primaryColor reads as none, not as 0xFF4A90E2. The default theme applies when
         // the object is absent or, as in the next row, cannot be read.
         return !c.themeProps.primaryColor && c.themeProps.primaryColors == ThemeProps::presetColors() &&
                c.themeProps.schemeVariant == DynamicSchemeVariant::content && !c.themeProps.textScale.enable &&
                c.themeProps.textScale.scale == 1.0;
       }},
      {R"({"themeProps": {"themeMode": "dim"}})",
       [](const Config& c) { return c.themeProps == ThemeProps::defaultThemeProps(); }},
      {R"({"themeProps": {"primaryColor": 4283076834.7, "primaryColors": [1.5]}})",
       [](const Config& c) { return c.themeProps.primaryColor == 4283076834 && c.themeProps.primaryColors[0] == 1; }},
      {R"({"windowProps": {"width": 1200, "height": 800}})",
       [](const Config& c) { return c.windowProps.size() == QSizeF(1200, 800) && c.windowProps.width == 1200.0; }},
      {R"({"windowProps": {"width": 1200.0, "height": 0.0}})",
       [](const Config& c) { return c.windowProps.size() == QSizeF(945, 690); }},
      {R"({"hotKeyActions": [{"action": "tun", "key": null, "modifiers": ["shift", "shift", "alt"]}]})",
       [](const Config& c) {
         // Modifiers compare as a set: shift, shift, alt equals alt, shift and counts two. A null
         // key and a missing key are the same too.
         const auto other = HotKeyAction::fromJson(Json::parse(R"({"action": "tun", "modifiers": ["alt", "shift"]})"));
         return c.hotKeyActions[0] == other && !other.key && other.modifiers.size() == 2;
       }},
      {R"({"dav": {"uri": "u", "user": "n", "password": "secret"}})",
       [](const Config& c) {
         // The text form of the record must leave the password out, so that printing the settings
         // does not reveal it.
         return c.dav->fileName == "backup.zip" && toText(*c.dav).find("secret") == std::string::npos;
       }},
  };
  for (const auto& c : reads) {
    SCOPED_TRACE(c.json);
    EXPECT_TRUE(c.check(Config::compatibleFromJson(Json::parse(c.json))));
  }

  // Inputs that must fail the whole read. Compare "themeProps": "dark" here with the "dim" theme
  // mode above: a bad value inside a theme object falls back to the default theme, but a theme
  // that is no object at all is an error. Enum words are matched with their case, so "Rule" is
  // refused as a mode.
  const std::vector<const char*> failures = {
      R"({"appSetting": {"recoveryStrategy": "merge"}})",
      R"({"appSetting": {"autoRun": 1}})",
      R"({"appSetting": {"dashboardWidgets": "networkSpeed"}})",
      R"({"appSetting": []})",
      R"({"themeProps": "dark"})",
      R"({"profiles": {}})",
      R"({"profiles": [1]})",
      R"({"overrideDns": "true"})",
      R"({"currentProfileId": 7})",
      R"({"networkProps": {"routeMode": "all"}})",
      R"({"vpnProps": {"accessControl": {"mode": "acceptAll"}}})",
      R"({"proxiesStyle": {"layout": "wide"}})",
      R"({"windowProps": {"top": "1"}})",
      R"({"hotKeyActions": [{"key": 4}]})",
      R"({"hotKeyActions": [{"action": "quit"}]})",
      R"({"hotKeyActions": [{"action": "tun", "modifiers": ["super"]}]})",
      R"({"dav": {"uri": "u", "user": "n"}})",
      R"({"scripts": [{"id": "1", "label": "l"}]})",
      R"({"patchTravineConfig": {"mode": "Rule"}})",
      R"({"rules": [{"id": "1"}]})",
  };
  for (const char* json : failures) {
    SCOPED_TRACE(json);
    EXPECT_THROW(Config::compatibleFromJson(Json::parse(json)), FormatError);
  }
}

TEST(Config, ScriptsAndTextForm) {
  // Both scripts get the same label and content, so the generated id is the only thing that can
  // tell them apart.
  const Script a = Script::create("l", "c");
  const Script b = Script::create("l", "c");
  EXPECT_NE(a.id, b.id);
  EXPECT_NE(a, b);
  const std::vector<Script> scripts{a, b};
  EXPECT_EQ(getScript(scripts, b.id), b);
  EXPECT_EQ(getScript(scripts, std::nullopt), std::nullopt);
  // Pins the text form of numbers and unset values: the whole number 1200 is shown as a real,
  // 1200.0, and an unset position as null.
  EXPECT_EQ(toText(WindowProps{.width = 1200, .height = 0}),
            "WindowProps(width: 1200.0, height: 0.0, top: null, left: null)");
  // rfind with position 0 can match only at the start, so this is a prefix test and the rest of
  // the long text stays free to change.
  EXPECT_EQ(toText(Config{}).rfind("Config(appSetting: AppSettingProps(locale: null, dashboardWidgets: "
                                   "[DashboardWidget.networkSpeed, ",
                                   0),
            0u);
}

}  // namespace
}  // namespace norvane

namespace norvane {
namespace {

// Stored reals outside the 64-bit range are format errors like any wrong
// type, never a conversion with undefined behaviour.
TEST(ThemeProps, NumbersOutsideTheIntegerRangeAreFormatErrors) {
  // A colour must lie between 0 and 4294967295 once its fraction is dropped. The rows fail for
  // different reasons: -9.2e18 still fits a signed 64-bit integer but is negative, 4294967296 is
  // one too large, and 9.3e18 lies beyond the signed 64-bit maximum of about 9.22e18, so it has to
  // be refused before it is converted. In a list, one bad entry fails the whole read, as with 1.5
  // beside 9.3e18.
  struct Case {
    const char* json;
    bool ok;
  } cases[] = {
      {R"({"primaryColor": 4283076834.7})", true},     {R"({"primaryColor": -9.2e18})", false},
      {R"({"primaryColor": 4294967295})", true},       {R"({"primaryColor": 4294967296})", false},
      {R"({"primaryColors": [0, 4294967295]})", true}, {R"({"primaryColors": [-1]})", false},
      {R"({"primaryColor": 1e300})", false},           {R"({"primaryColor": 9.3e18})", false},
      {R"({"primaryColor": -9.3e18})", false},         {R"({"primaryColor": 18446744073709551615})", false},
      {R"({"primaryColors": [1.5, 9.3e18]})", false},  {R"({"primaryColors": [1e300]})", false},
  };
  for (const auto& c : cases) {
    bool ok = true;
    try {
      // Only FormatError counts as a refusal; an exception of another type leaves the loop and
      // fails the test.
      ThemeProps::fromJson(Json::parse(c.json));
    } catch (const FormatError&) {
      ok = false;
    }
    EXPECT_EQ(ok, c.ok) << c.json;
  }
}

}  // namespace
}  // namespace norvane
