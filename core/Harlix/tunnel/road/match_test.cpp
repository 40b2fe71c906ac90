/*
 * Tests how an outbound is chosen for a connection, from fixed cases up to a randomised comparison
 * of the indexed rule walk with a plain one. The fixed cases install rules in the default tunnel
 * state, build a connection record and run ResolveMetadata on the state's current snapshot, then
 * check the outbound and what was written into the record. Updates must come before the snapshot
 * is taken, since a walk sees just the sets it was given. The resolver and hosts table are
 * globals, so the fixture installs its own before each test. The random comparison calls Match
 * directly with a helper that needs no DNS.
 */
#include "Harlix/tunnel/road/match.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <random>

#include "Harlix/adapter/outbound/base.h"
#include "Harlix/log/logtest/log_lines.h"
#include "Harlix/rules/parser.h"
#include "Harlix/rules/provider/provider.h"
#include "Harlix/rules/provider/rule_set.h"
#include "Harlix/testing/testing.h"
#include "Harlix/tunnel/road/metadata.h"
#include "Harlix/tunnel/road/road_testing.h"

namespace harlix::tunnel::road {
namespace {

using log::logtest::LogLines;
using testing::Builtins;
using testing::Rule;
using testing::Wrap;
namespace resolver = component::resolver;

using testing::IP;

// An outbound that leads to another (a group's current member), or one
// without UDP.
class Leading final : public adapter::outbound::Base {
 public:
  // The type is a selector, not kPass, so a walk has to follow next_ to find out whether this
  // outbound ends at PASS. A null next_ ends that search, which makes the outbound usable in its
  // own right.
  Leading(std::string name, constant::ProxyPtr next, bool udp = true)
      : Base(adapter::outbound::BaseOption{
            .name = std::move(name), .type = constant::AdapterType::kSelector, .udp = udp}),
        next_(std::move(next)) {}
  constant::ProxyPtr Unwrap(const constant::MetadataPtr&, bool touch) override {
    // Sticky: one touching call stays visible however many untouched ones follow.
    touched = touched || touch;
    return next_;
  }
  bool touched = false;

 private:
  constant::ProxyPtr next_;
};

class Matching : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ResetTunnel();
    // Counts lookups, so a test can tell a resolved name from one that was answered by the hosts
    // table.
    resolver::DefaultResolver.store(counting_);
    auto trie = std::make_shared<component::trie::DomainTrie<resolver::HostValue>>();
    // Insert returns an error, so false means the entry went in.
    ASSERT_FALSE(trie->Insert("mapped.test", resolver::HostValue{false, {IP("10.9.8.7")}, ""}));
    resolver::DefaultHosts.store(std::make_shared<const resolver::Hosts>(trie));
  }
  void TearDown() override {
    resolver::DefaultResolver.store(nullptr);
    testing::ResetTunnel();
  }
  // The default type is not kINNER, which would switch process lookup off. An omitted address
  // leaves dst_ip invalid, the state in which an address rule may ask for resolution.
  static constant::MetadataPtr Record(std::string host, netip::Addr ip = {},
                                      constant::NetWork net = constant::NetWork::kTCP) {
    auto m = std::make_shared<constant::Metadata>();
    m->network = net;
    m->type = constant::Type::kSOCKS5;
    m->host = std::move(host);
    m->dst_ip = ip;
    m->dst_port = 443;
    m->src_ip = IP("127.0.0.1");
    m->src_port = 1;
    return m;
  }
  // The chosen proxy's table name and rule type text ("" for none).
  static std::pair<std::string, std::string> Choose(const constant::MetadataPtr& m) {
    // Takes the snapshot at the call, so rules and proxies must be installed before. The record is
    // shared with the caller, who can afterwards read the destination and process that the choice
    // filled in.
    auto choice = harlix::testing::RunTask(ResolveMetadata(m, DefaultState().Live()));
    if (!choice.has_value()) return {"error: " + choice.error().Text(), ""};
    return {choice->proxy->Name(), choice->rule ? choice->rule->RuleType().String() : ""};
  }
  // Answers "ok.test" with 198.51.100.7 in every family and fails everything else.
  std::shared_ptr<testing::OneNameResolver> counting_ =
      std::make_shared<testing::OneNameResolver>("ok.test", IP("198.51.100.7"), false, true);
};

