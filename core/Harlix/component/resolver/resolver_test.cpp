/*
 * Checks the lookup functions against a small hosts table and fake resolvers that record which of
 * them was asked, then the neighbouring pieces: host values, the IP4P conversion, the blacklist
 * and the calls made without a mapper. The fixture installs one fake as the engine's system
 * resolver, so a fallback shows up as "system.v4" instead of reaching the operating system.
 * Settings, slots and the blacklist are process-wide, so the fixture or the test itself has to put
 * them back.
 */
#include "Harlix/component/resolver/resolver.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <optional>

#include "Harlix/component/resolver/hosts/hosts.h"
#include "Harlix/component/settings/settings.h"
#include "Harlix/constant/engine_services.h"
#include "Harlix/testing/testing.h"

namespace harlix::component::resolver {
namespace {

using harlix::testing::RunTask;

// The parse result is dereferenced unchecked, so `s` must be a valid address literal.
netip::Addr IP(std::string_view s) { return *netip::Addr::Parse(s); }

// A resolver that answers every family with a fixed list and says who asked.
class FakeResolver final : public Resolver {
 public:
  FakeResolver(std::string name, bool usable) : name_(std::move(name)), usable_(usable) {}
  void ClearCache() override {}
  Task<Result<MsgPtr>> ExchangeContext(ContextPtr, MsgPtr) override { co_return Fail(errors::Unsupported()); }
  // True stands for usable, which is how the lookup functions read Invalid().
  bool Invalid() const override { return usable_; }
  Task<Result<AddrList>> LookupIP(ContextPtr, std::string host) override { co_return Answer("ip", host); }
  Task<Result<AddrList>> LookupIPv4(ContextPtr, std::string host) override { co_return Answer("v4", host); }
  Task<Result<AddrList>> LookupIPv6(ContextPtr, std::string host) override { co_return Answer("v6", host); }
  void ResetConnection() override {}
  Task<Result<std::vector<std::byte>>> ResolveECH(ContextPtr, std::string) override {
    co_return std::vector<std::byte>{};
  }

  std::string last;  // "<name>.<family>" of the last lookup

