#include "Harlix/tunnel/road/match.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

#include "Harlix/adapter/outbound/base.h"
#include "Harlix/log/logtest/log_lines.h"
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
  Leading(std::string name, constant::ProxyPtr next, bool udp = true)
      : Base(adapter::outbound::BaseOption{
            .name = std::move(name), .type = constant::AdapterType::kSelector, .udp = udp}),
        next_(std::move(next)) {}
  constant::ProxyPtr Unwrap(const constant::MetadataPtr&, bool touch) override {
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
    resolver::DefaultResolver.store(counting_);
    auto trie = std::make_shared<component::trie::DomainTrie<resolver::HostValue>>();
    ASSERT_FALSE(trie->Insert("mapped.test", resolver::HostValue{false, {IP("10.9.8.7")}, ""}));
    resolver::DefaultHosts.store(std::make_shared<const resolver::Hosts>(trie));
  }
  void TearDown() override {
    resolver::DefaultResolver.store(nullptr);
    testing::ResetTunnel();
  }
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
    auto choice = harlix::testing::RunTask(ResolveMetadata(m));
    if (!choice.has_value()) return {"error: " + choice.error().Text(), ""};
    return {choice->proxy->Name(), choice->rule ? choice->rule->RuleType().String() : ""};
  }
  // Answers "ok.test" with 198.51.100.7 in every family and fails everything else.
  std::shared_ptr<testing::OneNameResolver> counting_ =
      std::make_shared<testing::OneNameResolver>("ok.test", IP("198.51.100.7"), false, true);
};

TEST_F(Matching, GlobalAndDirectModesIgnoreRulesButApplyHosts) {
  UpdateRules({Rule("MATCH", "", "REJECT")}, {}, {});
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
  EXPECT_EQ(counting_->lookups.load(), 0);
}

TEST_F(Matching, SubRuleSetsAreChosenByNameElseTheMainList) {
  UpdateRules({Rule("MATCH", "", "DIRECT")}, {{"strict", {Rule("MATCH", "", "REJECT")}}}, {});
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
    EXPECT_EQ(logs.WaitFor("[Rule] use "), c.want_line);
  }
}

TEST_F(Matching, TargetsLeadingToPassOrWithoutUdpAreSkipped) {
  ProxyTable table = Builtins();
  table["to-pass"] = Wrap(std::make_shared<Leading>("to-pass", table["PASS"]));
  table["to-to-pass"] = Wrap(std::make_shared<Leading>("to-to-pass", table["to-pass"]));
  table["no-udp"] = Wrap(std::make_shared<Leading>("no-udp", nullptr, false));
  UpdateProxies(table);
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
    UpdateRules({Rule("DOMAIN", "a.test", c.target), Rule("MATCH", "", "REJECT")}, {}, {});
    LogLines logs;
    EXPECT_EQ(Choose(Record("a.test", {}, c.net)).first, c.want) << c.target;
    if (!c.want_line.empty()) {
      EXPECT_EQ(logs.WaitFor(c.want_line), c.want_line);
    }
  }
  // Matching looks at a group's member without touching the group.
  auto probe = std::make_shared<Leading>("probe", table["PASS"]);
  table["probe"] = Wrap(probe);
  UpdateProxies(table);
  UpdateRules({Rule("MATCH", "", "probe")}, {}, {});
  Choose(Record("a.test"));
  EXPECT_FALSE(probe->touched);
}

TEST_F(Matching, NoHitAndNoTargetFallBackToDirect) {
  UpdateRules({Rule("DOMAIN", "other.test", "REJECT")}, {}, {});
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
    counting_->lookups.store(0);
    UpdateRules(c.rules, {}, {});
    auto m = Record(c.host);
    EXPECT_EQ(Choose(m).first, c.want) << c.host;
    EXPECT_EQ(counting_->lookups.load(), c.want_lookups) << c.host;
    EXPECT_EQ(m->dst_ip, c.want_ip) << c.host;
  }
}

TEST_F(Matching, SpecialProxyIsTakenWithoutMatching) {
  UpdateRules({Rule("MATCH", "", "REJECT")}, {}, {});
  auto m = Record("mapped.test");
  m->special_proxy = "DIRECT";
  EXPECT_EQ(Choose(m), std::make_pair(std::string("DIRECT"), std::string()));
  EXPECT_FALSE(m->dst_ip.IsValid());  // not even the hosts table was consulted
  m->special_proxy = "gone";
  EXPECT_EQ(Choose(m).first, "error: proxy gone not found");
}

TEST_F(Matching, ProcessIsLookedUpByModeAndNeverForInnerConnections) {
  testing::EchoServer echo;
  testing::Client client(echo.TcpAddr());
  ASSERT_TRUE(client.connected());
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").filename();
  UpdateRules({Rule("MATCH", "", "DIRECT")}, {}, {});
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
  UpdateRules({Rule("PROCESS-NAME", self, "REJECT")}, {}, {});
  auto m = Record("", echo.TcpAddr().addr());
  m->src_port = client.LocalPort();
  EXPECT_EQ(Choose(m).first, "REJECT");
  EXPECT_EQ(m->process, self);

  // Off means never: the same process rule cannot match, the walk goes on.
  component::settings::Engine().SetFindProcessMode(FPM::kOff);
  UpdateRules({Rule("PROCESS-NAME", self, "REJECT"), Rule("MATCH", "", "DIRECT")}, {}, {});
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

}  // namespace
}  // namespace harlix::tunnel::road