// The single rule sends everything to REJECT, so an answer of GLOBAL or DIRECT shows that the
// rules were not walked. ResolveMetadata consults the hosts table before it looks at the mode,
// hence the same destination in all three cases.
TEST_F(Matching, GlobalAndDirectModesIgnoreRulesButApplyHosts) {
  DefaultState().UpdateRules({Rule("MATCH", "", "REJECT")}, {}, {});
  struct Case {
    mode::TunnelMode mode;
    std::string want;
  };
  const Case cases[] = {{mode::TunnelMode::kGlobal, "GLOBAL"},
                        {mode::TunnelMode::kDirect, "DIRECT"},
                        {mode::TunnelMode::kRule, "REJECT"}};
  for (const auto& c : cases) {
    component::settings::Engine().SetMode(c.mode);
    auto m = Record("mapped.test");
    EXPECT_EQ(Choose(m).first, c.want) << c.mode.String();
    EXPECT_EQ(m->dst_ip, IP("10.9.8.7"));
  }
  // The hosts answer fills dst_ip and marks the name as resolved, so no DNS lookup follows.
  EXPECT_EQ(counting_->lookups.load(), 0);
}

// The two lists end in different outbounds, so the answer tells which one was walked. A name
// without a sub-rule list is no error: "missing" falls back to the main list just as an empty name
// does.
TEST_F(Matching, SubRuleSetsAreChosenByNameElseTheMainList) {
  DefaultState().UpdateRules({Rule("MATCH", "", "DIRECT")}, {{"strict", {Rule("MATCH", "", "REJECT")}}}, {});
  struct Case {
    std::string special_rules;
    std::string want_proxy;
    std::string want_line;
  };
  const Case cases[] = {{"strict", "REJECT", "[Rule] use strict rules"},
                        {"missing", "DIRECT", "[Rule] use default rules"},
                        {"", "DIRECT", "[Rule] use default rules"}};
  for (const auto& c : cases) {
    LogLines logs;
    auto m = Record("a.test");
    m->special_rules = c.special_rules;
    EXPECT_EQ(Choose(m).first, c.want_proxy) << c.special_rules;
    // The log line is checked as well, because it names the list that the walk picked.
    EXPECT_EQ(logs.WaitFor("[Rule] use "), c.want_line);
  }
}

// Each list has the target under test first and REJECT behind it, so REJECT as the answer means
// the first rule matched but its target was refused. For "to-to-pass" the search goes through
// "to-pass" to PASS, two steps down. "no-udp" is refused for UDP and taken for TCP. An unknown
// name is passed over without a log line.
TEST_F(Matching, TargetsLeadingToPassOrWithoutUdpAreSkipped) {
  ProxyTable table = Builtins();
  table["to-pass"] = Wrap(std::make_shared<Leading>("to-pass", table["PASS"]));
  table["to-to-pass"] = Wrap(std::make_shared<Leading>("to-to-pass", table["to-pass"]));
  table["no-udp"] = Wrap(std::make_shared<Leading>("no-udp", nullptr, false));
  DefaultState().UpdateProxies(table);
  struct Case {
    std::string target;
    constant::NetWork net;
    std::string want;
    std::string want_line;
  };
  const Case cases[] = {
      {"PASS", constant::NetWork::kTCP, "REJECT", "PASS match Pass rule"},
      {"to-pass", constant::NetWork::kTCP, "REJECT", "to-pass match Pass rule"},
      {"to-to-pass", constant::NetWork::kTCP, "REJECT", "to-to-pass match Pass rule"},
      {"no-udp", constant::NetWork::kUDP, "REJECT", "no-udp UDP is not supported"},
      {"no-udp", constant::NetWork::kTCP, "no-udp", ""},
      {"not-a-proxy", constant::NetWork::kTCP, "REJECT", ""},
  };
  for (const auto& c : cases) {
    DefaultState().UpdateRules({Rule("DOMAIN", "a.test", c.target), Rule("MATCH", "", "REJECT")}, {}, {});
    LogLines logs;
    EXPECT_EQ(Choose(Record("a.test", {}, c.net)).first, c.want) << c.target;
    // An empty want_line means there is no line to wait for.
    if (!c.want_line.empty()) {
      EXPECT_EQ(logs.WaitFor(c.want_line), c.want_line);
    }
  }
  // Matching looks at a group's member without touching the group.
  auto probe = std::make_shared<Leading>("probe", table["PASS"]);
  // The map keeps a wrapped proxy; the test holds on to probe itself so that it can read the flag
  // after the choice.
  table["probe"] = Wrap(probe);
  DefaultState().UpdateProxies(table);
  DefaultState().UpdateRules({Rule("MATCH", "", "probe")}, {}, {});
  // The answer is not of interest here, just that following probe to PASS passed touch as false.
  Choose(Record("a.test"));
  EXPECT_FALSE(probe->touched);
}