 private:
  // The host name steers the outcome: fail.example gives an error and empty.example a success
  // without addresses. The address for other hosts is in no hosts entry, so seeing it proves that
  // a resolver answered.
  Result<AddrList> Answer(const char* family, const std::string& host) {
    // Recorded before the outcome is chosen, so failed lookups also show who was asked.
    last = name_ + "." + family;
    if (host == "fail.example") return Fail(Error::New(name_ + " failed"));
    if (host == "empty.example") return AddrList{};
    return AddrList{IP("198.51.100.7")};
  }
  std::string name_;
  bool usable_;
};

class ResolverFront : public ::testing::Test {
 protected:
  void SetUp() override {
    system_ = std::make_shared<FakeResolver>("system", true);
    // The override is held in an optional so that TearDown can end it at a fixed point.
    with_system_.emplace([this](constant::EngineServices& s) { s.system_resolver = system_; });
    auto t = std::make_shared<trie::DomainTrie<HostValue>>();
    ASSERT_FALSE(t->Insert("both.example", HostValue{false, {IP("2001:db8::1"), IP("192.0.2.1")}, ""}));
    ASSERT_FALSE(t->Insert("six.example", HostValue{false, {IP("2001:db8::6")}, ""}));
    // The alias is inserted before its target, which works because aliases are followed when a
    // host is searched for.
    ASSERT_FALSE(t->Insert("a.example", *NewHostValueByDomain("b.example")));
    ASSERT_FALSE(t->Insert("b.example", HostValue{false, {IP("1.2.3.4")}, ""}));
    ASSERT_FALSE(t->Insert("dangling.example", *NewHostValueByDomain("nowhere.example")));
    t->Optimize();
    DefaultHosts.store(std::make_shared<const Hosts>(t));
  }
  void TearDown() override {
    with_system_.reset();
    DefaultHosts.store(std::make_shared<const Hosts>());
    // IPv6 is left disabled for whatever runs next, so a test that needs it has to switch it on
    // itself.
    component::settings::Engine().SetDisableIPv6(true);
    settings::Engine().SetIP4PEnable(false);
  }
  std::optional<constant::ServicesOverride> with_system_;
  std::shared_ptr<FakeResolver> system_;
};

enum class Fn { kV4, kV6, kIP };

TEST_F(ResolverFront, LookupOrder) {
  auto usable = std::make_shared<FakeResolver>("given", true);
  // It shares the name "given" with the usable one, so asking it by mistake would show as
  // "given.v4" where "system.v4" is expected.
  auto unusable = std::make_shared<FakeResolver>("given", false);
  struct Case {
    Fn fn;
    std::string host;
    bool ipv6_off;
    std::shared_ptr<FakeResolver> r;
    std::vector<std::string> want;  // addresses, or {"error text"} prefixed with "!"
    std::string asked;              // which resolver answered ("" = none)
  } cases[] = {
      // hosts table first, filtered by family
      {Fn::kV4, "both.example", false, usable, {"192.0.2.1"}, ""},
      {Fn::kV6, "both.example", false, usable, {"2001:db8::1"}, ""},
      {Fn::kIP, "both.example", true, usable, {"2001:db8::1", "192.0.2.1"}, ""},
      {Fn::kIP, "a.example", false, nullptr, {"1.2.3.4"}, ""},
      // an entry without the family goes on to the resolver
      {Fn::kV4, "six.example", false, usable, {"198.51.100.7"}, "given.v4"},
      // literals
      {Fn::kV4, "10.0.0.1", false, usable, {"10.0.0.1"}, ""},
      {Fn::kV4, "::ffff:10.0.0.1", false, usable, {"10.0.0.1"}, ""},
      {Fn::kV4, "::1", false, usable, {"!ip version error"}, ""},
      {Fn::kV6, "::1", false, usable, {"::1"}, ""},
      {Fn::kV6, "10.0.0.1", false, usable, {"!ip version error"}, ""},
      {Fn::kV6, "::ffff:10.0.0.1", false, usable, {"!ip version error"}, ""},
      {Fn::kV6, "10.0.0.1", true, usable, {"!ipv6 disabled"}, ""},
      {Fn::kV6, "both.example", true, usable, {"!ipv6 disabled"}, ""},
      {Fn::kIP, "::1", false, nullptr, {"::1"}, ""},
      {Fn::kIP, "::ffff:10.0.0.1", false, nullptr, {"10.0.0.1"}, ""},
      // a usable resolver gets literals of the all-family lookup unchanged
      {Fn::kIP, "::1", false, usable, {"198.51.100.7"}, "given.ip"},
      {Fn::kIP, "x.example", true, usable, {"198.51.100.7"}, "given.v4"},
      {Fn::kIP, "x.example", false, usable, {"198.51.100.7"}, "given.ip"},
      // absent or unusable resolvers fall back to the system resolver
      {Fn::kV4, "x.example", false, nullptr, {"198.51.100.7"}, "system.v4"},
      {Fn::kV4, "x.example", false, unusable, {"198.51.100.7"}, "system.v4"},
      {Fn::kV6, "x.example", false, unusable, {"198.51.100.7"}, "system.v6"},
      {Fn::kIP, "x.example", false, unusable, {"198.51.100.7"}, "system.ip"},
      {Fn::kIP, "x.example", true, nullptr, {"198.51.100.7"}, "system.v4"},
      {Fn::kIP, "::1", true, nullptr, {"!ip version error"}, ""},
      // resolver errors come back unchanged
      {Fn::kV4, "fail.example", false, usable, {"!given failed"}, "given.v4"},
      {Fn::kIP, "fail.example", false, nullptr, {"!system failed"}, "system.ip"},
  };
  for (const auto& c : cases) {
    // Each case sets the switch and clears the records itself, so the cases do not depend on their
    // order.
    component::settings::Engine().SetDisableIPv6(c.ipv6_off);
    usable->last.clear();
    unusable->last.clear();
    system_->last.clear();
    ResolverPtr r = c.r;
    auto ctx = Context::Background();
    // The lambda is a temporary that lives until the end of this full expression. RunTask finishes
    // the coroutine within it, so the captured references stay valid.
    Result<AddrList> got = RunTask([&]() -> Task<Result<AddrList>> {
      switch (c.fn) {
        case Fn::kV4:
          co_return co_await LookupIPv4WithResolver(ctx, c.host, r);
        case Fn::kV6:
          co_return co_await LookupIPv6WithResolver(ctx, c.host, r);
        default:
          co_return co_await LookupIPWithResolver(ctx, c.host, r);
      }
    }());
    std::vector<std::string> texts;
    if (got) {
      for (const auto& ip : *got) texts.push_back(ip.String());
    } else {
      texts.push_back("!" + got.error().Text());
    }
    // At most one resolver should be asked per case. If two were, the joined text would match no
    // expected value.
    std::string asked = usable->last + unusable->last + system_->last;
    EXPECT_EQ(texts, c.want) << c.host << " fn=" << int(c.fn) << " ipv6_off=" << c.ipv6_off;
    EXPECT_EQ(asked, c.asked) << c.host << " fn=" << int(c.fn);
  }
}

TEST_F(ResolverFront, ResolvePicksFamilyAndReportsEmptyAnswers) {
  component::settings::Engine().SetDisableIPv6(false);
  auto ctx = Context::Background();
  // The pick is random, but the host has one address per family, so a stable result over five
  // rounds shows that the family is chosen first.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(RunTask(ResolveIPWithResolver(ctx, "both.example", nullptr))->String(), "192.0.2.1");
    EXPECT_EQ(RunTask(ResolveIPPrefer6WithResolver(ctx, "both.example", nullptr))->String(), "2001:db8::1");
  }
  // The host is not in the table and no resolver is given, so the fake system resolver returns an
  // empty list, which only the Resolve step turns into an error.
  auto empty = RunTask(ResolveIPv4WithResolver(ctx, "empty.example", nullptr));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "couldn't find ip: empty.example");
  // The match must hold although the host name was added to the error's text.
  EXPECT_TRUE(empty.error().Is(ErrIPNotFound()));
}

