/*
 * Checks the configuration builder end to end and the pure helpers beneath it: rule order, DNS and
 * host merging, provider cache paths, the override script and the hand-over to the core. The
 * fixture gives a real builder two fake ends, a source that serves a profile tree and a set-up
 * that records what it is sent. A test first shapes the state or the served profile, then makes a
 * request, runs the coroutine to its end and compares the tree, the written file or the recorded
 * calls. The request copies the engine settings out of the state, so later changes to those
 * settings must go to the request itself.
 */
#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>
#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <functional>

#include "app/builder/config_builder.h"
#include "app/builder/script_override.h"
#include "app/models/app_path.h"

namespace norvane {
namespace {

const QString kTestdata = QStringLiteral(NORVANE_BUILDER_TESTDATA);

// Turns a parsed YAML node into the JSON that the builder works on, recursing through maps and
// lists. Map keys are always read as text; an absent or null node becomes JSON null.
Json yamlToJson(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Map: {
      Json out = Json::object();
      for (const auto& entry : node) out[entry.first.as<std::string>()] = yamlToJson(entry.second);
      return out;
    }
    case YAML::NodeType::Sequence: {
      Json out = Json::array();
      for (const auto& item : node) out.push_back(yamlToJson(item));
      return out;
    }
    case YAML::NodeType::Scalar: {
      const auto text = node.Scalar();
      // yaml-cpp tags a quoted scalar with "!", so a quoted "80" stays text where a bare 80 would
      // become a number. Without this the comparison of a written file with a fresh build would
      // lose the difference.
      if (node.Tag() == "!") return text;  // quoted
      if (text == "true" || text == "false") return text == "true";
      try {
        std::size_t used = 0;
        const long long number = std::stoll(text, &used);
        // The whole text must be consumed for a number: a port range such as 8080-8880 parses as
        // 8080 with 4 of 9 characters used, and so falls through to text. Text that does not start
        // as a number, or one out of range, throws and also ends as text.
        if (used == text.size()) return number;
      } catch (const std::exception&) {
      }
      return text;
    }
    default:
      return nullptr;
  }
}

// LoadFile throws for a missing or malformed file, which fails the test that named the profile.
Json loadProfile(const std::string& name) {
  return yamlToJson(YAML::LoadFile((kTestdata + "/profiles/" + QString::fromStdString(name) + ".yaml").toStdString()));
}

// A file that cannot be opened reads as empty, so a missing golden file shows up as a text
// mismatch and not as a crash.
QByteArray readFile(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

class BuilderTest : public ::testing::Test {
 protected:
  // The callbacks capture the fixture and run during a build, not here, so they may use members
  // declared after the builder, such as the notices, which do not exist yet at this point.
  BuilderTest()
      : paths_(dir_.path() + "/support", dir_.path() + "/tmp", dir_.path() + "/downloads"),
        builder_(state_, paths_, source(), setup(), {}, [this](const std::string& text) { notices_.push_back(text); }) {
    state_.config.patchTravineConfig = TravineConfig{};
    // A fixed secret keeps the output the same from run to run; the generated one would differ
    // each time and break the golden files.
    builder_.setControllerSecret("test-controller-secret");
  }

  // The core's getConfig: the profile file as a map, its rules under "rule".
  ConfigBuilder::ProfileConfigSource source() {
    // The closure is held by the builder, so the captured fixture pointer stays valid while the
    // coroutine runs. The id comes by value for the same reason: the coroutine owns it.
    return [this](std::string id) -> QCoro::Task<Outcome<JsonTree>> {
      // Counted before the error case, so a failed read is a read too.
      ++configReads_;
      // This reserved id stands for a profile that the core cannot read, and it wins over an
      // override tree.
      if (id == "broken") co_return fail("profile is broken");
      // An override tree is served for whatever other id is asked, which lets tests use a made-up
      // id like "p" without a file on disk.
      Json tree = overrideProfile_ ? *overrideProfile_ : loadProfile(id);
      // Moving the rules to the singular key makes each build pass through the builder's renaming
      // step; a tree without rules is served without either key.
      if (tree.contains("rules")) {
        tree["rule"] = tree["rules"];
        tree.erase("rules");
      }
      co_return JsonTree(std::move(tree));
    };
  }
  // Records the parameters and answers with the text a test has chosen. The preload callback is
  // accepted but not run.
  ConfigBuilder::CoreSetup setup() {
    return [this](SetupParams params, std::function<QCoro::Task<>()>) -> QCoro::Task<std::string> {
      sent_.push_back(params);
      co_return std::string(coreAnswer_);
    };
  }

  BuildRequest request(const std::string& profileId) {
    BuildRequest r;
    // A copy: changing the state's engine settings after this call has no effect on the request,
    // while DNS override and network switches are still read from the state during the build.
    r.config = state_.config.patchTravineConfig;
    r.setupState.profileId = profileId;
    return r;
  }

  Json build(BuildRequest r) {
    auto result = QCoro::waitFor(builder_.makeRealConfig(std::move(r)));
    // The streamed error is evaluated when the expectation fails, so reading it here is fine for a
    // successful result. After a failure the caller gets a null tree and the test goes on.
    EXPECT_TRUE(result.has_value()) << result.error().textStd();
    return result ? result->json : Json();
  }

  // Throws when the tree has no rules list, so a build that lost the rules fails the test instead
  // of comparing as empty.
  static std::vector<std::string> rulesOf(const Json& tree) { return tree.at("rules").get<std::vector<std::string>>(); }

  // Declaration order matters: the paths are made from this folder and the builder from the state
  // and the paths. Destruction runs backwards, so the folder is removed last.
  QTemporaryDir dir_;
  GlobalState state_;
  AppPath paths_;
  ConfigBuilder builder_;
  // While this is empty, profiles come from the test data folder.
  std::optional<Json> overrideProfile_;
  std::vector<SetupParams> sent_;
  std::vector<std::string> notices_;
  // What the fake core answers to a set-up; other than an empty answer, the text plays the part of
  // a rejection.
  std::string coreAnswer_;
  int configReads_ = 0;
};

// ---- the golden table ------------------------------------------------------

struct GoldenCase {
  // Names the golden file to compare with and labels failures; the next field names the profile to
  // load, so several cases can share one profile.
  const char* name;
  const char* profile;
  // Runs after the request has been made. Engine settings therefore go to the request, and the DNS
  // switches and the route mode to the state.
  std::function<void(GlobalState&, BuildRequest&)> change;
};

TEST_F(BuilderTest, GoldenConfigurationsForProfilesAndOverrides) {
  const std::vector<GoldenCase> cases = {
      {"subscription_defaults", "subscription", [](GlobalState&, BuildRequest&) {}},
      {"subscription_override_dns", "subscription",
       [](GlobalState& s, BuildRequest& r) {
         // The override and the system entry are switched on together here, so the golden file
         // covers both at once.
         s.config.overrideDns = true;
         s.config.networkProps.appendSystemDns = true;
         r.config.hosts = {{"router.lan", "10.0.0.1, 10.0.0.2;10.0.0.3"}, {"single.lan", "10.0.0.9"}};
         r.config.mode = Mode::global;
         r.config.tun.enable = true;
         r.config.globalUa = "custom-agent";
         r.config.externalController = ExternalControllerStatus::open;
       }},
      {"minimal_added_rules_and_hosts", "minimal",
       [](GlobalState& s, BuildRequest& r) {
         // Campus rules are built in this route mode alone; without it the campus hosts below
         // would leave no trace in the output.
         s.config.networkProps.routeMode = RouteMode::bypassPrivate;
         // The first rule targets MATCH, which is replaced by the target of the profile's own
         // final rule; the second names a real target and stays as it is.
         r.setupState.addedRules = {Rule{"1", "DOMAIN,c.test,MATCH"}, Rule{"2", "DOMAIN-KEYWORD,ads,REJECT"}};
         r.apiHosts = {"https://api.example.test/path", "203.0.113.7"};
         r.campusHosts = {"campus.example.test", "[2001:db8::1]:8443"};
         r.forceApiProxy = true;
       }},
      {"script_override", "script_target",
       [](GlobalState&, BuildRequest& r) {
         r.setupState.overwriteType = OverwriteType::script;
         // Script mode drops the added rules, so this one must not appear in the golden file.
         r.setupState.addedRules = {Rule{"1", "DOMAIN,ignored.test,DIRECT"}};
         r.setupState.scriptContent =
             "const main = (config) => {\n"
             "  config.proxies.push({name: 'n2', type: 'socks5', server: '127.0.0.1', port: 1082});\n"
             "  config['proxy-groups'][0].proxies.push('n2');\n"
             "  config.rules.unshift('DOMAIN,script.test,n2');\n"
             "  return config;\n"
             "}";
       }},
  };
  // With this variable set to 1 the run writes the golden files from the present output and
  // compares nothing, so the resulting differences need reading before they are kept.
  const bool update = qEnvironmentVariableIntValue("NORVANE_UPDATE_GOLDEN") == 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case from default settings, so that one case's switches do not leak into the
    // next. It must come before the request, which copies from it.
    state_.config = Config{};
    BuildRequest r = request(c.profile);
    c.change(state_, r);
    // The cache paths lie in this run's temporary folder.
    const auto yaml = QString::fromStdString(ConfigBuilder::encodeYaml(build(r)))
                          .replace(paths_.profilesPath(), QStringLiteral("<profiles>"))
                          .toStdString();
    const QString golden = kTestdata + "/golden/" + c.name + ".yaml";
    if (update) {
      QFile file(golden);
      // An assertion ends the whole test, so the remaining golden files are not written after one
      // fails to open.
      ASSERT_TRUE(file.open(QIODevice::WriteOnly));
      file.write(QByteArray::fromStdString(yaml));
      continue;
    }
    EXPECT_EQ(yaml, readFile(golden).toStdString());
  }
}

// ---- rules -----------------------------------------------------------------

TEST_F(BuilderTest, RuleOrderIsApiAddedCampusThenProfileWithMatchRewritten) {
  // The final rule names Final while the first names Proxy, so the expected list can tell the two
  // targets apart. With no groups in the tree, the API rule falls back to the name Proxy.
  overrideProfile_ = Json{{"rules", {"DOMAIN,a.test,Proxy", "MATCH,Final"}}};
  state_.config.networkProps.routeMode = RouteMode::bypassPrivate;
  auto r = request("p");
  // Final replaces MATCH in the first added rule, giving "DOMAIN,b.test,Final"; the second must
  // pass through untouched.
  r.setupState.addedRules = {Rule{"1", "DOMAIN,b.test,MATCH"}, Rule{"2", "DOMAIN,keep.test,Proxy"}};
  r.apiHosts = {"api.test"};
  r.campusHosts = {"campus.test"};
  r.forceApiProxy = true;
  EXPECT_EQ(rulesOf(build(r)),
            (std::vector<std::string>{"DOMAIN-SUFFIX,api.test,Proxy", "DOMAIN,b.test,Final", "DOMAIN,keep.test,Proxy",
                                      "DOMAIN-SUFFIX,campus.test,DIRECT", "DOMAIN,a.test,Proxy", "MATCH,Final"}));
}

TEST_F(BuilderTest, AddedMatchRuleStaysWhenTheProfileHasNoMatchTarget) {
  // The last rule is a DOMAIN rule, so there is no final target to put in place of the added
  // rule's "match", which keeps its lower-case spelling too.
  overrideProfile_ = Json{{"rules", {"DOMAIN,a.test,DIRECT"}}};
  auto r = request("p");
  r.setupState.addedRules = {Rule{"1", "DOMAIN,b.test,match"}};
  EXPECT_EQ(rulesOf(build(r)), (std::vector<std::string>{"DOMAIN,b.test,match", "DOMAIN,a.test,DIRECT"}));
}

TEST_F(BuilderTest, HostRulesAndCampusRulesFollowTheirSwitches) {
  // Both host lists are filled below while both switches are off, so the profile's single rule is
  // all that may come out.
  overrideProfile_ = Json{{"rules", {"MATCH,DIRECT"}}};
  auto r = request("p");
  r.apiHosts = {"api.test"};
  r.campusHosts = {"campus.test"};
  // forceApiProxy off and route mode config: neither list.
  EXPECT_EQ(rulesOf(build(r)), (std::vector<std::string>{"MATCH,DIRECT"}));
}

TEST(HostRoutingRules, DistinctHostsByKindInFirstSeenOrder) {
  // Eight inputs give four rules. The URL and the bare name reduce to one lower-case host, and the
  // address with port 80 repeats the earlier one. The blank text and the URL without a host give
  // nothing. Brackets and port come off the IPv6 literal, which gets /128 where IPv4 gets /32.
  const auto rules = buildHostRoutingRules({"https://API.Example.test/v1/path?q=1", "api.example.test", "bare.test",
                                            " ", "203.0.113.7", "[2001:db8::1]:443", "203.0.113.7:80", "http://"},
                                           "Proxy");
  EXPECT_EQ(rules, (std::vector<std::string>{"DOMAIN-SUFFIX,api.example.test,Proxy", "DOMAIN-SUFFIX,bare.test,Proxy",
                                             "IP-CIDR,203.0.113.7/32,Proxy,no-resolve",
                                             "IP-CIDR6,2001:db8::1/128,Proxy,no-resolve"}));
  EXPECT_TRUE(buildHostRoutingRules({}, "Proxy").empty());
}

TEST(ApiProxyTargetGroup, TableOfGroupsAndFinalRules) {
  // The first group is deliberately not called proxy, so picking it by position and picking by
  // name give different answers.
  const Json groups = Json::array({{{"name", "Auto"}}, {{"name", "proxy"}}, {{"name", "GLOBAL"}}});
  struct Case {
    Json tree;
    std::string expected;
  };
  // A final rule's target wins when it matches a group regardless of case, and the group's own
  // spelling is returned: "auto" gives "Auto". Next comes a group named proxy in whatever case,
  // then the first group with a usable name, skipping blank names and entries that are not maps.
  // With no group left the answer is "Proxy".
  const std::vector<Case> cases = {
      {{{"proxy-groups", groups}, {"rules", {"MATCH,auto"}}}, "Auto"},
      {{{"proxy-groups", groups}, {"rules", {"MATCH,DIRECT"}}}, "proxy"},
      // An earlier MATCH rule naming a group is used when the last names none.
      {{{"proxy-groups", groups}, {"rules", {"MATCH,GLOBAL", "MATCH,REJECT"}}}, "GLOBAL"},
      {{{"proxy-groups", Json::array({{{"name", "Global"}}, {{"name", "B"}}})}}, "Global"},
      {{{"proxy-groups", Json::array({{{"name", "  "}}, {{"name", "B"}}, "text"})}}, "B"},
      {{{"proxy-groups", Json::array()}}, "Proxy"},
      {Json::object(), "Proxy"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolveApiProxyTargetGroup(c.tree), c.expected) << c.tree.dump();
}

// ---- DNS, hosts, TUN, providers --------------------------------------------

TEST_F(BuilderTest, DnsMergeTable) {
  struct Case {
    const char* name;
    Json profileDns;
    bool overrideDns;
    bool appendSystemDns;
    // True where the default DNS section is expected to take the place of the profile's.
    bool expectOverride;
    // The exact number of system entries. It is a count and not a flag because a replaced section
    // already brings one, and the append switch must not add a second.
    int systemEntries;
  };
  // A usable section has enable as a real boolean; the table also tries the text "true", which
  // counts as not enabled.
  const Json enabled = {{"enable", true}, {"nameserver", {"9.9.9.9"}}};
  const std::vector<Case> cases = {
      {"profile dns kept", enabled, false, false, false, 0},
      {"profile dns kept, system appended", enabled, false, true, false, 1},
      {"no dns section", nullptr, false, false, true, 1},
      {"disabled dns, append once", {{"enable", false}}, false, true, true, 1},
      {"enable written as text", {{"enable", "true"}}, false, false, true, 1},
      {"override replaces enabled", enabled, true, false, true, 0},
      {"override and append", enabled, true, true, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A null in the table means a tree without the dns key at all, which is a different input from
    // a key holding null.
    overrideProfile_ = c.profileDns.is_null() ? Json::object() : Json{{"dns", c.profileDns}};
    state_.config.overrideDns = c.overrideDns;
    state_.config.networkProps.appendSystemDns = c.appendSystemDns;
    const Json dns = build(request("p")).at("dns");
    const auto servers = dns.at("nameserver").get<std::vector<std::string>>();
    EXPECT_EQ(std::count(servers.begin(), servers.end(), "system://"), c.systemEntries);
    // This server comes from the default settings and is absent from the profile's section, so
    // finding it shows which of the two was used.
    EXPECT_EQ(std::count(servers.begin(), servers.end(), "https://doh.pub/dns-query") == 1, c.expectOverride);
    if (c.expectOverride) {
      EXPECT_EQ(dns.at("nameserver-policy").at("geosite:cn"), "https://doh.pub/dns-query");
      EXPECT_EQ(dns.at("enhanced-mode"), "fake-ip");
    }
  }
}

TEST_F(BuilderTest, DnsListenerBindsLoopbackUnlessLanAccessIsOn) {
  // The loopback address replaces the listen value when it equals the default and LAN access is
  // off. Port 5353 differs from the default 1053, so that value is kept even without LAN access.
  const struct {
    const char* listen;
    bool allowLan;
    const char* written;
  } cases[] = {
      {"0.0.0.0:1053", false, "127.0.0.1:1053"},
      {"0.0.0.0:1053", true, "0.0.0.0:1053"},
      {"0.0.0.0:5353", false, "0.0.0.0:5353"},  // the user's own choice stands
      {"127.0.0.1:1054", true, "127.0.0.1:1054"},
  };
  overrideProfile_ = Json::object();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listen);
    auto r = request("p");
    r.config.dns.listen = c.listen;
    r.config.allowLan = c.allowLan;
    EXPECT_EQ(build(r).at("dns").at("listen"), c.written);
  }
}

// A secret is written whether the controller is open or closed. The profile's own secret wins, but
// an empty one counts as none and gives way to the builder's.
TEST_F(BuilderTest, ExternalControllerAlwaysHasASecret) {
  const struct {
    Json profile;
    ExternalControllerStatus status;
    const char* secret;
  } cases[] = {
      {Json::object(), ExternalControllerStatus::open, "test-controller-secret"},
      {Json::object(), ExternalControllerStatus::close, "test-controller-secret"},
      {Json{{"secret", ""}}, ExternalControllerStatus::open, "test-controller-secret"},
      {Json{{"secret", "profile-own"}}, ExternalControllerStatus::open, "profile-own"},
  };
  for (const auto& c : cases) {
    overrideProfile_ = c.profile;
    auto r = request("p");
    r.config.externalController = c.status;
    EXPECT_EQ(build(r).at("secret"), c.secret) << c.profile.dump();
  }
  // Without a secret set, each build of a run carries the same generated one.
  ConfigBuilder fresh(state_, paths_, source(), setup(), {}, {});
  overrideProfile_ = Json::object();
  const auto first = QCoro::waitFor(fresh.makeRealConfig(request("p"))).value_or(JsonTree()).json.value("secret", "");
  const auto second = QCoro::waitFor(fresh.makeRealConfig(request("p"))).value_or(JsonTree()).json.value("secret", "");
  // Sixteen random bytes written as two hexadecimal digits each give 32 characters.
  EXPECT_EQ(first.size(), 32u);
  // Equality matters as much as length: a secret remade on each build would lock out a client that
  // still holds the former one.
  EXPECT_EQ(first, second);
}

TEST_F(BuilderTest, PolicyAndHostsValuesSplitIntoLists) {
  // One key also appears in the request and one does not, which shows that hosts are merged key by
  // key: a.lan takes the new value and keep.lan survives.
  overrideProfile_ = Json{{"hosts", {{"keep.lan", "1.1.1.1"}, {"a.lan", "old"}}}};
  auto r = request("p");
  // Commas and semicolons both separate. A single part stays plain text and not a list of one, and
  // a value made of separators alone has no parts and is kept as given.
  r.config.hosts = {{"a.lan", "10.0.0.1, 10.0.0.2;10.0.0.3"}, {"b.lan", "10.0.0.4"}, {"c.lan", " ;, "}};
  r.config.dns.nameserverPolicy = {{"+.corp.test", "10.0.0.53;10.0.0.54"}};
  const Json tree = build(r);
  EXPECT_EQ(tree["hosts"]["a.lan"], Json({"10.0.0.1", "10.0.0.2", "10.0.0.3"}));
  EXPECT_EQ(tree["hosts"]["b.lan"], "10.0.0.4");
  EXPECT_EQ(tree["hosts"]["c.lan"], " ;, ");
  EXPECT_EQ(tree["hosts"]["keep.lan"], "1.1.1.1");
  EXPECT_EQ(tree["dns"]["nameserver-policy"]["+.corp.test"], Json({"10.0.0.53", "10.0.0.54"}));
}

TEST_F(BuilderTest, ProviderCachePathsOnlyForHttpProviders) {
  const Json tree = build(request("subscription"));
  // The path contains the profile id, so two profiles using the same provider URL do not share a
  // cache file.
  const std::string root = paths_.profilesPath().toStdString() + "/providers/subscription/";
  EXPECT_EQ(tree["proxy-providers"]["remote"]["path"],
            root + "proxies/" +
                QCryptographicHash::hash("https://sub.example.test/nodes?token=abc", QCryptographicHash::Md5)
                    .toHex()
                    .toStdString());
  // A provider of another type keeps the path that the profile gave it.
  EXPECT_EQ(tree["proxy-providers"]["local"]["path"], "./local-nodes.yaml");
  EXPECT_TRUE(tree["rule-providers"]["ads"]["path"].get<std::string>().starts_with(root + "rules/"));
  EXPECT_EQ(tree["tun"]["strict-route"], true);  // profile keys of tun stay
  // Ports come out as text, which lets single ports and ranges stand in one list.
  EXPECT_EQ(tree["sniffer"]["sniff"]["HTTP"]["ports"], Json({"80", "8080-8880"}));
  EXPECT_EQ(tree["profile"]["store-selected"], false);
}

TEST_F(BuilderTest, MalformedProfileValuesStopTheBuild) {
  // Each tree has one value of the wrong shape: text where a map or list is needed, or a number as
  // a URL. The assembly throws on its worker and the builder hands the failure back as a failed
  // outcome, so no exception reaches the caller.
  const std::vector<Json> profiles = {
      {{"dns", "1.1.1.1"}},
      {{"tun", "on"}},
      {{"proxy-providers", {{"p", {{"type", "http"}, {"url", 42}}}}}},
      {{"rules", "MATCH,DIRECT"}},
  };
  for (const auto& profile : profiles) {
    overrideProfile_ = profile;
    auto result = QCoro::waitFor(builder_.makeRealConfig(request("p")));
    EXPECT_FALSE(result.has_value()) << profile.dump();
  }
}

// ---- the override script ---------------------------------------------------

TEST(OverrideScript, ResultsAndFailures) {
  const Json tree = {{"rules", {"MATCH,DIRECT"}}};
  struct Case {
    const char* script;
    std::optional<Json> result;  // none: an error is expected
    const char* error;
  };
  const std::vector<Case> cases = {
      {"const main = (config) => {\n  return config;\n}",
       Json{{"rules", {"MATCH,DIRECT"}}, {"proxy-providers", Json::object()}}, ""},
      {"function main(c) { return {a: [{b: 1, f: () => 1}, {c: undefined}], n: null}; }",
       Json{{"a", Json::array({{{"b", 1}}, Json::object()})}, {"n", nullptr}}, ""},
      {"function main(c) { return 42; }", std::nullopt, "Invalid map payload type: int"},
      {"function main(c) { return null; }", std::nullopt, "Invalid map payload type: Null"},
      {"function main(c) { return [1]; }", std::nullopt, "Invalid map payload type: List<dynamic>"},
      {"function main(c) { throw new Error('boom'); }", std::nullopt, "Error: boom"},
      {"const notMain = 1;", std::nullopt, "ReferenceError: main is not defined"},
      {"function main(c) { return {", std::nullopt, "SyntaxError"},
      // A promise is not awaited: it converts as an object without members.
      {"function main(c) { return Promise.resolve(c); }", Json::object(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto result = evaluateOverrideScript(c.script, tree);
    if (c.result) {
      ASSERT_TRUE(result.has_value()) << result.error();
      EXPECT_EQ(*result, *c.result);
    } else {
      ASSERT_FALSE(result.has_value());
      // Only a part of the message is compared, since a syntax error, for one, carries further
      // text after its name.
      EXPECT_NE(result.error().find(c.error), std::string::npos) << result.error();
    }
  }
}

TEST(OverrideScript, EndlessScriptIsInterruptedWithinItsLimit) {
  // The endless part in the script itself, in a getter and in a toJSON
  // method that only the conversion of the result runs.
  for (const char* script :
       {"function main(c) { for (;;) {} }", "function main(c) { return { get rules() { for (;;) {} } }; }",
        "function main(c) { c.toJSON = function () { for (;;) {} }; return c; }"}) {
    SCOPED_TRACE(script);
    QElapsedTimer timer;
    timer.start();
    // The limit has to cover the conversion of the result as well as the call: the getter and
    // toJSON loops begin after main has returned.
    auto result = evaluateOverrideScript(script, Json::object(), std::chrono::milliseconds(200));
    // Far above the 200 ms limit to allow for a slow machine, yet finite, so a script that is not
    // interrupted in time is noticed.
    EXPECT_LT(timer.elapsed(), 3000);
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().find("ran longer than 200 ms"), std::string::npos);
  }
  // The next run is unaffected.
  EXPECT_TRUE(evaluateOverrideScript("function main(c) { return c; }", Json::object()).has_value());
}

// ---- set-up and files ------------------------------------------------------

TEST_F(BuilderTest, SetupWritesOwnerOnlyFileAndSendsSelection) {
  Profile profile;
  profile.id = "subscription";
  profile.selectedMap = {{"Proxy", "jp-01"}};
  // Selections are looked up through the current profile in the state, not through the request, so
  // the profile must be listed and made current.
  state_.config.profiles = {profile};
  state_.config.currentProfileId = "subscription";
  state_.config.appSetting.testUrl = "http://127.0.0.1:1/t";
  auto result = QCoro::waitFor(builder_.setupConfig(request("subscription")));
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(*result, "");
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].selectedMap, (std::map<std::string, std::string>{{"Proxy", "jp-01"}}));
  EXPECT_EQ(sent_[0].testUrl, "http://127.0.0.1:1/t");
  struct stat info {};
  ASSERT_EQ(::stat(paths_.configFilePath().toLocal8Bit().constData(), &info), 0);
  // The mask removes the file type bits and leaves the permissions: read and write for the owner,
  // nothing for group and others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const auto written = readFile(paths_.configFilePath());
  EXPECT_TRUE(written.contains("secret-one"));
  // Reading the file back must equal a second build. This holds because the secret is fixed and
  // the YAML reader keeps quoted numbers as text.
  EXPECT_EQ(yamlToJson(YAML::Load(written.toStdString())), build(request("subscription")));
}