TEST_F(Matching, NoHitAndNoTargetFallBackToDirect) {
  // The rule is for another host, so the walk runs off the end of the list and answers DIRECT with
  // a null rule, which Choose reports as an empty rule type.
  DefaultState().UpdateRules({Rule("DOMAIN", "other.test", "REJECT")}, {}, {});
  EXPECT_EQ(Choose(Record("a.test")), std::make_pair(std::string("DIRECT"), std::string()));
}

TEST_F(Matching, ResolutionHappensOnlyWhenAnAddressRuleNeedsItAndOnlyOnce) {
  struct Case {
    std::string host;
    std::vector<constant::RulePtr> rules;
    std::string want;
    int want_lookups;
    netip::Addr want_ip;
  };
  const Case cases[] = {
      // A domain rule before any address rule: never resolved.
      {"ok.test", {Rule("DOMAIN", "ok.test", "REJECT"), Rule("IP-CIDR", "198.51.100.0/24", "DIRECT")}, "REJECT", 0, {}},
      // Resolved once for two address rules.
      {"ok.test",
       {Rule("IP-CIDR", "192.0.2.0/24", "REJECT"), Rule("IP-CIDR", "198.51.100.0/24", "REJECT-DROP")},
       "REJECT-DROP",
       1,
       IP("198.51.100.7")},
      // A failed resolution is not repeated; address rules see no address.
      {"fail.test", {Rule("IP-CIDR", "0.0.0.0/0", "REJECT"), Rule("IP-CIDR", "::/0", "REJECT")}, "DIRECT", 1, {}},
      // A hosts entry counts as resolved.
      {"mapped.test", {Rule("IP-CIDR", "10.0.0.0/8", "REJECT")}, "REJECT", 0, IP("10.9.8.7")},
  };
  for (const auto& c : cases) {
    // The resolver is shared by all cases, so its count starts again for each.
    counting_->lookups.store(0);
    DefaultState().UpdateRules(c.rules, {}, {});
    auto m = Record(c.host);
    EXPECT_EQ(Choose(m).first, c.want) << c.host;
    EXPECT_EQ(counting_->lookups.load(), c.want_lookups) << c.host;
    EXPECT_EQ(m->dst_ip, c.want_ip) << c.host;
  }
}

// A special proxy is settled before the hosts table, the mode and the rules. The host has a hosts
// entry on purpose: an address in the record would show that the early return came too late.
TEST_F(Matching, SpecialProxyIsTakenWithoutMatching) {
  DefaultState().UpdateRules({Rule("MATCH", "", "REJECT")}, {}, {});
  auto m = Record("mapped.test");
  m->special_proxy = "DIRECT";
  EXPECT_EQ(Choose(m), std::make_pair(std::string("DIRECT"), std::string()));
  EXPECT_FALSE(m->dst_ip.IsValid());  // not even the hosts table was consulted
  // A name missing from the table is an error rather than a fallback to the rules, which would
  // have answered REJECT.
  m->special_proxy = "gone";
  EXPECT_EQ(Choose(m).first, "error: proxy gone not found");
}

