/*
 * Exercises rule providers from configuration parsing through loading, replacement and lookup,
 * together with the RULE-SET rules that ask them by name. One scratch home folder, one fake tunnel
 * and one services override serve the whole suite, so tests write their lists under that home, and
 * those that fill the tunnel's map empty it at their end. Most provider tests run
 * ParseRuleProvider, then Initial, then Update, and check the answers after each step. The later
 * tests hold the immediate answer, HitNow, to the awaited Match and then to new installs, new
 * tunnel maps, other threads and swaps under load.
 */
#include "Harlix/rules/provider/provider.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "Harlix/common/runtime/sync.h"
#include "Harlix/constant/engine_services.h"
#include "Harlix/constant/path.h"
#include "Harlix/rules/common/payload.h"
#include "Harlix/rules/parser.h"
#include "Harlix/rules/provider/rule_set.h"
#include "Harlix/testing/testing.h"

namespace harlix::rules::provider {
namespace {

namespace fs = std::filesystem;
using constant::Metadata;
using constant::RuleMatchHelper;
using constant::provider::RuleProvider;
using structure::List;
using structure::Map;

// The provider view of a tunnel holding a fixed provider map.
class FakeTunnel final : public constant::provider::Tunnel {
 public:
  std::map<std::string, constant::provider::ProxyProviderPtr> Providers() const override { return {}; }
  // Returns a copy made under the lock, so a caller can go on using its map and the providers in
  // it while Set puts another in place.
  std::map<std::string, RuleProviderPtr> RuleProviders() const override {
    std::lock_guard lk(mu_);
    return providers_;
  }
  ::harlix::common::utils::Callback<RuleProviderPtr>& RuleUpdateCallback() override { return callback_; }
  // Like the engine's tunnel, each new map raises the version, so RULE-SET
  // rules may keep the provider they found until then.
  std::uint64_t RuleProvidersVersion() const override { return version_.load(std::memory_order_acquire); }
  void Set(std::map<std::string, RuleProviderPtr> p) {
    {
      std::lock_guard lk(mu_);
      providers_ = std::move(p);
    }
    // Raised only after the new map is in place: a reader that sees the new number also finds the
    // new map. In the opposite order a rule could look up the old provider and keep it under the
    // new number.
    version_.fetch_add(1, std::memory_order_release);
  }

 private:
  mutable std::mutex mu_;
  std::atomic<std::uint64_t> version_{1};
  std::map<std::string, RuleProviderPtr> providers_;
  ::harlix::common::utils::Callback<RuleProviderPtr> callback_;
};

// The home folder must be set before a test parses a provider, because ParseRuleProvider resolves
// each configured file path against it and refuses one that IsSafePath rejects.
class ProviderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id in the folder name keeps test processes that run at the same time out of each
    // other's files.
    home_ = new fs::path(fs::temp_directory_path() / ("rset-home-" + std::to_string(::getpid())));
    fs::create_directories(*home_ / "rules");
    constant::Paths().SetHomeDir(home_->string());
    // Created before the override below, whose function has no captures and reads the static
    // tunnel_. RULE-SET lines parsed by ParseRule and the providers' update announcements then
    // reach this same tunnel.
    tunnel_ = new FakeTunnel();
    with_tunnel_ = new constant::ServicesOverride([](constant::EngineServices& s) {
      s.provider_tunnel = tunnel_;
      s.make_rule_set = RuleSetMaker(tunnel_);
    });
  }
  static void TearDownTestSuite() {
    fs::remove_all(*home_);
    delete with_tunnel_;
  }
  // Replaces the whole file. The temporary stream is destroyed at the end of the statement, which
  // flushes and closes it, so a following Initial or Update reads the complete content.
  static void Write(const std::string& rel, const std::string& content) {
    std::ofstream(*home_ / rel, std::ios::trunc) << content;
  }
  // Reports a parse error as a test failure and returns null, so callers assert on the pointer
  // before they use it.
  static RuleProviderPtr Parse(const Map& m, const std::string& name = "p") {
    auto r = ParseRuleProvider(name, m, ParseRule);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : nullptr;
  }
  // Asks the awaited Match and runs it to its end. Only the host is filled in and the helper is
  // empty, so this suits sets that decide by name, not those that need an address resolved.
  static bool Matches(const RuleProviderPtr& p, std::string host) {
    Metadata m;
    m.host = std::move(host);
    return testing::RunTask(p->Match(m, {}));
  }
  // Static because the test library builds a new fixture object for each test, while these must
  // last from the first test to the last.
  static fs::path* home_;
  static FakeTunnel* tunnel_;
  static constant::ServicesOverride* with_tunnel_;
};
fs::path* ProviderTest::home_ = nullptr;
FakeTunnel* ProviderTest::tunnel_ = nullptr;
constant::ServicesOverride* ProviderTest::with_tunnel_ = nullptr;