TEST_F(BuilderTest, NoCurrentProfileWritesEmptyMapAndStillSetsUp) {
  coreAnswer_ = "";
  // A default request names no profile, so the build returns an empty map before asking the
  // source, hence zero reads below. The core is still set up, which replaces what it ran before.
  BuildRequest r;
  auto result = QCoro::waitFor(builder_.setupConfig(r));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(readFile(paths_.configFilePath()).trimmed(), "{}");
  EXPECT_EQ(sent_.size(), 1u);
  EXPECT_EQ(configReads_, 0);
}

TEST_F(BuilderTest, FailedScriptLeavesTheLastGoodConfigurationInForce) {
  // A first good set-up leaves a file and one recorded call, against which the failures below are
  // measured.
  ASSERT_TRUE(QCoro::waitFor(builder_.setupConfig(request("minimal"))).has_value());
  const auto good = readFile(paths_.configFilePath());
  // Keeps the endless second script from holding the test for the full default limit.
  builder_.setScriptTimeLimit(std::chrono::milliseconds(100));
  for (const char* script : {"function main(c) { throw new Error('bad'); }", "function main(c) { while (true) {} }"}) {
    auto r = request("minimal");
    r.setupState.overwriteType = OverwriteType::script;
    r.setupState.scriptContent = script;
    auto result = QCoro::waitFor(builder_.setupConfig(r));
    EXPECT_FALSE(result.has_value());
  }
  EXPECT_EQ(readFile(paths_.configFilePath()), good);
  // Still the single call of the good set-up: a failed script stops before the write and before
  // the core is told.
  EXPECT_EQ(sent_.size(), 1u);
}

