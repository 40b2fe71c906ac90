// The landing-proxy records read leniently from JSON, the normalised list,
// the engine entry of an item and the reserved names.
#include "app/models/landing_proxy.h"

#include <gtest/gtest.h>

namespace norvane {
namespace {

// Runs both stages, so a case covers the defaults of fromJson as well as the checks of
// normalized().
LandingProxyStore normalizedFrom(const char* text) {
  return LandingProxyStore::fromJson(Json::parse(text)).normalized();
}

TEST(LandingProxyStore, ItemsThatBreakTheRulesAreDroppedAndTheRestCleaned) {
  struct Case {
    const char* item;
    bool kept;
  };
  // The rejected ports fail in different ways: "x" and 1080.5 are read as 0, while 70000 is read
  // as it is and fails the upper bound. The numeric id 7 is kept because it is read as the text
  // "7".
  const std::vector<Case> cases = {
      {R"({"id":"a","host":"h","port":"1080"})", true},
      {R"({"id":"a","host":"h","port":" +1080 "})", true},
      {R"({"id":"a","host":"h","port":1080,"scheme":" HTTPS "})", true},
      {R"({"id":"a","host":"h","port":"x"})", false},
      {R"({"id":"a","host":"h","port":0})", false},
      {R"({"id":"a","host":"h","port":70000})", false},
      {R"({"id":"a","host":"h","port":1080.5})", false},
      {R"({"id":"a","host":"h","port":1080,"scheme":""})", false},
      {R"({"id":"a","host":"h","port":1080,"scheme":"socks4"})", false},
      {R"({"id":" ","host":"h","port":1080})", false},
      {R"({"id":"a","host":"  ","port":1080})", false},
      {R"({"id":7,"host":"h","port":1080})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item);
    // Each item is alone in its list, so the cases can share the id "a" without being dropped as
    // duplicates.
    const LandingProxyStore store = normalizedFrom((std::string(R"({"items":[)") + c.item + "]}").c_str());
    EXPECT_EQ(store.items.size(), c.kept ? 1u : 0u);
  }
  const auto https = normalizedFrom(R"({"items":[{"id":" a ","host":" h ","port":1080,"scheme":" HTTPS ",
      "username":" u ","password":" p "}]})");
  ASSERT_EQ(https.items.size(), 1u);
  // Id, host and username lose their blanks but the password keeps them. The empty name stays
  // empty, since displayName() works out its substitute without storing it.
  EXPECT_EQ(https.items[0], (LandingProxyItem{"a", "", "https", "h", 1080, "u", " p "}));
  EXPECT_EQ(normalizedFrom(R"({"items":[{"id":"a","host":"h","port":1}]})").items[0].scheme, "socks5");
}

TEST(LandingProxyStore, TheFirstOfTwoItemsWithOneIdWinsAndTheActiveIdMustNameAKeptItem) {
  // The string element is skipped while reading, and the active id " a " is trimmed there, so it
  // matches the kept item.
  const auto twice = normalizedFrom(R"({"items":[{"id":"a","host":"first","port":1},{"id":"a","host":"second","port":2},
      "not an object"],"activeId":" a "})");
  ASSERT_EQ(twice.items.size(), 1u);
  EXPECT_EQ(twice.items[0].host, "first");
  EXPECT_EQ(twice.activeId, "a");
  // Comparing the dumped text and not the parsed values also fixes the order of the keys.
  EXPECT_EQ(
      twice.toJson().dump(),
      R"({"items":[{"id":"a","name":"","scheme":"socks5","host":"first","port":1,"username":"","password":""}],"activeId":"a"})");
  // An id that no item has is dropped by normalized(); the blank one and null are already gone
  // after fromJson.
  for (const char* active : {R"("gone")", R"("  ")", "null"}) {
    SCOPED_TRACE(active);
    const auto store = normalizedFrom(
        (std::string(R"({"items":[{"id":"a","host":"h","port":1},{"id":"b","host":"h","port":0}],"activeId":)") +
         active + "}")
            .c_str());
    EXPECT_FALSE(store.activeId);
    EXPECT_FALSE(store.activeItem());
    EXPECT_EQ(store.toJson()["activeId"], nullptr);
  }
  // "items" must be an array; an object in its place reads as an empty list.
  EXPECT_TRUE(normalizedFrom(R"({"items":{"id":"a"}})").items.empty());
}

TEST(LandingProxyItem, DisplayNameFallsBackToHostAndPort) {
  EXPECT_EQ((LandingProxyItem{"1", "  ", "socks5", "10.0.0.5", 1080}).displayName(), "10.0.0.5:1080");
  EXPECT_EQ((LandingProxyItem{"1", " Home ", "socks5", "10.0.0.5", 1080}).displayName(), "Home");
}

TEST(LandingProxyItem, EngineEntryCarriesOnlyTheKeysItsSchemeAndLoginNeed) {
  const LandingProxyItem https{"1", "n", "https", "h.test", 8443, "u", ""};
  EXPECT_EQ(https.toProxyMap("E").dump(),
            R"({"name":"E","type":"http","server":"h.test","port":8443,"username":"u","tls":true})");
  const LandingProxyItem socks{"1", "n", "socks5", "h.test", 1080, " u ", " p w "};
  // Trimming takes only the outer blanks, so " p w " reaches the engine as "p w".
  EXPECT_EQ(
      socks.toProxyMap("E", "base").dump(),
      R"({"name":"E","type":"socks5","server":"h.test","port":1080,"username":"u","password":"p w","udp":true,"dialer-proxy":"base"})");
  const LandingProxyItem http{"1", "n", "http", "h.test", 80, "", ""};
  // An empty dialer name counts as none, and plain HTTP gets neither "tls" nor "udp".
  EXPECT_EQ(http.toProxyMap("E", "").dump(), R"({"name":"E","type":"http","server":"h.test","port":80})");
}

TEST(LandingNames, TargetNamesAndBuiltinTargets) {
  const std::string target = landing::targetProxyName("GLOBAL");
  EXPECT_TRUE(target.starts_with("__vt_landing_target__"));
  // The prefix has 21 characters, and the 16 bytes of an MD5 digest make 32 hex digits.
  ASSERT_EQ(target.size(), 21u + 32u);
  EXPECT_EQ(target.substr(21).find_first_not_of("0123456789abcdef"), std::string::npos);
  // MD5 of the UTF-8 bytes: "" is the well-known d41d8cd9...
  EXPECT_EQ(landing::targetProxyName(""), "__vt_landing_target__d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_TRUE(landing::isTargetProxyName(target));
  EXPECT_TRUE(landing::isWrappedProxyName("__vt_landing_base__A"));
  // The two prefixes part after "__vt_landing_", so a target name never passes as a wrapped one.
  EXPECT_FALSE(landing::isWrappedProxyName(target));
  for (const char* name : {" Reject-Drop ", "DIRECT", "", "  ", "pass", "COMPATIBLE", "reject"})
    EXPECT_TRUE(landing::isBuiltinTarget(name)) << name;
  EXPECT_FALSE(landing::isBuiltinTarget("Proxy"));
  const std::string id = landing::createId();
  // Microseconds since 1970 reached 16 digits in 2001, when 10^9 seconds had passed.
  EXPECT_GE(id.size(), 16u);
  EXPECT_EQ(id.find_first_not_of("0123456789"), std::string::npos);
}

}  // namespace
}  // namespace norvane