// The lookup finds the owner of a source port, so a real connection is needed. The client belongs
// to this test process, which makes the expected name that of the running executable.
TEST_F(Matching, ProcessIsLookedUpByModeAndNeverForInnerConnections) {
  testing::EchoServer echo;
  testing::Client client(echo.TcpAddr());
  ASSERT_TRUE(client.connected());
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").filename();
  // MATCH needs no process, so in these cases a filled-in name can come just from the eager lookup
  // of kAlways. An inner connection gets none even then, because its lookup flag starts out false.
  DefaultState().UpdateRules({Rule("MATCH", "", "DIRECT")}, {}, {});
  struct Case {
    component::process::FindProcessMode mode;
    constant::Type type;
    bool want_process;
  };
  using FPM = component::process::FindProcessMode;
  const Case cases[] = {
      {FPM::kStrict, constant::Type::kSOCKS5, false},
      {FPM::kOff, constant::Type::kSOCKS5, false},
      {FPM::kAlways, constant::Type::kSOCKS5, true},
      {FPM::kAlways, constant::Type::kINNER, false},
  };
  for (const auto& c : cases) {
    component::settings::Engine().SetFindProcessMode(c.mode);
    // An empty host with a valid address leaves nothing to resolve.
    auto m = Record("", echo.TcpAddr().addr());
    m->type = c.type;
    m->src_port = client.LocalPort();
    Choose(m);
    EXPECT_EQ(m->process, c.want_process ? self : "") << c.mode.String() << " " << c.type.String();
    if (c.want_process) {
      EXPECT_TRUE(m->process_path.ends_with("/" + self));
    }
  }
  // In strict mode a process rule asks for the lookup itself.
  component::settings::Engine().SetFindProcessMode(FPM::kStrict);
  DefaultState().UpdateRules({Rule("PROCESS-NAME", self, "REJECT")}, {}, {});
  auto m = Record("", echo.TcpAddr().addr());
  m->src_port = client.LocalPort();
  EXPECT_EQ(Choose(m).first, "REJECT");
  EXPECT_EQ(m->process, self);

  // Off means never: the same process rule cannot match, the walk goes on.
  component::settings::Engine().SetFindProcessMode(FPM::kOff);
  DefaultState().UpdateRules({Rule("PROCESS-NAME", self, "REJECT"), Rule("MATCH", "", "DIRECT")}, {}, {});
  // A fresh record, as the old one still carries the process found in strict mode.
  m = Record("", echo.TcpAddr().addr());
  m->src_port = client.LocalPort();
  EXPECT_EQ(Choose(m).first, "DIRECT");
  EXPECT_EQ(m->process, "");
}

TEST(FixMetadata, AddressHostsBecomeTheDestination) {
  struct Case {
    std::string host;
    netip::Addr ip;
    std::string want_host;
    std::string want_ip;
  };
  const Case cases[] = {
      {"192.0.2.1", {}, "", "192.0.2.1"},
      {"2001:db8::1", {}, "", "2001:db8::1"},
      {"::ffff:192.0.2.1", {}, "", "192.0.2.1"},
      {"", IP("::ffff:198.51.100.7"), "", "198.51.100.7"},
      {"example.test", IP("203.0.113.5"), "example.test", "203.0.113.5"},
      {"192.0.2.1.example", {}, "192.0.2.1.example", "invalid IP"},
  };
  for (const auto& c : cases) {
    constant::Metadata m;
    m.host = c.host;
    m.dst_ip = c.ip;
    FixMetadata(m);
    EXPECT_EQ(m.host, c.want_host) << c.host;
    EXPECT_EQ(m.dst_ip.IsValid() ? m.dst_ip.String() : "invalid IP", c.want_ip) << c.host;
  }
}

// The first rule that matches and whose target can carry the record, each
// rule awaited in turn; ("DIRECT", none) when none does.
Task<std::pair<std::string, constant::RulePtr>> RuleByRule(const RuleList& list, constant::Metadata& m,
                                                           constant::RuleMatchHelper helper) {
  for (const constant::RulePtr& r : list) {
    // Uses the target that Match returns, not the rule's own: a SUB-RULE answers with the target
    // of a rule inside its list.
    auto [hit, target] = co_await r->Match(m, helper);
    // Stands in for the checks Match makes on the proxy table, by name. A new unusable target in
    // the random test needs its own condition here, or the two walks will disagree.
    if (!hit || target == "missing" || target == "to-pass") continue;
    if (target == "no-udp" && m.network == constant::NetWork::kUDP) continue;
    co_return std::pair{target, r};
  }
  co_return std::pair<std::string, constant::RulePtr>{"DIRECT", nullptr};
}

