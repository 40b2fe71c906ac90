/*
 * Checks the list parser, the reader of subscription figures and the building of a whole provider,
 * mostly from tables of inputs and wanted results. The list tests build a parser with
 * NewProxiesParser, hand it text through Bytes, and compare the names that come out or the error
 * text. The provider test passes mappings to ParseProxyProvider, first a table of refused ones and
 * then one inline entry whose JSON view is read back. The tests start no server of their own.
 */
#include "Harlix/adapter/provider/parser.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "Harlix/adapter/provider/provider.h"
#include "Harlix/adapter/provider/proxies_parser.h"
#include "Harlix/adapter/provider/subscription_info.h"

namespace harlix::adapter::provider {
namespace {

// The span borrows the string's memory, so the string must outlive the parser call that reads it.
std::span<const std::uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The list carries the edge cases the table relies on: HK-1 appears twice with different types,
// one entry has no name, and HK-JP matches both a JP and an HK pattern.
const std::string kList = R"(proxies:
  - {name: HK-1, type: socks5, server: 127.0.0.1, port: 1080}
  - {name: US-1, type: http, server: 127.0.0.1, port: 8080}
  - {name: JP-1, type: socks5, server: 127.0.0.1, port: 1081}
  - {name: HK-1, type: http, server: 127.0.0.1, port: 9999}
  - {type: socks5, server: 127.0.0.1, port: 1}
  - {name: HK-JP, type: socks5, server: 127.0.0.1, port: 1082}
)";

// Each case builds its own parser, since patterns and overrides are fixed when the parser is made.
TEST(ProxiesParserTest, SelectionAndOverrides) {
  struct Case {
    std::string name;
    std::string filter, exclude_filter, exclude_type;
    OverrideOption ov;
    std::string content;
    std::vector<std::string> want;  // names, or the error text as the only item with a leading "!"
  };
  // The prefix and suffix wrap the selected name, so JP-1 becomes "[a] JP-1 (b)", while the filter
  // "JP" is still matched against the bare name.
  OverrideOption prefix;
  prefix.additional_prefix = "[a] ";
  prefix.additional_suffix = " (b)";
  OverrideOption rename;
  // The replacements run in order on the same name: "HK-1" first becomes "Hong Kong-1", then
  // "-(\\d)" captures the 1 and gives "Hong Kong #1".
  rename.proxy_name = {{"^HK", "Hong Kong"}, {"-(\\d)", " #$1"}};
  // With the filter "JP`HK" the list is walked once for JP, giving JP-1 and HK-JP, and once more
  // for HK, which adds HK-1 but not HK-JP, as that name is already taken. The excluded type "HTTP"
  // is written in capitals to show that case doesn't matter. In the cases with a broken link or an
  // unbuildable entry, the good neighbours must still load.
  const std::vector<Case> cases = {
      {"no filter: file order, first of a name, nameless skipped",
       "",
       "",
       "",
       {},
       kList,
       {"HK-1", "US-1", "JP-1", "HK-JP"}},
      {"patterns group the result", "JP`HK", "", "", {}, kList, {"JP-1", "HK-JP", "HK-1"}},
      {"exclude-filter and exclude-type", "", "US", "HTTP", {}, kList, {"HK-1", "JP-1", "HK-JP"}},
      {"prefix and suffix", "JP", "", "", prefix, kList, {"[a] JP-1 (b)", "[a] HK-JP (b)"}},
      {"name replacement", "HK-1", "", "", rename, kList, {"Hong Kong #1"}},
      {"nothing matches", "DE", "", "", {}, kList, {"!doesn't match any proxy, please check your filter"}},
      {"no proxies", "", "", "", {}, "proxies: []\n", {"!file doesn't have any proxy"}},
      {"no proxies key", "", "", "", {}, "rules: []\n", {"!file must have a `proxies` field"}},
      {"captive portal page: neither YAML nor links",
       "",
       "",
       "",
       {},
       "<html><body>log in</body></html>",
       {"!yaml: unmarshal error: the document is a string, not a mapping, "
        "convert v2ray subscribe error: format invalid"}},
      {"share links, filtered like YAML entries",
       "HK",
       "",
       "",
       {},
       "socks5://127.0.0.1:1080#HK-1\nvmess://broken\nhttp://127.0.0.1:8080#US-1\nhttps://127.0.0.1:8443#HK-2\n",
       {"HK-1", "HK-2"}},
      {"a base64 subscription",
       "",
       "",
       "",
       {},
       "c29ja3M1Oi8vMTI3LjAuMC4xOjEwODAjYQpodHRwOi8vMTI3LjAuMC4xOjgwODAjYgo=",
       {"a", "b"}},
      {"proxies that are no list, and no links either",
       "",
       "",
       "",
       {},
       "proxies: 7\n",
       {"!yaml: unmarshal error: `proxies` is a int64, not a list, convert v2ray subscribe error: format invalid"}},
      {"an entry that cannot be built is left out, the rest load",
       "",
       "",
       "",
       {},
       "proxies:\n  - {name: a, type: socks5, server: 127.0.0.1, port: 1}\n  - {name: b, type: warp}\n"
       "  - {name: c, type: socks5, server: 127.0.0.1, port: 2}\n",
       {"a", "c"}},
      {"when no entry can be built, the first one's error",
       "",
       "",
       "",
       {},
       "proxies:\n  - {name: a, type: nope}\n  - {name: b, type: warp}\n",
       {"!proxy 0 error: unsupport proxy type: nope"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parser = NewProxiesParser(c.filter, c.exclude_filter, c.exclude_type, "", c.ov);
    ASSERT_TRUE(parser.has_value()) << parser.error().Text();
    auto list = (*parser)(Bytes(c.content));
    // A single wanted item starting with "!" marks a case that must fail; substr(1) drops the mark
    // before the whole error text is compared.
    if (c.want.size() == 1 && c.want[0].starts_with("!")) {
      ASSERT_FALSE(list.has_value());
      EXPECT_EQ(list.error().Text(), c.want[0].substr(1));
      continue;
    }
    ASSERT_TRUE(list.has_value()) << list.error().Text();
    std::vector<std::string> names;
    for (const auto& p : *list) names.push_back(p->Name());
    // Comparing whole vectors checks the order as well as the selection.
    EXPECT_EQ(names, c.want);
  }
}

// Covers the two sources of the dialer-proxy key and the errors for patterns that don't compile.
TEST(ProxiesParserTest, DialerProxyAndPatternErrors) {
  OverrideOption ov;
  auto parser = NewProxiesParser("", "", "", "hop", ov);
  ASSERT_TRUE(parser.has_value());
  auto list = (*parser)(Bytes(kList));
  ASSERT_TRUE(list.has_value());
  for (const auto& p : *list) EXPECT_EQ(p->ProxyInfo().dialer_proxy, "hop") << p->Name();
  // The override's own dialer-proxy wins.
  ov.extra.Set("dialer-proxy", "other");
  // A parser keeps its own copy of the overrides, so the change to ov shows up after a new parser
  // is built.
  list = (*NewProxiesParser("", "", "", "hop", ov))(Bytes(kList));
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->front()->ProxyInfo().dialer_proxy, "other");

  // An unclosed group and an unclosed class fail while the parser is being built, before there is
  // any content. Just the fixed start of the text is compared, because the rest is the regex
  // library's wording.
  EXPECT_TRUE(NewProxiesParser("(", "", "", "", {}).error().Text().starts_with("invalid filter regex: "));
  EXPECT_TRUE(NewProxiesParser("", "[", "", "", {}).error().Text().starts_with("invalid excludeFilter regex: "));
}

// Aliases that would expand a small document into billions of values are
// refused by the reader's bound, quickly and without the memory.
TEST(ProxiesParserTest, AliasBombIsRefused) {
  // Each letter's list holds ten aliases of the letter before it: a has 10 values, b 100, and so
  // on up to i with 10^9, from a document of a few hundred bytes.
  std::string doc = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'i'; ++c) {
    doc += std::string(1, c) + ": &" + c + " [";
    // The first alias gets no comma, and c - 1 names the previous letter, so the line for b reads
    // "b: &b [*a, *a, ...]".
    for (int i = 0; i < 10; ++i) doc += std::string(i ? ", *" : "*") + static_cast<char>(c - 1);
    doc += "]\n";
  }
  doc += "proxies: *i\n";
  auto parser = NewProxiesParser("", "", "", "", {});
  ASSERT_TRUE(parser.has_value());
  const auto start = std::chrono::steady_clock::now();
  auto list = (*parser)(Bytes(doc));
  ASSERT_FALSE(list.has_value());
  // The text is searched, not compared whole, because the parser joins the share-link reader's
  // error to the YAML one.
  EXPECT_NE(list.error().Text().find("yaml: document too large after expanding aliases"), std::string::npos)
      << list.error().Text();
  // The wide limit leaves room for slow machines and still catches a reader that really expands
  // the aliases.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

// Compares whole structs, so a figure that is missing or refused must read as 0 and leave the
// others as they are.
TEST(SubscriptionInfoTest, Texts) {
  struct Case {
    std::string text;
    SubscriptionInfo want;
  };
  // Keys match in any case and with spaces around them, fractions are cut off (2.9 gives 2),
  // exponents are read (1e3 gives 1000), and the last of a repeated key wins. 1e300 is beyond 64
  // bits and gives 0, while 9.2e18 still fits below the signed limit of about 9.22e18.
  const std::vector<Case> cases = {
      {"upload=1; download=2; total=3; expire=4", {1, 2, 3, 4}},
      {"Upload = 1 ;DOWNLOAD=2.9;total=1e3", {1, 2, 1000, 0}},
      {"upload=x; download=5; other=7; nothing", {0, 5, 0, 0}},
      {"total=1;total=9", {0, 0, 9, 0}},
      {"upload=-1; download=-2.5; total=-1e3; expire=-4", {0, 0, 0, 0}},  // no negative figure is taken
      {"upload=7; download=-2; total=9", {7, 0, 9, 0}},
      {"upload=1e300; download=-9.3e18; total=9.2e18", {0, 0, 9200000000000000000, 0}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(NewSubscriptionInfo(c.text), c.want) << c.text;
}

// Errors are compared by their start, so a case can leave out wording that comes from a library.
TEST(ParseProxyProviderTest, Refusals) {
  struct Case {
    structure::Map entry;
    std::string want_prefix;
  };
  // The header value is built with an explicit length of 3, because a plain literal would end at
  // the NUL and the bad byte would never reach the parser. The last case shows that an inline
  // payload goes through the same entry errors as a file, with its index counted from 0.
  const std::vector<Case> cases = {
      {{{"type", "ftp"}}, "unsupport vehicle type: ftp"},
      {{{"type", "inline"}, {"filter", "("}}, "invalid filter regex: "},
      {{{"type", "inline"}, {"health-check", structure::Map{{"expected-status", "abc"}}}}, ""},
      {{{"type", "inline"}}, "file doesn't have any proxy"},
      {{{"type", "http"},
        {"url", "http://127.0.0.1:1/s"},
        {"header", structure::Map{{"X-A", structure::List{std::string("a\0b", 3)}}}}},
       "provider p: header \"X-A\" cannot be sent: its value holds a line break or NUL"},
      {{{"type", "inline"}, {"payload", structure::List{structure::Map{{"name", "a"}, {"type", "nope"}}}}},
       "proxy 0 error: unsupport proxy type: nope"},
  };
  for (const auto& c : cases) {
    auto p = ParseProxyProvider("p", c.entry);
    ASSERT_FALSE(p.has_value()) << c.want_prefix;
    EXPECT_TRUE(p.error().Text().starts_with(c.want_prefix)) << p.error().Text();
  }
  auto ok = ParseProxyProvider(
      "p", {{"type", "inline"},
            {"payload", structure::List{structure::Map{
                            {"name", "a"}, {"type", "socks5"}, {"server", "127.0.0.1"}, {"port", 1080}}}},
            {"health-check", structure::Map{{"enable", true}, {"url", "http://t.test/"}}}});
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  EXPECT_EQ((*ok)->VehicleType(), constant::provider::VehicleType::kInline);
  EXPECT_EQ((*ok)->Count(), 1);
  EXPECT_EQ((*ok)->HealthCheckURL(), "http://t.test/");
  // MarshalJSON is declared on BaseProvider and overrides nothing, so the pointer is cast to that
  // class first.
  auto view = nlohmann::json::parse(*std::dynamic_pointer_cast<BaseProvider>(*ok)->MarshalJSON());
  EXPECT_EQ(view["vehicleType"], "Inline");
  EXPECT_EQ(view["type"], "Proxy");
  EXPECT_EQ(view["proxies"][0]["name"], "a");
  EXPECT_FALSE(view.contains("subscriptionInfo"));
  // The year 1 text is what MarshalJSON writes for the zero time, so any other text means the
  // inline provider reports a load time.
  EXPECT_NE(view["updatedAt"], "0001-01-01T00:00:00Z");
}

}  // namespace
}  // namespace harlix::adapter::provider
