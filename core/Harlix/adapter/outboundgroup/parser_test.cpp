/*
 * Tests ParseProxyGroup against a small hand-built configuration and reads the outcome from three
 * places: the returned error text, the group's JSON, and the health checks of the providers
 * involved. Parsing writes into the provider map and can change the checks of providers already
 * there, so state carries over from one parse to the next. The tests therefore build a fresh
 * Config per entry. One test covers refused entries, one the member order produced by the include
 * keys, and one the test URLs and intervals that end up on the providers.
 */
#include "Harlix/adapter/outboundgroup/parser.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Harlix/adapter/outboundgroup/groups.h"
#include "Harlix/adapter/provider/provider.h"
#include "Harlix/adapter/provider/provider_testing.h"

namespace harlix::adapter::outboundgroup {
namespace {

using structure::List;
using structure::Map;

// The parsed address is dereferenced unchecked, which holds because the literal is well formed.
// Members are told apart by name alone, so sharing one address does no harm.
constant::ProxyPtr Named(const std::string& name) {
  return provider::providertest::FixedProxy(name, *netip::AddrPort::Parse("127.0.0.1:9"));
}

// A configuration with proxies HK-1, HK-JP-1, JP-1, US-1, provider p1 (own
// test URL "http://p1.test/"), provider p2 (none), and a group g0 that
// already registered its own provider.
struct Config {
  // p1 and p2 hold the same single proxy, P1-a, so a group that uses both shows that name twice.
  // They differ only in name and test URL.
  Config() {
    for (const char* n : {"HK-1", "HK-JP-1", "JP-1", "US-1"}) proxies[n] = Named(n);
    auto list = std::vector<constant::ProxyPtr>{Named("P1-a")};
    providers["p1"] = std::make_shared<ListLike>("p1", list, "http://p1.test/");
    providers["p2"] = std::make_shared<ListLike>("p2", list, "");
    // Built by NewCompatibleProvider, unlike p1 and p2. This is what lets the refusal cases tell a
    // group's own provider from an ordinary one under `use`.
    providers["g0"] = *provider::NewCompatibleProvider("g0", list, provider::NewHealthCheck(list, "", 0, 0, true, {}));
  }
  // Not a group's own list.
  class ListLike final : public provider::BaseProvider {
   public:
    // `ps` is copied into both the base and the health check. Moving it into one of them could
    // leave the other an empty list, since argument evaluation order is unspecified.
    ListLike(std::string name, std::vector<constant::ProxyPtr> ps, std::string url)
        : BaseProvider(std::move(name), constant::provider::VehicleType::kFile, ps,
                       provider::NewHealthCheck(ps, std::move(url), 0, 0, true, {})) {}
  };
  // The two name lists are fixed here and do not follow later edits of the maps. g0 is left out of
  // the provider names, so include-all does not pull in another group's own provider.
  Result<constant::ProxyAdapterPtr> Parse(const Map& entry) {
    return ParseProxyGroup(entry, proxies, providers, {"HK-1", "HK-JP-1", "JP-1", "US-1"}, {"p1", "p2"});
  }
  // The name must be registered, since at() throws otherwise, and its provider must derive from
  // BaseProvider, because the cast result is dereferenced without a check.
  provider::HealthCheck& CheckOf(const std::string& name) {
    return *std::dynamic_pointer_cast<provider::BaseProvider>(providers.at(name))->Check();
  }
  ProxyMap proxies;
  ProviderMap providers;
};

// Reads members through the JSON a client would see, keeping order and duplicates, so callers can
// compare the exact sequence.
std::vector<std::string> AllOf(const constant::ProxyAdapterPtr& g) {
  return nlohmann::json::parse(*g->MarshalJSON())["all"].get<std::vector<std::string>>();
}

TEST(ParseProxyGroupTest, Refusals) {
  struct Case {
    Map entry;
    std::string want;
  };
  // Each entry is meant to fail for one reason. For instance, g0 with a valid proxy list fails
  // only because the provider map already has that name.
  const std::vector<Case> cases = {
      {{{"type", "select"}}, "format error"},
      {{{"name", "g"}}, "format error"},
      {{{"name", "g"}, {"type", "select"}, {"proxies", 5}}, "format error"},
      {{{"name", "g"}, {"type", "select"}}, "g: `use` or `proxies` missing"},
      {{{"name", "g"}, {"type", "select"}, {"proxies", List{"HK-1", "nope"}}}, "g: 'nope' not found"},
      {{{"name", "g"}, {"type", "select"}, {"use", List{"p9"}}}, "g: 'p9' not found"},
      {{{"name", "g"}, {"type", "select"}, {"use", List{"g0"}}}, "g: proxy group g0 can't contains in `use`"},
      {{{"name", "g0"}, {"type", "select"}, {"proxies", List{"HK-1"}}}, "g0: duplicate provider name"},
      {{{"name", "g"}, {"type", "select"}, {"proxies", List{"HK-1"}}, {"expected-status", "20x"}}, "g: *"},
      {{{"name", "g"}, {"type", "fastest"}, {"use", List{"p2"}}}, "unsupported type: fastest"},
      {{{"name", "g"}, {"type", "load-balance"}, {"use", List{"p2"}}, {"strategy", "random"}},
       "unsupported strategy: random"},
  };
  // With a shared Config, an entry that registers a provider named g before failing could make a
  // later entry g that lists proxies fail as a duplicate instead.
  for (const auto& c : cases) {
    Config cfg;
    auto g = cfg.Parse(c.entry);
    ASSERT_FALSE(g.has_value()) << c.want;
    // A trailing * asks for a prefix match: "g: *" only requires the text to start with "g: ",
    // leaving the wording of the status error open.
    if (c.want.ends_with("*")) {
      EXPECT_TRUE(g.error().Text().starts_with(c.want.substr(0, c.want.size() - 1))) << g.error().Text();
    } else {
      EXPECT_EQ(g.error().Text(), c.want);
    }
  }
}

TEST(ParseProxyGroupTest, MembersFromIncludeKeys) {
  struct Case {
    Map entry;
    std::vector<std::string> want_all;
  };
  // The backquote separates two patterns: HK takes HK-1 and HK-JP-1, then JP adds JP-1, and
  // HK-JP-1 is not repeated. In the second entry P1-a appears twice, once from p1 and once from
  // p2, so naming p1 in `use` as well adds no third copy. In the third, the listed US-1 comes
  // first and appears again among all proxies, so duplicates are kept.
  const std::vector<Case> cases = {
      {{{"name", "g"}, {"type", "select"}, {"include-all-proxies", true}, {"filter", "HK`JP"}},
       {"HK-1", "HK-JP-1", "JP-1"}},
      {{{"name", "g"}, {"type", "select"}, {"include-all", true}, {"use", List{"p1"}}},
       {"HK-1", "HK-JP-1", "JP-1", "US-1", "P1-a", "P1-a"}},
      {{{"name", "g"}, {"type", "select"}, {"proxies", List{"US-1"}}, {"include-all-proxies", true}},
       {"US-1", "HK-1", "HK-JP-1", "JP-1", "US-1"}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    Config cfg;
    auto g = cfg.Parse(cases[i].entry);
    ASSERT_TRUE(g.has_value()) << g.error().Text();
    EXPECT_EQ(AllOf(*g), cases[i].want_all);
  }
  // With no proxies at all, include-all-proxies leaves COMPATIBLE.
  Config empty;
  // COMPATIBLE has to be in the map, because the group finds its fallback member there by name.
  empty.proxies.clear();
  empty.proxies["COMPATIBLE"] = Named("COMPATIBLE");
  auto g = ParseProxyGroup({{"name", "g"}, {"type", "select"}, {"include-all-proxies", true}}, empty.proxies,
                           empty.providers, {}, {});
  ASSERT_TRUE(g.has_value()) << g.error().Text();
  EXPECT_EQ(AllOf(*g), (std::vector<std::string>{"COMPATIBLE"}));
}

TEST(ParseProxyGroupTest, TestUrlsAndIntervals) {
  {
    Config cfg;
    auto g = cfg.Parse({{"name", "ut"}, {"type", "url-test"}, {"proxies", List{"HK-1"}}});
    ASSERT_TRUE(g.has_value()) << g.error().Text();
    // The group's own provider is registered under the group's name, which is why CheckOf("ut")
    // finds it. No url or interval was given, so both values are defaults.
    EXPECT_EQ(cfg.CheckOf("ut").Url(), DefaultDelayTestURL());
    EXPECT_EQ(cfg.CheckOf("ut").IntervalSeconds(), 300u);
  }
  {
    Config cfg;
    auto g = cfg.Parse({{"name", "sel"}, {"type", "select"}, {"proxies", List{"HK-1"}}, {"expected-status", "  "}});
    ASSERT_TRUE(g.has_value()) << g.error().Text();
    EXPECT_EQ(cfg.CheckOf("sel").IntervalSeconds(), 0u) << "a select group runs no periodic test";
    // The selector reports the default test URL as an empty string.
    EXPECT_EQ(nlohmann::json::parse(*(*g)->MarshalJSON())["testUrl"], "");
  }
  {
    // A group over p1 without its own URL takes p1's and registers nothing.
    Config cfg;
    auto g = cfg.Parse({{"name", "fb"}, {"type", "fallback"}, {"use", List{"p1"}}, {"expected-status", "  "}});
    ASSERT_TRUE(g.has_value()) << g.error().Text();
    auto j = nlohmann::json::parse(*(*g)->MarshalJSON());
    EXPECT_EQ(j["testUrl"], "http://p1.test/");
    // An expected-status made only of blanks counts as absent and becomes "*".
    EXPECT_EQ(j["expectedStatus"], "*");
    EXPECT_TRUE(cfg.CheckOf("p1").Extra().empty());
  }
  {
    // A group URL is registered with the group's filter; p2 adopts the interval.
    Config cfg;
    // A strategy that is not a string, here 7, does not fail the entry, whereas the unknown string
    // "random" does.
    auto g = cfg.Parse({{"name", "lb"},
                        {"type", "load-balance"},
                        {"use", List{"p2"}},
                        {"url", "http://v.test/"},
                        {"filter", "P1"},
                        {"interval", 120},
                        {"strategy", 7}});
    ASSERT_TRUE(g.has_value()) << g.error().Text();
    auto extra = cfg.CheckOf("p2").Extra();
    ASSERT_EQ(extra.size(), 1u);
    EXPECT_EQ(extra.begin()->first, "http://v.test/");
    EXPECT_EQ(extra.begin()->second.filters, (std::set<std::string>{"P1"}));
    EXPECT_EQ(cfg.CheckOf("p2").IntervalSeconds(), 120u);
  }
}

}  // namespace
}  // namespace harlix::adapter::outboundgroup