TEST_F(BuilderTest, CoreRejectionIsReturnedAndProfileErrorsAreRaised) {
  coreAnswer_ = "proxy 0: missing type";
  auto rejected = QCoro::waitFor(builder_.setupConfig(request("minimal")));
  // A rejection by the core is a successful outcome that carries the core's text, while an
  // unreadable profile is a failed outcome. Callers have to check both.
  ASSERT_TRUE(rejected.has_value());
  EXPECT_EQ(*rejected, "proxy 0: missing type");
  auto broken = QCoro::waitFor(builder_.setupConfig(request("broken")));
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().text(), QStringLiteral("profile is broken"));
}

TEST_F(BuilderTest, UnwritableConfigFileFailsWithoutSending) {
  // A folder where the file should be makes every write fail.
  ASSERT_TRUE(QDir().mkpath(paths_.configFilePath()));
  auto result = QCoro::waitFor(builder_.setupConfig(request("minimal")));
  EXPECT_FALSE(result.has_value());
  // The core must not be told to load a file that was not written.
  EXPECT_TRUE(sent_.empty());
}

TEST_F(BuilderTest, ConfigMapPreviewTurnsErrorsIntoNotices) {
  state_.config.profiles = {Profile{.id = "minimal"}};
  const Json preview = QCoro::waitFor(builder_.getConfigMap("minimal"));
  EXPECT_EQ(preview["rules"].back(), "MATCH,Final");
  EXPECT_TRUE(notices_.empty());
  // An error gives an empty map and one notice, so a preview has something to show in either case.
  EXPECT_EQ(QCoro::waitFor(builder_.getConfigMap("broken")), Json::object());
  EXPECT_EQ(notices_, (std::vector<std::string>{"profile is broken"}));
  // A preview builds the tree but does not touch the file that the running core uses.
  EXPECT_FALSE(QFile::exists(paths_.configFilePath()));
}