// Several entries carry two faults to pin which is reported first. Behavior is checked before
// format, and format before vehicle type: type "bad" with format "bad" reports the format.
// "Domain" fails because the behavior name must be in lower case.
TEST_F(ProviderTest, ConfigurationErrorsInTheirOrder) {
  struct Case {
    Map options;
    std::string error_prefix;
  };
  const std::vector<Case> cases = {
      {Map{{"type", "file"}, {"behavior", "Domain"}, {"format", "bad"}}, "unsupported behavior type: Domain"},
      {Map{{"type", "bad"}, {"behavior", "domain"}, {"format", "bad"}}, "unsupported format type: bad"},
      {Map{{"type", "ftp"}, {"behavior", "domain"}}, "unsupported vehicle type: ftp"},
      {Map{{"behavior", "domain"}}, "key 'type' missing"},
      {Map{{"type", "file"}, {"behavior", "domain"}, {"path", "/etc/hosts"}},
       "path is not subpath of home directory or SAFE_PATHS: /etc/hosts"},
      {Map{{"type", "http"}, {"behavior", "domain"}, {"url", "http://127.0.0.1:1/x"}, {"path", "/etc/x"}},
       "path is not subpath of home directory or SAFE_PATHS: /etc/x"},
  };
  for (const auto& c : cases) {
    auto r = ParseRuleProvider("p", c.options, ParseRule);
    ASSERT_FALSE(r) << c.error_prefix;
    // Compares only the beginning of the message, which leaves the error free to add detail after
    // it.
    EXPECT_TRUE(r.error().Text().starts_with(c.error_prefix)) << r.error().Text();
  }
}

// Follows one file provider through its three states: the configured payload, the first load, and
// an update. Each successful load replaces the strategy instead of adding to it, so names from the
// previous state stop matching.
TEST_F(ProviderTest, FilePayloadServesUntilTheFileIsLoaded) {
  Write("rules/a.yaml", "payload:\n  - '+.file.test'\n");
  auto p =
      Parse(Map{{"type", "file"}, {"behavior", "domain"}, {"path", "rules/a.yaml"}, {"payload", List{"inline.test"}}});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->VehicleType(), constant::provider::VehicleType::kFile);
  EXPECT_TRUE(Matches(p, "inline.test"));
  EXPECT_FALSE(Matches(p, "x.file.test"));
  ASSERT_FALSE(testing::RunTask(p->Initial()));
  EXPECT_FALSE(Matches(p, "inline.test"));
  EXPECT_TRUE(Matches(p, "x.file.test"));
  // The count is 1, not 2: the payload entry went away with the strategy that held it.
  EXPECT_EQ(p->Count(), 1);

  // Content that fails as a whole leaves the loaded set in force.
  Write("rules/a.yaml", "# nothing\n# here");
  // The parser returns the error before a strategy is handed to Install, so the provider keeps the
  // one it had and only the caller of Update learns of the failure.
  EXPECT_EQ(testing::RunTask(p->Update()).Text(), "file must have a `payload` field");
  EXPECT_TRUE(Matches(p, "x.file.test"));

  Write("rules/a.yaml", "payload:\n  - 'new.test'\n");
  ASSERT_FALSE(testing::RunTask(p->Update()));
  EXPECT_TRUE(Matches(p, "new.test"));
  EXPECT_FALSE(Matches(p, "x.file.test"));
  // MarshalJSON belongs to RuleProviderBase, not to the shared contract behind RuleProviderPtr.
  // The cast holds because both kinds of provider built here derive from that base.
  const auto json = nlohmann::json::parse(static_cast<RuleProviderBase&>(*p).MarshalJSON());
  // No format was configured, so this also pins YAML as the default.
  EXPECT_EQ(json["format"], "YamlRule");
  EXPECT_EQ(json["vehicleType"], "File");
  // A payload was configured, but only an inline provider writes one into its JSON.
  EXPECT_FALSE(json.contains("payload"));
  EXPECT_TRUE(json["updatedAt"].get<std::string>().ends_with("Z"));
}

