/*
 * Checks parsing, error texts, query handling and redaction of links. The first two tests walk
 * tables of cases and compare either the parsed parts or the full error text, so a change in
 * wording or in how RedactLink shows the link fails them too.
 */
#include "Harlix/common/convert/link.h"

#include <gtest/gtest.h>

namespace harlix::common::convert {
namespace {

TEST(LinkTest, Parts) {
  struct Case {
    std::string text;
    std::string user, password, hostname, port, path, fragment;
    bool has_password;
  };
  // "a:@" expects an empty password with `has_password` set, unlike "id@", where no colon was
  // written. In the first case the '+' in the password stays a plus, as only query text reads it
  // as a blank.
  const Case cases[] = {
      {"ss://a%2Bb:p%40ss+@h.test:8388/x?k=v#N%20A", "a+b", "p@ss+", "h.test", "8388", "/x", "N A", true},
      {"vless://id@[::1]:443?x#f", "id", "", "::1", "443", "", "f", false},
      {"hy2://[fe80::1]", "", "", "fe80::1", "", "", "", false},
      {"trojan://a:@h.test:1", "a", "", "h.test", "1", "", "", true},
      {"http://h.test:", "", "", "h.test", "", "", "", false},
  };
  for (const auto& c : cases) {
    auto u = ParseLink(c.text);
    // ASSERT rather than EXPECT, because the lines below dereference the result.
    ASSERT_TRUE(u.has_value()) << c.text << ": " << u.error().Text();
    EXPECT_EQ(u->username, c.user) << c.text;
    EXPECT_EQ(u->password, c.password) << c.text;
    EXPECT_EQ(u->has_password, c.has_password) << c.text;
    EXPECT_EQ(u->Hostname(), c.hostname) << c.text;
    EXPECT_EQ(u->Port(), c.port) << c.text;
    EXPECT_EQ(u->path, c.path) << c.text;
    EXPECT_EQ(u->fragment, c.fragment) << c.text;
  }
  // '/' and '@' are decoded by ParseLink and must be escaped again by UserString.
  EXPECT_EQ(ParseLink("ss://a%2Fb:p%40ss@h.test:1")->UserString(), "a%2Fb:p%40ss");
  // The query keeps its written order here; only Encode sorts.
  EXPECT_EQ(ParseLink("/ws?b=2&a=1#x")->String(), "/ws?b=2&a=1#x");
}

TEST(LinkTest, Refusals) {
  const std::pair<const char*, const char*> cases[] = {
      {"ss://u:p@h.test:http", R"(parse "ss://***@h.test:http": invalid port ":http" after host)"},
      {"ss://u%zz@h.test:1", R"(parse "ss://***@h.test:1": invalid URL escape "%zz")"},
      {"ss://u p@h.test:1", R"(parse "ss://***@h.test:1": net/url: invalid userinfo)"},
      {"vless://[::1:443", R"(parse "vless://[::1:443": missing ']' in host)"},
      {"trojan://h.test:1#%", R"(parse "trojan://h.test:1#%": invalid URL escape "%")"},
      {"trojan://h\t.test:1", R"(parse "trojan://h\t.test:1": net/url: invalid control character in URL)"},
      {"1a:b/c", R"(parse "1a:b/c": first path segment in URL cannot contain colon)"},
  };
  // The link in each message is the redacted one, so user information appears as "***" even when
  // it caused the failure.
  for (const auto& [text, want] : cases) {
    auto u = ParseLink(text);
    ASSERT_FALSE(u.has_value()) << text;
    EXPECT_EQ(u.error().Text(), want);
  }
}

TEST(LinkTest, Query) {
  // Covers a repeated key, a key without '=', a bad escape, a semicolon and an empty pair between
  // "&&".
  const ParsedQuery q = ParseQuery("b=2&a=x+y%21&a=second&flag&bad=%zz&semi=1;2&&c=");
  EXPECT_EQ(q.values.Get("a"), "x y!") << "first value, '+' as blank";
  EXPECT_TRUE(q.values.Has("flag"));
  EXPECT_EQ(q.values.Get("flag"), "");
  EXPECT_FALSE(q.values.Has("bad"));
  EXPECT_FALSE(q.values.Has("semi"));
  // The semicolon pair fails too, but the bad escape comes earlier and the first error is kept.
  EXPECT_EQ(q.err.Text(), R"(invalid URL escape "%zz")");
  EXPECT_EQ(q.values.Encode(), "a=x+y%21&a=second&b=2&c=&flag=");

  QueryValues v = q.values;
  v.Del("a");
  EXPECT_EQ(v.Encode(), "b=2&c=&flag=");
}

TEST(LinkTest, Redaction) {
  EXPECT_EQ(RedactLink("vless://id:pw@h.test:1/p?q=1#n"), "vless://***@h.test:1/p?q=1#n");
  EXPECT_EQ(RedactLink("vless://aWRAaC50ZXN0?type=ws#n"), "vless://***?type=ws#n") << "a base64 authority";
  EXPECT_EQ(RedactLink("vless://h.test:1#n"), "vless://h.test:1#n");
  EXPECT_EQ(RedactLink("no link"), "no link");
}

}  // namespace
}  // namespace harlix::common::convert
