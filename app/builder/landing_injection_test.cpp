// The landing proxy chained into a configuration tree: wrapped nodes, the
// target entries of groups and nodes, and which rules are pointed at them.
#include "app/builder/landing_injection.h"

#include <gtest/gtest.h>

#include "app/models/landing_proxy.h"

namespace norvane {
namespace {

// The name is left empty, since the entries take their names from the nodes and groups they serve.
const Json kItem = LandingProxyItem{"1", "", "socks5", "127.0.0.1", 1080, "u", "p"}.toJson();

// Keeps the list order, so comparisons check the position of each entry as well as its presence.
std::vector<std::string> names(const Json& tree) {
  std::vector<std::string> found;
  for (const Json& proxy : tree["proxies"]) found.push_back(proxy["name"].get<std::string>());
  return found;
}

// Reads the first entry of that name. The two markers tell an entry without a dialer from an entry
// that does not exist.
std::string dialer(const Json& tree, const std::string& name) {
  for (const Json& proxy : tree["proxies"])
    if (proxy["name"] == name) return proxy.value("dialer-proxy", std::string("<none>"));
  return "<missing>";
}

// Mixes valid elements with ones to pass over: a number among the proxies, a text among the
// groups, a repeated and a blank group name, and rules that are blank or do not parse.
TEST(LandingInjection, NodesAreWrappedGroupsAndNodesGetTargetsInOrder) {
  Json tree = Json::parse(R"({
    "proxies": [{"name": " A ", "type": " VMess ", "server": "a.test"}, {"name": "B", "type": "direct"}, 7],
    "proxy-groups": [{"name": "G", "type": "select", "proxies": ["A", "B"]}, {"name": "REJECT"}, {"name": "g2"},
                     {"name": "G"}, "x", {"name": " "}],
    "rules": ["DOMAIN,x.test,G", "DOMAIN,y.test,A", "MATCH,DIRECT", "DOMAIN,z.test,reject", "  ", "not a rule"]})");
  const Json out = injectLandingProxyConfig(tree, kItem);
  const std::string g = landing::targetProxyName("G");
  const std::string g2 = landing::targetProxyName("g2");
  const std::string a = landing::targetProxyName("A");
  // "A" yields a base copy followed by its landing entry, "B" stays because "direct" is not a
  // wrapped type, and 7 is dropped. The targets follow, groups before nodes.
  EXPECT_EQ(names(out), (std::vector<std::string>{"__vt_landing_base__A", "A", "B", g, g2, a}));
  EXPECT_EQ(out["proxies"][0]["server"], "a.test");
  EXPECT_EQ(dialer(out, "A"), "__vt_landing_base__A");
  EXPECT_EQ(dialer(out, "B"), "<none>");
  EXPECT_EQ(dialer(out, g), "G");
  EXPECT_EQ(dialer(out, a), "__vt_landing_base__A");
  // The landing entry is the item's engine entry.
  EXPECT_EQ(out["proxies"][1], LandingProxyItem::fromJson(kItem).toProxyMap("A", "__vt_landing_base__A"));
  // Only the rule to "G" is rewritten. "A" is a node whose name already belongs to the landing
  // entry, and the last two texts come back unchanged.
  EXPECT_EQ(out["rules"],
            Json::parse(R"(["DOMAIN,x.test,)" + g +
                        R"(", "DOMAIN,y.test,A", "MATCH,DIRECT", "DOMAIN,z.test,reject", "  ", "not a rule"])"));
  EXPECT_EQ(extractLandingProxyGroupNames(tree), (std::vector<std::string>{"G", "g2"}));
}

// "Both" names a node and a group, so it collects a target entry from each source, while the nodes
// with reserved or empty names pass through unwrapped.
TEST(LandingInjection, ReservedNamesNodesNamedLikeGroupsAndMissingListsAreHandled) {
  Json tree = Json::parse(R"({
    "proxies": [{"name": "__vt_landing_base__X", "type": "ss"}, {"name": "__vt_landing_target__Y", "type": "ss"},
                {"name": "Both", "type": "trojan"}, {"name": "", "type": "ss"}],
    "proxy-groups": [{"name": "Both", "type": "select", "proxies": ["Both"]}],
    "rules": ["DOMAIN,b.test,Both"]})");
  const Json out = injectLandingProxyConfig(tree, kItem);
  EXPECT_EQ(names(out),
            (std::vector<std::string>{"__vt_landing_base__X", "__vt_landing_target__Y", "__vt_landing_base__Both",
                                      "Both", "", landing::targetProxyName("Both"), landing::targetProxyName("Both")}));
  EXPECT_EQ(out["rules"][0], "DOMAIN,b.test,Both");

  // Without a proxy list the result holds just the group's target, and a "rules" value that is not
  // an array is left as it is.
  const Json bare = injectLandingProxyConfig(Json::parse(R"({"proxy-groups": [{"name": "G"}], "rules": "x"})"), kItem);
  EXPECT_EQ(names(bare), (std::vector<std::string>{landing::targetProxyName("G")}));
  EXPECT_EQ(bare["rules"], "x");
}

TEST(LandingInjection, AnItemWithoutHostOrPortLeavesTheTreeAlone) {
  const Json tree = Json::parse(R"({"proxies": [{"name": "A", "type": "ss"}], "rules": ["MATCH,A"]})");
  // The third item has no port at all, which must count the same as port 0.
  for (const char* item : {R"({"host": "", "port": 1080})", R"({"host": "h", "port": 0})", R"({"host": "h"})"}) {
    SCOPED_TRACE(item);
    EXPECT_EQ(injectLandingProxyConfig(tree, Json::parse(item)), tree);
  }
}

}  // namespace
}  // namespace norvane