// What a walk asked for: the resolutions and process lookups that did work
// (each at most once, as the tunnel's own helper).
struct Asked {
  int resolutions = 0;
  int process_lookups = 0;
};

// A helper like the tunnel's, without DNS or /proc: hosts holding "test"
// resolve to 198.51.100.7, others fail; the process is "app" for odd source
// ports and unknown for even ones.
constant::RuleMatchHelper HelperFor(constant::Metadata& m, Asked& asked) {
  // The flags are shared pointers because the helper is passed by value and its functions may be
  // copied; every copy must see the same flag. m and asked are captured by reference and have to
  // outlive the helper.
  auto resolved = std::make_shared<bool>(false);
  auto looked_up = std::make_shared<bool>(false);
  constant::RuleMatchHelper h;
  h.ResolveIP = [&m, &asked, resolved]() -> Task<void> {
    // The same conditions as the tunnel's ResolveOnce. The flag is set before the outcome is
    // known, so a host that fails is counted once and not tried again.
    if (*resolved || m.host.empty() || m.dst_ip.IsValid()) co_return;
    *resolved = true;
    ++asked.resolutions;
    // This search is case-sensitive: "a.test" resolves, "a.Test" fails.
    if (m.host.find("test") != std::string::npos) m.dst_ip = IP("198.51.100.7");
  };
  h.FindProcess = [&m, &asked, looked_up]() -> Task<void> {
    if (*looked_up) co_return;
    *looked_up = true;
    ++asked.process_lookups;
    if (m.src_port % 2) m.process = "app";
  };
  return h;
}