TEST_F(ProviderTest, LoadAnnouncesTheProviderToTheTunnel) {
  Write("rules/b.txt", "10.0.0.0/8\n");
  auto p = Parse(Map{{"type", "file"}, {"behavior", "ipcidr"}, {"format", "text"}, {"path", "rules/b.txt"}});
  ASSERT_TRUE(p);
  // Held by a shared pointer that the callback copies, so the channel lives as long as the
  // registration may use it. TrySend keeps the announcing side from waiting on the test.
  auto got = std::make_shared<Chan<std::string>>(4);
  auto closer =
      tunnel_->RuleUpdateCallback().Register([got](RuleProviderPtr updated) { got->TrySend(updated->Name()); });
  ASSERT_FALSE(testing::RunTask(p->Initial()));
  // Install passes the fetcher's Tasks() to Emit, so the callback need not have run when Initial
  // returns. The deadline turns a lost announcement into a failure instead of a hang.
  auto name = testing::RunTask(got->Recv(Clock::now() + std::chrono::seconds(5)));
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, "p");
  // The tunnel outlives this test; closing the registration keeps later tests' loads from being
  // sent to this channel.
  closer->Close();
}

// A free loopback port (bound and released; the server takes it next).
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed port field asks the kernel to pick a free port. getsockname then reads the choice
  // back into the same structure, in network byte order, hence ntohs at the end.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

