/*
 * Feeds small YAML texts to ReadYAML and compares either the resulting Value or the start of the
 * error text. The first test covers how a single scalar resolves, the second key order, alias
 * expansion and the empty document, the third the refusals. The hostile documents are built in
 * loops, since what makes them too large or too deep appears only when their aliases are followed.
 */
#include "Harlix/common/structure/yaml.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "Harlix/common/errors/format.h"

namespace harlix::structure {
namespace {

using structure::List;
using structure::Map;
using structure::Value;

TEST(ReadYAML, ScalarsResolveByTheCoreSchemaAndQuotedOnesStayText) {
  // Each text is a mapping with the one key "v", so a single lookup serves every row.
  // 18446744073709551615 is 2^64-1 and still an integer, while 99999999999999999999 lies above it
  // and becomes the floating-point 1e20. 0x1F is 16 + 15 = 31 and 0o17 is 8 + 7 = 15.
  struct Case {
    std::string text;
    Value want;
  } cases[] = {
      {"v: 7890", Value(7890)},
      {"v: -12", Value(-12)},
      {"v: +5", Value(5)},
      {"v: 0x1F", Value(31)},
      {"v: 0o17", Value(15)},
      {"v: 18446744073709551615", Value(18446744073709551615ull)},
      {"v: -9223372036854775808", Value(std::numeric_limits<std::int64_t>::min())},
      {"v: 1.5", Value(1.5)},
      {"v: 1e3", Value(1000.0)},
      {"v: -.5", Value(-0.5)},
      {"v: 99999999999999999999", Value(1e20)},
      {"v: true", Value(true)},
      {"v: False", Value(false)},
      {"v: yes", Value("yes")},
      {"v: ~", Value()},
      {"v: null", Value()},
      {"v:", Value()},
      {"v: ''", Value("")},
      {"v: '7890'", Value("7890")},
      {"v: \"true\"", Value("true")},
      {"v: !!str 12", Value("12")},
      {"v: !!float 2", Value(2.0)},
      {"v: 1.2.3.4", Value("1.2.3.4")},
      {"v: 0xZZ", Value("0xZZ")},
      {"v: 198.18.0.1/16", Value("198.18.0.1/16")},
      {"v: [a, 1, {k: v}]", Value(List{"a", 1, Map{{"k", "v"}}})},
  };
  for (const auto& c : cases) {
    auto v = ReadYAML(c.text);
    // ASSERT rather than EXPECT, because the lines below dereference the result.
    ASSERT_TRUE(v) << c.text << ": " << v.error().Text();
    ASSERT_TRUE(v->IsMap()) << c.text;
    EXPECT_EQ(*v->AsMap().Find("v"), c.want) << c.text;
  }
  auto inf = ReadYAML("v: -.inf");
  ASSERT_TRUE(inf);
  // isinf holds for either sign, so this shows only that the text became an infinite number and
  // did not stay text.
  EXPECT_TRUE(std::isinf(inf->AsMap().Find("v")->AsFloat()));
}

TEST(ReadYAML, MappingsKeepTheirOrderAndAnchorsExpand) {
  auto v = ReadYAML("z: 1\na: &x {p: 2}\nm: *x\n");
  ASSERT_TRUE(v);
  std::vector<std::string> keys;
  // Collected in iteration order: z, a, m is the order of the document, where a sorted map would
  // give a, m, z.
  for (const auto& e : v->AsMap()) keys.push_back(e.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"z", "a", "m"}));
  EXPECT_EQ(*v->AsMap().Find("m"), Value(Map{{"p", 2}}));
  auto empty = ReadYAML("");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->IsNull());
}

TEST(ReadYAML, RefusesMalformedAndHostileDocuments) {
  // 300 open brackets pass the limit of 256 levels and are also never closed, so the table expects
  // just "yaml:" for this text.
  std::string deep(300, '[');
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  // Nine levels of ten aliases each: a billion values once expanded.
  for (char c = 'b'; c <= 'i'; ++c) {
    bomb += c;
    bomb += ": &";
    bomb += c;
    bomb += " [";
    for (int k = 0; k < 10; ++k) {
      bomb += k ? ", *" : "*";
      bomb += static_cast<char>(c - 1);
    }
    bomb += "]\n";
  }
  // One 64 KiB text referred to 2,000 times: few values, 128 MiB of text.
  std::string text_bomb = "a: &a " + std::string(64 << 10, 'x') + "\nb: [";
  for (int k = 0; k < 2000; ++k) text_bomb += k ? ", *a" : "*a";
  text_bomb += "]\n";
  // Each level an alias of the one before inside a new list: 30,000 levels
  // although no line nests deeper than two.
  std::string nested = "l0: &l0 [x]\n";
  // Level k refers to the line just before it, so each anchor is defined before its use: l1 is
  // [[x]], l2 is [[[x]]].
  for (int k = 1; k < 30000; ++k) nested += Sprintf("l%d: &l%d [*l%d]\n", k, k, k - 1);
  struct Case {
    std::string text;
    std::string want_prefix;
  } cases[] = {
      {text_bomb, "yaml: document too large after expanding aliases"},
      {nested, "yaml: exceeded max depth of 256"},
      {"a: [1, 2", "yaml: line "},
      {"a: 1\na: 2\n", "yaml: line 2: mapping key \"a\" already defined"},
      {"? [1, 2]\n: x\n", "yaml: line 1: mapping key is not a scalar"},
      {"v: !!int abc", "yaml: line 1: cannot decode \"abc\" as int"},
      {deep, "yaml:"},
      {bomb, "yaml: document too large after expanding aliases"},
  };
  // Only the start of the message is compared. The document is cut to 40 characters on failure
  // because the generated ones are very long.
  for (const auto& c : cases) {
    auto v = ReadYAML(c.text);
    ASSERT_FALSE(v) << c.text.substr(0, 40);
    EXPECT_EQ(v.error().Text().substr(0, c.want_prefix.size()), c.want_prefix) << v.error().Text();
  }
}

}  // namespace
}  // namespace harlix::structure