// The indexed walk gives the answer of the plain walk, in which every rule is
// awaited one by one, and asks for the same resolutions and process lookups:
// random lists (as the main list and as a sub-rule list an inbound names)
// of domain, suffix, keyword, regex, wildcard, address (destination,
// no-resolve, source), process, rule-set (domain, address and classical
// sets), logic, sub-rule and network rules, with targets that are missing,
// lead to PASS or lack UDP, against random hosts (letter case, empty
// labels, final dots), addresses, source addresses and ports, and networks.
TEST_F(Matching, IndexedWalkAgreesWithTheRuleByRuleWalk) {
  ProxyTable table = Builtins();
  table["to-pass"] = Wrap(std::make_shared<Leading>("to-pass", table["PASS"]));
  table["no-udp"] = Wrap(std::make_shared<Leading>("no-udp", nullptr, false));
  DefaultState().UpdateProxies(table);
  using B = constant::provider::RuleBehavior;
  RuleProviders providers;
  providers["names"] = rules::provider::NewInlineProvider("names", B::kDomain,
                                                          {"+.a.test", "b", "x-y.test", "*.b.test"}, rules::ParseRule);
  providers["nets"] = rules::provider::NewInlineProvider(
      "nets", B::kIPCIDR, {"10.1.2.0/24", "2001:db8::/48", "127.0.0.0/8"}, rules::ParseRule);
  providers["mixed"] = rules::provider::NewInlineProvider(
      "mixed", B::kClassical, {"DOMAIN-SUFFIX,b.test", "IP-CIDR,10.1.3.0/24", "PROCESS-NAME,app"}, rules::ParseRule);
  const constant::ServicesOverride rule_sets([](constant::EngineServices& s) {
    // Must be set before the next line, which builds the rule-set maker from it. Both have to be
    // in place before the first RULE-SET rule is parsed below.
    s.provider_tunnel = &DefaultState().ProviderView();
    s.make_rule_set = rules::provider::RuleSetMaker(s.provider_tunnel);
  });
  // The fixed seed lets a failing round come up again on the next run.
  std::mt19937 rng(20261217);
  // Returns a copy, so a temporary list may be passed. The list must not be empty, as the
  // remainder would divide by zero.
  const auto pick = [&](const std::vector<std::string>& from) { return from[rng() % from.size()]; };
  const std::vector<std::string> labels = {"a", "b", "test", "Test", "x-y", ""};
  // One to three labels, and a final dot one time in eight. The empty label gives hosts such as
  // "a..test", or an empty host when it is drawn alone.
  const auto name = [&] {
    std::string n = pick(labels);
    for (int more = static_cast<int>(rng() % 3); more > 0; --more) n += "." + pick(labels);
    if (rng() % 8 == 0) n += ".";
    return n;
  };
  // A rule's payload is never empty (the parser refuses one).
  const auto payload = [&] {
    std::string n = name();
    return n.empty() ? std::string("a") : n;
  };
  // "missing" and "to-pass" are refused for every connection and "no-udp" for UDP, so a walk often
  // has to go on after its first hit.
  const std::vector<std::string> targets = {"DIRECT", "REJECT", "to-pass", "no-udp", "missing"};
  const std::vector<std::string> prefixes = {"10.0.0.0/8",      "10.1.2.0/23",         "10.1.2.3/32",
                                             "198.51.100.0/24", "198.51.100.7/31",     "0.0.0.0/0",
                                             "2001:db8::/32",   "::ffff:10.0.0.0/104", "127.0.0.0/8"};
  // A SUB-RULE names this list; its rules answer with their own targets.
  auto sub_rules = std::make_shared<rules::common::SubRules>();
  (*sub_rules)["inner"] = {Rule("DOMAIN-SUFFIX", "test", "no-udp"), Rule("IP-CIDR", "10.0.0.0/8", "to-pass"),
                           Rule("MATCH", "", "REJECT")};
  const auto rule = [&](std::string_view type, std::string payload, std::vector<std::string> params = {}) {
    // For a SUB-RULE the target names a rule list, not a proxy.
    const std::string target = type == "SUB-RULE" ? "inner" : pick(targets);
    auto r = rules::ParseRule(type, payload, target, params, sub_rules);
    if (!r.has_value()) throw std::runtime_error(r.error().Text());
    return *r;
  };
  // An address rule reading the destination (resolved first, or not) or
  // the source.
  const auto address_rule = [&](unsigned kind) {
    // The remainder picks the form: 0 resolves the destination, 1 reads it without resolving, 2
    // reads the source. A kind of 5, for example, gives SRC-IP-CIDR.
    if (kind % 3 == 1) return rule("IP-CIDR", pick(prefixes), {"no-resolve"});
    return rule(kind % 3 ? "SRC-IP-CIDR" : "IP-CIDR", pick(prefixes));
  };
  const std::vector<std::string> logic = {
      "AND,((DOMAIN-SUFFIX,test),(NETWORK,udp))", "OR,((IP-CIDR,10.1.0.0/16),(DOMAIN,b))", "NOT,((PROCESS-NAME,app))",
      "AND,((RULE-SET,names),(NOT,((IP-CIDR,198.51.100.0/24))))", "OR,((NETWORK,udp),(SRC-IP-CIDR,127.0.0.0/8))"};
  const std::vector<std::string> host_patterns = {"DOMAIN-REGEX,^a\\.", "DOMAIN-REGEX,(?i)test$",
                                                  "DOMAIN-WILDCARD,*.test", "DOMAIN-WILDCARD,?.b*"};
  const std::vector<std::vector<std::string>> rule_set_params = {{}, {"no-resolve"}, {"src"}};
  for (int round = 0; round < 300; ++round) {
    RuleList list;
    // Up to 59 draws, and one draw may add several rules. Zero draws are possible too, so a list
    // can be empty.
    for (int n = static_cast<int>(rng() % 60); n > 0; --n) {
      switch (rng() % 15) {
        case 0:
          list.push_back(rule("DOMAIN", payload()));
          break;
        case 1:
          // The added letter keeps the payload from being empty: the empty label gives "e", which
          // occurs in "test".
          list.push_back(rule("DOMAIN-KEYWORD", pick(labels) + "e"));
          break;
        case 11: {
          const std::string line = pick(host_patterns);
          const auto comma = line.find(',');
          list.push_back(rule(line.substr(0, comma), line.substr(comma + 1)));
          break;
        }
        case 2:
          list.push_back(address_rule(rng()));
          break;
        case 3: {
          // A run of address rules, mostly reading the address one way.
          const unsigned kind = rng();
          // Adds one to eight rules. Three times in four a rule keeps the kind drawn for the run;
          // otherwise it draws a new one, which may break the run in two.
          for (int run = static_cast<int>(rng() % 8); run >= 0; --run)
            list.push_back(address_rule(rng() % 4 ? kind : rng()));
          break;
        }
        case 4: {
          const std::string line = pick(logic);
          // Splits at the first comma alone, since the payload has commas of its own: "AND" and
          // "((DOMAIN-SUFFIX,test),(NETWORK,udp))".
          const auto comma = line.find(',');
          list.push_back(rule(line.substr(0, comma), line.substr(comma + 1)));
          break;
        }
        case 5:
          list.push_back(rule("NETWORK", "tcp"));
          break;
        case 8:
          // For UDP the inner list decides. A host under "test" gets "no-udp" from it, which is
          // then refused, and the walk moves on in the outer list.
          list.push_back(rule("SUB-RULE", "(NETWORK,udp)"));
          break;
        case 9:
          list.push_back(rule("PROCESS-NAME", rng() % 2 ? "app" : "other"));
          break;
        case 10:
          list.push_back(rule("RULE-SET", pick({"names", "nets", "mixed"}), rule_set_params[rng() % 3]));
          break;
        // Takes the draws 6, 7, 12, 13 and 14, so a third of all draws are suffix rules.
        default:
          list.push_back(rule("DOMAIN-SUFFIX", payload()));
          break;
      }
    }
    // Without this rule a walk can run off the end and must fall back to DIRECT.
    if (rng() % 2) list.push_back(rule("MATCH", ""));
    // The same list also as the sub-rule list an inbound may name.
    DefaultState().UpdateRules(list, {{"alt", list}}, providers);
    const LiveSetsPtr live = DefaultState().Live();
    for (int query = 0; query < 30; ++query) {
      const std::string host = name();
      const std::vector<netip::Addr> ips = {
          netip::Addr(),
          IP("10.1.2.3"),
          IP("10.1.3.9"),
          IP("2001:db8::1"),
          IP("::ffff:10.1.2.3"),
          netip::Addr::From4({10, 1, static_cast<std::uint8_t>(rng() % 4), static_cast<std::uint8_t>(rng())})};
      const std::vector<netip::Addr> sources = {IP("127.0.0.1"), IP("10.1.2.200"), IP("192.0.2.1")};
      const netip::Addr ip = ips[rng() % ips.size()];
      const netip::Addr source = sources[rng() % sources.size()];
      // Port 1 belongs to "app" and port 2 to no known process, as HelperFor defines it.
      const auto port = static_cast<std::uint16_t>(1 + rng() % 2);
      const auto net = rng() % 2 ? constant::NetWork::kUDP : constant::NetWork::kTCP;
      const std::string special = rng() % 2 ? "alt" : "";
      // Each walk gets a record of its own, because a walk writes the address and process into it
      // and the second would find them already there.
      const auto record = [&] {
        constant::MetadataPtr m = Record(host, ip, net);
        m->special_rules = special;
        m->src_ip = source;
        m->src_port = port;
        return m;
      };
      constant::MetadataPtr indexed = record();
      Asked indexed_asked;
      // Match takes the helper by reference. The temporary lives to the end of this full
      // expression, by which time RunTask has returned the result.
      const Choice got = harlix::testing::RunTask(Match(*live, *indexed, HelperFor(*indexed, indexed_asked)));

      constant::MetadataPtr plain = record();
      Asked plain_asked;
      const auto [want, want_rule] = harlix::testing::RunTask(RuleByRule(list, *plain, HelperFor(*plain, plain_asked)));
      const auto where = [&] {
        return "round " + std::to_string(round) + " host '" + host + "' ip " + ip.String() + " source " +
               source.String() + ":" + std::to_string(port);
      };
      ASSERT_EQ(got.proxy->Name(), want) << where();
      // Compares the rule itself, which tells apart two rules in the list with the same text and
      // target.
      ASSERT_EQ(got.rule, want_rule) << where();
      // Equal counts show that the indexed walk neither asks for an address or process too early
      // nor leaves out a lookup that the plain walk makes.
      ASSERT_EQ(indexed_asked.resolutions, plain_asked.resolutions) << where();
      ASSERT_EQ(indexed_asked.process_lookups, plain_asked.process_lookups) << where();
      // What the walks leave in the record must agree as well.
      ASSERT_EQ(indexed->dst_ip, plain->dst_ip) << where();
      ASSERT_EQ(indexed->process, plain->process) << where();
    }
  }
}

}  // namespace
}  // namespace harlix::tunnel::road