TEST_F(ProviderTest, HttpProviderDownloadsIntoTheHashedPath) {
  if (std::system("python3 -c 'import http.server' >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 is missing";
  const fs::path served = *home_ / "served";
  fs::create_directories(served);
  std::ofstream(served / "list.txt") << "+.remote.test\n";
  const int port = FreePort();
  // With exec, the background shell turns into the python process, so the number printed by $! is
  // the server's own pid and the later kill reaches it. The server's output goes to /dev/null, so
  // the pid is all that the pipe carries.
  const std::string cmd = "exec python3 -m http.server --bind 127.0.0.1 --directory " + served.string() + " " +
                          std::to_string(port) + " >/dev/null 2>&1 & echo $!";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  int pid = 0;
  ASSERT_EQ(std::fscanf(p, "%d", &pid), 1);
  ::pclose(p);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/list.txt";
  // No path is given, so the provider derives one from the url under the rules folder.
  auto provider = Parse(Map{{"type", "http"}, {"behavior", "domain"}, {"format", "text"}, {"url", url}});
  ASSERT_TRUE(provider);
  EXPECT_EQ(provider->VehicleType(), constant::provider::VehicleType::kHTTP);
  Error err;
  for (int i = 0; i < 300; ++i) {  // until the server listens (30 s at most on a loaded machine)
    // The same provider is asked again after each failure: an Initial that found no server
    // listening does not prevent a later one from loading.
    err = testing::RunTask(provider->Initial());
    if (!err) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ::kill(pid, SIGTERM);
  // Checked only after the server has been told to stop, because a failed ASSERT leaves the test
  // at once and would otherwise leave the process running.
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(Matches(provider, "a.remote.test"));
  const std::string saved = constant::Paths().GetPathByHash("rules", url);
  EXPECT_TRUE(saved.starts_with((*home_ / "rules").string())) << saved;
  std::ifstream in(saved);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The saved copy holds the bytes as served, not a form rebuilt from the parsed rules.
  EXPECT_EQ(content, "+.remote.test\n");
}

TEST_F(ProviderTest, InlineProviderJson) {
  auto p = Parse(Map{{"type", "inline"}, {"behavior", "domain"}, {"payload", List{"a.b", "", "+.c.d"}}});
  ASSERT_TRUE(p);
  EXPECT_TRUE(Matches(p, "x.c.d"));
  // ordered_json keeps the keys as they stand in the text. The default json type sorts them by
  // name, which would hide a wrong order.
  const auto json = nlohmann::ordered_json::parse(static_cast<RuleProviderBase&>(*p).MarshalJSON());
  std::vector<std::string> keys;
  for (const auto& [k, v] : json.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"behavior", "format", "name", "ruleCount", "type", "vehicleType",
                                            "updatedAt", "payload"}));
  EXPECT_EQ(json["behavior"], "Domain");
  EXPECT_EQ(json["format"], "");
  // Three entries are configured and two counted: the empty one is skipped when the strategy is
  // filled, yet the payload in the JSON still lists all three as written.
  EXPECT_EQ(json["ruleCount"], 2);
  EXPECT_EQ(json["type"], "Rule");
  EXPECT_EQ(json["vehicleType"], "Inline");
  EXPECT_EQ(json["payload"], (nlohmann::ordered_json{"a.b", "", "+.c.d"}));
}

// Builds a rule from a configuration line the way the rule list does, split first and then parsed,
// with no sub-rules. Returns null after reporting a line that fails.
RulePtr RuleLine(std::string_view line) {
  const common::RulePayload p = common::ParseRulePayload(line, true);
  auto r = ParseRule(p.rule_type, p.payload, p.target, p.params, nullptr);
  EXPECT_TRUE(r) << line << ": " << (r ? "" : r.error().Text());
  return r ? *r : nullptr;
}

TEST_F(ProviderTest, RuleSetRuleAsksTheNamedProvider) {
  auto cidr = NewInlineProvider("lan", constant::provider::RuleBehavior::kIPCIDR, {"192.168.0.0/16"}, ParseRule);
  auto empty = NewInlineProvider("none", constant::provider::RuleBehavior::kIPCIDR, {}, ParseRule);
  tunnel_->Set({{"lan", cidr}, {"none", empty}});

  struct Case {
    const char* line;
    const char* src;
    const char* dst;  // empty: unresolved, the helper resolves it to 192.168.1.1
    bool hit;
    int resolves;
  };
  const std::vector<Case> cases = {
      {"RULE-SET,lan,LAN", "10.0.0.1", "", true, 1},
      {"RULE-SET,lan,LAN,no-resolve", "10.0.0.1", "", false, 0},
      {"RULE-SET,lan,LAN,src", "192.168.9.9", "8.8.8.8", true, 0},
      {"RULE-SET,lan,LAN,src", "10.0.0.1", "192.168.1.1", false, 0},
      // Resolution is asked for even though the set is empty.
      {"RULE-SET,none,X", "10.0.0.1", "", false, 1},
      {"RULE-SET,missing,X", "10.0.0.1", "", false, 0},
  };
  for (const auto& c : cases) {
    RulePtr rule = RuleLine(c.line);
    ASSERT_TRUE(rule);
    Metadata m;
    m.host = "h.test";
    m.src_ip = *netip::Addr::Parse(c.src);
    m.src_port = 1111;
    m.dst_port = 443;
    if (*c.dst) m.dst_ip = *netip::Addr::Parse(c.dst);
    int resolves = 0;
    RuleMatchHelper helper{[&]() -> Task<void> {
                             ++resolves;
                             if (!m.dst_ip.IsValid()) m.dst_ip = *netip::Addr::Parse("192.168.1.1");
                             co_return;
                           },
                           nullptr};
    // Kept for the src lines, where the rule looks at the source side but must hand the
    // connection's addresses back as it got them.
    const Metadata before = m;
    auto [hit, target] = testing::RunTask(rule->Match(m, helper));
    EXPECT_EQ(hit, c.hit) << c.line << " " << c.src;
    EXPECT_EQ(resolves, c.resolves) << c.line;
    if (std::string_view(c.line).ends_with("src")) {
      EXPECT_EQ(m.src_ip, before.src_ip);
      EXPECT_EQ(m.dst_ip, before.dst_ip);
      EXPECT_EQ(m.src_port, before.src_port);
    }
  }
  RulePtr rule = RuleLine("RULE-SET,lan,LAN");
  EXPECT_EQ(rule->ProviderNames(), std::vector<std::string>{"lan"});
  // The rule can also be asked about a bare address, without metadata, through this second
  // interface.
  auto* ip_matcher = dynamic_cast<constant::IpMatcher*>(rule.get());
  ASSERT_NE(ip_matcher, nullptr);
  EXPECT_TRUE(ip_matcher->MatchIp(*netip::Addr::Parse("192.168.3.3")));
  EXPECT_FALSE(ip_matcher->MatchIp(*netip::Addr::Parse("10.0.0.1")));
  // Empties the shared tunnel, so later tests do not find these providers.
  tunnel_->Set({});
}

// What the rule walk asks first: a RULE-SET rule answers at once exactly as
// its awaited Match would, and leaves to Match every case where the host is
// to be resolved first.
TEST_F(ProviderTest, RuleSetHitNowAgreesWithMatch) {
  using B = constant::provider::RuleBehavior;
  tunnel_->Set({{"names", NewInlineProvider("names", B::kDomain, {"+.a.test"}, ParseRule)},
                {"lan", NewInlineProvider("lan", B::kIPCIDR, {"192.168.0.0/16"}, ParseRule)},
                {"none", NewInlineProvider("none", B::kIPCIDR, {}, ParseRule)},
                {"mixed", NewInlineProvider("mixed", B::kClassical, {"DOMAIN-SUFFIX,c.test", "IP-CIDR,192.168.0.0/16"},
                                            ParseRule)}});
  struct Record {
    const char* host;
    const char* sniff_host;
    const char* src;
    const char* dst;  // empty: unresolved, the helper resolves a host to 192.168.1.1
  };
  const std::vector<Record> records = {
      {"x.a.test", "", "10.0.0.1", ""},          {"b.test", "x.a.test", "10.0.0.1", ""},
      {"x.c.test", "", "10.0.0.1", ""},          {"b.test", "", "192.168.5.5", ""},
      {"b.test", "", "10.0.0.1", "192.168.2.2"}, {"", "", "10.0.0.1", "192.168.2.2"},
      {"", "", "192.168.5.5", "8.8.8.8"},
  };
  // Counts the immediate answers, so that a HitNow that always declined could not pass the
  // comparisons below unnoticed.
  int answered = 0;
  for (const char* line : {"RULE-SET,names,X", "RULE-SET,names,X,src", "RULE-SET,lan,X", "RULE-SET,lan,X,no-resolve",
                           "RULE-SET,lan,X,src", "RULE-SET,none,X", "RULE-SET,mixed,X", "RULE-SET,mixed,X,no-resolve",
                           "RULE-SET,mixed,X,src", "RULE-SET,missing,X"}) {
    RulePtr rule = RuleLine(line);
    ASSERT_TRUE(rule) << line;
    for (const Record& r : records) {
      Metadata m;
      m.host = r.host;
      m.sniff_host = r.sniff_host;
      m.src_ip = *netip::Addr::Parse(r.src);
      if (*r.dst) m.dst_ip = *netip::Addr::Parse(r.dst);
      const std::optional<bool> now = rule->HitNow(m);
      // Taken before Match runs, since the helper may write dst_ip. If HitNow answered, Match must
      // leave the address as it was; a change means the immediate answer skipped a resolution.
      const netip::Addr dst = m.dst_ip;
      RuleMatchHelper helper{[&]() -> Task<void> {
                               if (!m.host.empty() && !m.dst_ip.IsValid())
                                 m.dst_ip = *netip::Addr::Parse("192.168.1.1");
                               co_return;
                             },
                             nullptr};
      const bool hit = testing::RunTask(rule->Match(m, helper)).first;
      const std::string what = std::string(line) + " host " + r.host + " sniffed " + r.sniff_host + " dst " + r.dst;
      if (now) {
        ++answered;
        EXPECT_EQ(*now, hit) << what;
        EXPECT_EQ(m.dst_ip, dst) << what << ": answered at once, but Match resolved the host";
      } else if (!std::string_view(line).ends_with("src")) {
        // Only what awaits is left to Match: a host to resolve.
        EXPECT_FALSE(*r.dst) << what;
        // HitNow may decline only when the destination is unknown and there is a host to resolve.
        // With no host, as in the last two records, resolving could add nothing, so an answer is
        // due.
        EXPECT_TRUE(*r.host) << what;
      }
    }
  }
  // Ten lines with seven records each give 70 questions; more than 40 of them must be answered
  // without waiting.
  EXPECT_GT(answered, 40);
  tunnel_->Set({});
}

// A classical rule that stops in Match until released, then hits.
class PausingRule final : public common::Base {
 public:
  PausingRule(std::shared_ptr<Event> entered, std::shared_ptr<Event> release)
      : entered_(std::move(entered)), release_(std::move(release)) {}
  const std::string& Adapter() const override { return empty_; }
  const std::string& Payload() const override { return empty_; }
  constant::RuleType RuleType() const override { return constant::RuleType::kDomain; }
  // Signals that the walk has arrived, then suspends it until the test releases it or ten seconds
  // pass. It then reports a miss, so the walk goes on to the rule after it in the same strategy.
  Task<std::pair<bool, std::string>> Match(Metadata&, const RuleMatchHelper&) override {
    entered_->Set();
    co_await release_->Wait(Clock::now() + std::chrono::seconds(10));
    co_return std::pair<bool, std::string>{false, ""};
  }

 private:
  std::shared_ptr<Event> entered_, release_;
  const std::string empty_;
};

// Holds a match in the middle of a set, replaces the set, and lets the match go on. The match must
// finish on the strategy it took at its start, which its own shared pointer keeps alive after the
// provider has dropped it.
TEST_F(ProviderTest, SwappingContentChangesNoRunningMatch) {
  auto entered = std::make_shared<Event>();
  auto release = std::make_shared<Event>();
  // "PAUSE,x" lines become pausing rules; every other line is parsed as usual.
  common::ParseRuleFunc parse = [&](std::string_view type, std::string_view payload, std::string_view target,
                                    const std::vector<std::string>& params,
                                    const common::SubRulesPtr& subs) -> Result<RulePtr> {
    if (type == "PAUSE") return std::make_shared<PausingRule>(entered, release);
    return ParseRule(type, payload, target, params, subs);
  };
  // The pausing rule comes first, so the walk stops before it has tried old.test.
  Write("rules/c.txt", "PAUSE,x\nDOMAIN,old.test\n");
  auto p = *ParseRuleProvider(
      "c", Map{{"type", "file"}, {"behavior", "classical"}, {"format", "text"}, {"path", "rules/c.txt"}}, parse);
  ASSERT_FALSE(testing::RunTask(p->Initial()));

  // The metadata and the provider pointer live in the coroutine's own frame, because Match takes
  // the metadata by reference and uses it across the pause.
  auto running = [](RuleProviderPtr p) -> Task<bool> {
    Metadata m;
    m.host = "old.test";
    co_return co_await p->Match(m, {});
  };
  auto result = testing::Start(running(p));
  // Without this wait the update could come before the match had taken its strategy, and the match
  // would then start on the new content.
  ASSERT_TRUE(testing::RunTask(entered->Wait(Clock::now() + std::chrono::seconds(5))));
  Write("rules/c.txt", "DOMAIN,new.test\n");
  ASSERT_FALSE(testing::RunTask(p->Update()));
  // The new content has no pausing line, so this match runs through without waiting for the
  // release.
  EXPECT_FALSE(Matches(p, "old.test"));  // new walks see the new content ...
  release->Set();
  auto hit = testing::RunTask(result->Recv(Clock::now() + std::chrono::seconds(5)));
  ASSERT_TRUE(hit);
  EXPECT_TRUE(*hit);  // ... the walk under way finished on the content it started with
}

// The walk's immediate answer reads each install at once, also on a thread
// that asked before it, and keeps providers apart when more of them are
// asked than a thread remembers.
TEST_F(ProviderTest, HitNowFollowsEachInstallAndEveryProvider) {
  const auto hit_now = [](const RuleProviderPtr& p, const std::string& host) {
    Metadata m;
    m.host = host;
    return p->HitNow(m, false, false);
  };
  Write("rules/f.txt", "one.test\n");
  auto p = *ParseRuleProvider(
      "f", Map{{"type", "file"}, {"behavior", "domain"}, {"format", "text"}, {"path", "rules/f.txt"}}, ParseRule);
  ASSERT_FALSE(testing::RunTask(p->Initial()));
  std::optional<bool> other_thread;
  // A new thread starts with empty slots and must fetch the strategy from the provider itself.
  std::thread([&] { other_thread = hit_now(p, "one.test"); }).join();
  EXPECT_EQ(other_thread, true);
  // The first pass leaves this thread a slot holding the two.test set; the second update must make
  // it stale. The old name is asked too, because a kept strategy would still hit on it.
  for (const std::string name : {"two.test", "three.test"}) {
    Write("rules/f.txt", name + "\n");
    ASSERT_FALSE(testing::RunTask(p->Update()));
    EXPECT_EQ(hit_now(p, name), true) << name;
    EXPECT_EQ(hit_now(p, "one.test"), false) << name;
  }
  std::thread([&] { other_thread = hit_now(p, "three.test"); }).join();
  EXPECT_EQ(other_thread, true);

  std::vector<RuleProviderPtr> many;
  // These providers are built in a row and get consecutive ids, so i and i + 8 share one of a
  // thread's eight slots. All of them have an install count of 0, which leaves the provider id as
  // the only thing that tells their slots apart.
  for (int i = 0; i < 20; ++i) {
    many.push_back(NewInlineProvider("m" + std::to_string(i), RuleBehavior::kDomain,
                                     {"n" + std::to_string(i) + ".test"}, ParseRule));
  }
  // In the second round each slot was last held by another provider: the one for m0 was taken by
  // m8 and then m16, so m0 must fetch its own strategy again.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 20; ++i) {
      EXPECT_EQ(hit_now(many[i], "n" + std::to_string(i) + ".test"), true) << i;
      // Asks for a name that belongs to another provider. For i below 12 that provider uses the
      // same slot, so an answer from the wrong strategy would show as a hit.
      EXPECT_EQ(hit_now(many[i], "n" + std::to_string((i + 8) % 20) + ".test"), false) << i;
    }
  }
}