TEST_F(ResolverFront, HostsAliasChains) {
  // The reference outlives the temporary pointer because the slot holds the table until TearDown
  // replaces it.
  const Hosts& h = *DefaultHosts.load();
  // With false, the search follows aliases down to addresses, here from a.example to b.example and
  // its 1.2.3.4. With true, it stops at the alias entry itself.
  auto [addr, found] = h.Search("a.example", false);
  ASSERT_TRUE(found);
  EXPECT_EQ(addr->IPs, AddrList{IP("1.2.3.4")});
  auto [alias, alias_found] = h.Search("a.example", true);
  ASSERT_TRUE(alias_found);
  EXPECT_EQ(alias->Domain, "b.example");
  // A chain that ends at an unlisted name still returns its last alias, but with found set to
  // false, so callers have to check both parts of the result.
  auto [last, last_found] = h.Search("dangling.example", false);
  ASSERT_TRUE(last.has_value());
  EXPECT_FALSE(last_found);
  EXPECT_EQ(last->Domain, "nowhere.example");
  // b.example has addresses and is no alias, so asking for an alias finds nothing.
  EXPECT_FALSE(h.Search("b.example", true).second);
  EXPECT_FALSE(h.Search("", false).first.has_value());
}

TEST_F(ResolverFront, SystemHostsFileOnlyWhenSwitchedOn) {
  if (hosts::LookupStaticHost("localhost").empty()) GTEST_SKIP() << "/etc/hosts has no localhost entry";
  const Hosts& h = *DefaultHosts.load();
  EXPECT_FALSE(h.Search("localhost", false).second);
  // The same table object is searched before and after, so the switch must be read during the
  // search and not when the table is built.
  settings::Engine().SetUseSystemHosts(true);
  auto [entry, found] = h.Search("localhost", false);
  // DISABLE_SYSTEM_HOSTS in the environment overrides the setting, so the expected result depends
  // on where the test runs.
  EXPECT_EQ(found, !DisableSystemHosts());
  if (found) {
    EXPECT_FALSE(entry->IPs.empty());
  }
  // Aliases never come from the system hosts file.
  EXPECT_FALSE(h.Search("localhost", true).second);
  // TearDown does not touch this setting, so it is put back here.
  settings::Engine().SetUseSystemHosts(false);
}