TEST_F(BuilderTest, LandingHooksChainTheTreeAndRetargetGlobal) {
  LandingHooks hooks;
  // The load hook is left unset, which the builder accepts; each hook is tested before it is
  // called.
  hooks.activeItem = [] { return Json{{"id", "l1"}}; };
  hooks.inject = [](Json tree, const Json& item) {
    tree["landing"] = item["id"];
    return tree;
  };
  hooks.globalTarget = [](const std::string& name) -> std::optional<std::string> {
    // No value means that the selection is to stay as it is.
    if (name == "DIRECT") return std::nullopt;
    return "__vt_landing_target__" + name;
  };
  // Hooks are handed over at construction, so the fixture's own builder, made without them, cannot
  // serve here.
  ConfigBuilder builder(state_, paths_, source(), setup(), hooks);
  Profile profile;
  profile.id = "minimal";
  profile.selectedMap = {{"GLOBAL", "only"}, {"Final", "only"}};
  state_.config.profiles = {profile};
  state_.config.currentProfileId = "minimal";
  auto tree = QCoro::waitFor(builder.makeRealConfig(request("minimal")));
  ASSERT_TRUE(tree.has_value());
  EXPECT_EQ(tree->json["landing"], "l1");
  const auto params = builder.getSetupParams();
  // Both groups had the same selection, so the difference shows that GLOBAL alone is retargeted.
  EXPECT_EQ(params.selectedMap.at("GLOBAL"), "__vt_landing_target__only");
  EXPECT_EQ(params.selectedMap.at("Final"), "only");
}

}  // namespace
}  // namespace norvane