TEST_F(ProviderTest, RuleSetRulesFollowTheTunnelsProvidersFromOneVersionToTheNext) {
  using B = constant::provider::RuleBehavior;
  const auto hit_now = [](const constant::RulePtr& rule, const std::string& host) {
    Metadata m;
    m.host = host;
    return rule->HitNow(m);
  };
  // More rules than a thread keeps, so slots are shared and retaken.
  std::vector<constant::RulePtr> rules;
  // Twelve rules over three names, so four rules ask each provider: rules 0, 3, 6 and 9 ask s0,
  // and rules[4] asks s1.
  for (int i = 0; i < 12; ++i) rules.push_back(*NewRuleSet(tunnel_, "s" + std::to_string(i % 3), "DIRECT", {}));
  const auto install = [](const std::string& suffix) {
    std::map<std::string, RuleProviderPtr> map;
    for (int i = 0; i < 3; ++i) {
      const std::string name = "s" + std::to_string(i);
      // Each call makes new provider objects under the old names, with the suffix in the one name
      // they match: s0 matches s0-old.test after the first call and only s0-new.test after the
      // second.
      map[name] = NewInlineProvider(name, B::kDomain, {name + suffix + ".test"}, ParseRule);
    }
    tunnel_->Set(std::move(map));
  };
  install("-old");
  for (const auto& rule : rules) EXPECT_EQ(hit_now(rule, rule->Payload() + "-old.test"), true);
  std::optional<bool> other_thread;
  std::thread([&] { other_thread = hit_now(rules[4], "s1-old.test"); }).join();
  EXPECT_EQ(other_thread, true);
  // Same names, new providers: every rule, on either thread, asks the new ones.
  install("-new");
  for (const auto& rule : rules) {
    EXPECT_EQ(hit_now(rule, rule->Payload() + "-new.test"), true) << rule->Payload();
    EXPECT_EQ(hit_now(rule, rule->Payload() + "-old.test"), false) << rule->Payload();
  }
  std::thread([&] { other_thread = hit_now(rules[4], "s1-new.test"); }).join();
  EXPECT_EQ(other_thread, true);
  // A provider gone from the tunnel matches nothing.
  tunnel_->Set({});
  EXPECT_EQ(hit_now(rules[0], "s0-new.test"), false);
}