// A single text that is no address becomes an alias, with the dots at both ends removed, while
// several texts must all be addresses. A one-label name such as localhost and an empty list are
// refused as domains.
TEST(HostValue, FromConfigurationTexts) {
  using V = std::vector<std::string>;
  struct Case {
    V in;
    std::string want;  // "alias:<d>", "ips:<a> <b>", or "!<error>"
  } cases[] = {
      {{"localhost"}, "!invalid domain"},
      {{".example.com."}, "alias:example.com"},
      {{"::ffff:192.0.2.1"}, "ips:192.0.2.1"},
      {{"192.0.2.1", "2001:db8::1"}, "ips:192.0.2.1 2001:db8::1"},
      {{}, "!invalid domain"},
  };
  for (const auto& c : cases) {
    auto v = NewHostValue(c.in);
    std::string got;
    if (!v) {
      got = "!" + v.error().Text();
    } else if (v->IsDomain) {
      got = "alias:" + v->Domain;
    } else {
      got = "ips:";
      for (size_t i = 0; i < v->IPs.size(); ++i) got += (i ? " " : "") + v->IPs[i].String();
    }
    EXPECT_EQ(got, c.want);
  }
  // From configuration values: a text, a list, or anything else.
  EXPECT_EQ(NewHostValue(YAML::Load("192.0.2.9"))->IPs, AddrList{IP("192.0.2.9")});
  EXPECT_EQ(NewHostValue(YAML::Load("[192.0.2.9, '::1']"))->IPs, (AddrList{IP("192.0.2.9"), IP("::1")}));
  EXPECT_EQ(NewHostValue(YAML::Load("{a: b}")).error().Text(), "value format error, must be string or array");
  // A list with a non-address fails with that element's parse error.
  auto bad = NewHostValue(V{"192.0.2.1", "x"});
  ASSERT_FALSE(bad);
  // Comparing with the parser's own error keeps this test independent of its wording.
  EXPECT_EQ(bad.error().Text(), netip::Addr::Parse("x").error().Text());
  // An alias value carries no addresses to choose from, so RandIP reports an error.
  EXPECT_EQ(NewHostValueByDomain("b.example")->RandIP().error().Text(), "value type is error");
}

TEST(IP4P, Conversion) {
  // In the first address, group 1f90 is port 8080 and c0a8:101 is 192.168.1.1. The second shows
  // that bytes 4 to 9 are ignored, and the third stays as it is because its second group is not
  // zero.
  struct Case {
    bool on;
    std::string ip, port, want_ip, want_port;
  } cases[] = {
      {true, "2001:0:0:0:0:1f90:c0a8:101", "443", "192.168.1.1", "8080"},
      {true, "2001:0:ffff:ffff:ffff:1f90:c0a8:101", "443", "192.168.1.1", "8080"},
      {true, "2001:db8::1", "443", "2001:db8::1", "443"},
      {true, "192.168.1.1", "443", "192.168.1.1", "443"},
      {false, "2001:0:0:0:0:1f90:c0a8:101", "443", "2001::1f90:c0a8:101", "443"},
  };
  for (const auto& c : cases) {
    settings::Engine().SetIP4PEnable(c.on);
    auto [ip, port] = LookupIP4P(IP(c.ip), c.port);
    EXPECT_EQ(ip.String(), c.want_ip) << c.ip;
    EXPECT_EQ(port, c.want_port) << c.ip;
  }
  // This test has no fixture to restore the setting, so it switches the conversion off itself.
  settings::Engine().SetIP4PEnable(false);
}

TEST(SystemDnsBlacklist, AddRemove) {
  AddSystemDnsBlacklist({"198.18.0.2"});
  // Only the second address is listed, and that is enough for the whole list.
  EXPECT_TRUE(IsSystemDnsBlacklisted({"10.0.0.1", "198.18.0.2"}));
  RemoveSystemDnsBlacklist({"198.18.0.2"});
  EXPECT_FALSE(IsSystemDnsBlacklisted({"10.0.0.1", "198.18.0.2"}));
}

TEST(HostMapper, NeutralWithoutMapper) {
  // The returned Error converts to true when it holds an error, so false here means success.
  EXPECT_FALSE(FlushFakeIP());
  EXPECT_FALSE(FakeIPEnabled());
  EXPECT_FALSE(FindHostByIP(IP("198.18.0.1")).second);
}

TEST(SystemResolver, AsksTheOperatingSystem) {
  // No override is installed here, and the test needs a machine that resolves localhost to an IPv4
  // loopback address.
  auto got = RunTask(SystemResolver()->LookupIPv4(Context::Background(), "localhost"));
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_FALSE(got->empty());
  EXPECT_TRUE(got->front().IsLoopback());
}

}  // namespace
}  // namespace harlix::component::resolver