TEST_F(ProviderTest, ConcurrentMatchesSeeOneWholeSetWhileItIsSwapped) {
  // Set A holds a0..a199, set B holds b0..b199; a thread swaps them while
  // others match pairs of names and must never see a mix within one set,
  // and see the last set once the swaps are over.
  std::string a, b;
  for (int i = 0; i < 200; ++i) {
    a += "a" + std::to_string(i) + ".test\n";
    b += "b" + std::to_string(i) + ".test\n";
  }
  Write("rules/d.txt", a);
  auto p = *ParseRuleProvider(
      "d", Map{{"type", "file"}, {"behavior", "domain"}, {"format", "text"}, {"path", "rules/d.txt"}}, ParseRule);
  ASSERT_FALSE(testing::RunTask(p->Initial()));
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0}, seen_a{0}, seen_b{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&, t] {
      auto& base = static_cast<RuleProviderBase&>(*p);
      for (int i = 0; !stop.load(); ++i) {
        // Both names below are asked of this one snapshot. Two separate questions to the provider
        // could fall on either side of an install and give two hits or two misses although each
        // set was whole.
        const ConstStrategyPtr s = base.CurrentStrategy();
        Metadata ma, mb;
        ma.host = "a" + std::to_string((i + t) % 200) + ".test";
        mb.host = "b" + std::to_string((i * 7 + t) % 200) + ".test";
        const bool ha = s->MatchNow(ma), hb = s->MatchNow(mb);
        // Exactly one of the two names must hit, since each set holds all 200 names of one letter
        // and none of the other. Two hits mean a mixture, two misses an incomplete set.
        if (ha == hb) ++bad;
        ++(ha ? seen_a : seen_b);
        (void)p->HitNow(ma, false, false);  // the per-thread slot, refreshed while the sets swap
      }
      // Every swap is over: the walk's answer on this thread is the last set's.
      Metadata m;
      m.host = "a7.test";
      // stop is set only after the last Update has returned, so a thread that has left the loop
      // must see the last install, even if its slot still holds the set before it.
      if (p->HitNow(m, false, false) != std::optional<bool>(true)) ++bad;
    });
  }
  for (int round = 0; round < 20; ++round) {
    // Round 0 writes B, round 1 writes A, and so on; round 19 is odd, so A is the last set. That
    // is why the readers expect a7.test to hit at the end.
    Write("rules/d.txt", round % 2 ? a : b);
    ASSERT_FALSE(testing::RunTask(p->Update()));
  }
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(bad.load(), 0);
  // Both counters must have moved, or the readers would have seen only one of the sets and the
  // check for mixtures would prove little.
  EXPECT_GT(seen_a.load(), 0);
  EXPECT_GT(seen_b.load(), 0);
}

}  // namespace
}  // namespace harlix::rules::provider
