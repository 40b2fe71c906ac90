/*
 * Checks lenient decoding of dynamic maps into records, and encoding back, through sample records
 * declared with HARLIX_STRUCTURE and through single values. The macro turns each record into a
 * field table, which the decoder walks in declaration order; the encoder walks the same table to
 * build a map. Expected results include exact error texts, so wording, path names and the order of
 * joined messages are all part of what is pinned. An Error converts to true on failure, hence
 * ASSERT_FALSE around a decode that must succeed.
 */
#include "Harlix/common/structure/structure.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Harlix/common/netip/addr.h"

namespace harlix::structure::testrecords {

// Embedded in Proxy, so its keys sit beside Proxy's own in one map. It must be declared to
// HARLIX_STRUCTURE before Proxy, because building Proxy's field table needs the description of
// every member type.
struct Basic {
  bool tfo = false;
  std::string interface_name;
};
HARLIX_STRUCTURE(Basic, HARLIX_FIELD(tfo, R"(proxy:"tfo,omitempty")"),
                 HARLIX_FIELD(interface_name, R"(proxy:"interface-name,omitempty")"))

struct Ws {
  std::string path;
  int max_early_data = 0;
  std::map<std::string, std::string> headers;
};
HARLIX_STRUCTURE(Ws, HARLIX_FIELD(path, R"(proxy:"path,omitempty")"),
                 HARLIX_FIELD(max_early_data, R"(proxy:"max-early-data,omitempty")"),
                 HARLIX_FIELD(headers, R"(proxy:"headers,omitempty")"))

struct Proxy {
  Basic basic;
  std::string name;
  // The 16-bit width sets the accepted range: 443 fits, while 70000 is reported as out of range
  // instead of being cut down.
  std::uint16_t port = 0;
  bool skip_cert_verify = false;
  std::vector<std::string> alpn;
  // A vector of bytes takes two source forms, base64 text or a list of numbers from 0 to 255,
  // unlike alpn, which refuses a plain text.
  std::vector<std::uint8_t> reserved;
  // Optional so that an absent key (no value) can be told apart from an empty map (a value with
  // default fields).
  std::optional<Ws> ws_opts;
  std::map<std::string, int> weights;
  // The non-empty default makes a stray write visible, since the tag name "-" must keep the
  // decoder away from this field.
  std::string ignored = "kept";
  // Takes the source value as it is, nested lists and nulls included, with no conversion.
  Value extra;
  std::optional<netip::Addr> ip;
};
// Declaration order matters here: it decides which missing key is reported first, which fields are
// already set when a later one fails, and the key order of encoded maps. Only name and port lack
// "omitempty", so every source map that should decode must supply both.
HARLIX_STRUCTURE(Proxy, HARLIX_EMBED(basic, "BasicOption"), HARLIX_FIELD(name, R"(proxy:"name")"),
                 HARLIX_FIELD(port, R"(proxy:"port")"),
                 HARLIX_FIELD(skip_cert_verify, R"(proxy:"skip-cert-verify,omitempty")"),
                 HARLIX_FIELD(alpn, R"(proxy:"alpn,omitempty")"),
                 HARLIX_FIELD(reserved, R"(proxy:"reserved,omitempty")"),
                 HARLIX_FIELD(ws_opts, R"(proxy:"ws-opts,omitempty")"),
                 HARLIX_FIELD(weights, R"(proxy:"weights,omitempty")"), HARLIX_FIELD(ignored, R"(proxy:"-")"),
                 HARLIX_FIELD(extra, R"(proxy:"extra,omitempty")"), HARLIX_FIELD(ip, R"(proxy:"ip,omitempty")"))

struct Group {
  std::string name;
  bool include_all = false;
  // Defaults to true so that a test can tell "key absent, default kept" from "reset to false".
  bool lazy = true;
};
HARLIX_STRUCTURE(Group, HARLIX_FIELD(name, R"(group:"name")"),
                 HARLIX_FIELD(include_all, R"(group:"include-all,omitempty")"),
                 HARLIX_FIELD(lazy, R"(group:"lazy,omitempty")"))

struct Inner {
  std::string host;
  int port = 0;
};
HARLIX_STRUCTURE(Inner, HARLIX_FIELD(host, R"(obfs:"host")"), HARLIX_FIELD(port, R"(obfs:"port")"))
struct Squashed {
  Inner inner;
  std::string mode;
};
// The tag ",squash" has nothing before the comma: inner gets no key of its own, and host and port
// are read from the same map as mode.
HARLIX_STRUCTURE(Squashed, HARLIX_FIELD(inner, R"(obfs:",squash")"), HARLIX_FIELD(mode, R"(obfs:"mode")"))
struct Outer {
  Squashed opts;
  std::string other;  // no tag for the key: looked up under the empty name
};
HARLIX_STRUCTURE(Outer, HARLIX_FIELD(opts, R"(obfs:"opts")"), HARLIX_FIELD(other, R"(yaml:"other")"))

}  // namespace harlix::structure::testrecords

namespace harlix::structure {
namespace {

using namespace testrecords;

// Weak typing plus the dash normaliser, so "interface_name" finds the tag name "interface-name"
// and the text "443" can fill an integer.
Decoder ProxyDecoder() {
  return NewDecoder({.TagKey = "proxy", .WeakTypes = true, .KeyNormalizer = DashKeyNormalizer});
}

// Lets a table row choose at run time a target type that the templates need at compile time;
// DecodeAs maps one to the other.
enum class Target { kBool, kInt, kInt8, kInt64, kUint, kUint8, kUint64, kFloat, kFloat32, kString };

// Gives every target type a text form so that one string column can hold all expected results.
// std::to_string prints an std::int8_t as a number, not as a character, and a floating-point 3 as
// "3.000000".
template <class T>
std::string Render(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return v;
  } else if constexpr (std::is_same_v<T, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::is_floating_point_v<T>) {
    return std::to_string(static_cast<double>(v));
  } else {
    return std::to_string(v);
  }
}

// Folds success and failure into one string: the rendered value, or "error: " and the message. The
// path name is fixed to "v", which is why each expected message quotes 'v'.
template <class T>
std::string DecodeOne(const Decoder& d, const Value& v) {
  T out{};
  if (Error err = d.DecodeValue("v", v, out)) return "error: " + err.Text();
  return Render(out);
}

// Switches only weak typing; no key normaliser is set because a single value has no keys to match.
std::string DecodeAs(Target t, const Value& v, bool weak) {
  Decoder d = NewDecoder({.TagKey = "proxy", .WeakTypes = weak});
  switch (t) {
    case Target::kBool:
      return DecodeOne<bool>(d, v);
    case Target::kInt:
      return DecodeOne<int>(d, v);
    case Target::kInt8:
      return DecodeOne<std::int8_t>(d, v);
    case Target::kInt64:
      return DecodeOne<std::int64_t>(d, v);
    case Target::kUint:
      return DecodeOne<unsigned>(d, v);
    case Target::kUint8:
      return DecodeOne<std::uint8_t>(d, v);
    case Target::kUint64:
      return DecodeOne<std::uint64_t>(d, v);
    case Target::kFloat:
      return DecodeOne<double>(d, v);
    case Target::kFloat32:
      return DecodeOne<float>(d, v);
    case Target::kString:
      return DecodeOne<std::string>(d, v);
  }
  // Reached only if t holds something other than a listed enumerator.
  return "";
}

TEST(Coercion, TableOfSourceAndTargetKinds) {
  // The largest 64-bit unsigned value, 18446744073709551615. It lies above the signed maximum
  // 9223372036854775807, so it must fit a uint64 target and be refused by an int64 one.
  const std::uint64_t kBig = std::numeric_limits<std::uint64_t>::max();
  // Floating-point sources lose their fraction before the range check: 127.9 becomes 127 and fits
  // int8, 128.0 does not, and -0.5 becomes 0 and fits an unsigned target. Texts follow their base
  // prefix: "0x1bb" is 256 + 176 + 11 = 443, and "017" is octal 15. Source literals carry explicit
  // types because the kind matters: without weak typing a uint64 fills a double but an int64 does
  // not. "1e39" overflows a float, not a double.
  struct Case {
    Value source;
    Target target;
    bool weak;
    std::string want;
  } cases[] = {
      // boolean targets: only booleans, and non-zero integers when weak
      {true, Target::kBool, false, "true"},
      {std::int64_t{2}, Target::kBool, true, "true"},
      {std::int64_t{0}, Target::kBool, true, "false"},
      {std::uint64_t{1}, Target::kBool, true, "true"},
      {1.0, Target::kBool, true, "error: 'v' expected type 'bool', got unconvertible type 'float64'"},
      {"true", Target::kBool, true, "error: 'v' expected type 'bool', got unconvertible type 'string'"},
      {std::int64_t{1}, Target::kBool, false, "error: 'v' expected type 'bool', got unconvertible type 'int64'"},
      // signed integers
      {std::int64_t{-5}, Target::kInt, false, "-5"},
      {std::uint64_t{7}, Target::kInt, true, "7"},
      {1500.9, Target::kInt, true, "1500"},
      {-2.7, Target::kInt, true, "-2"},
      {"443", Target::kInt, true, "443"},
      {"0x1bb", Target::kInt, true, "443"},
      {"0X1BB", Target::kInt, true, "443"},
      {"-0b101", Target::kInt, true, "-5"},
      {"0o17", Target::kInt, true, "15"},
      {"017", Target::kInt, true, "15"},
      {"+1_000", Target::kInt, true, "1000"},
      {"0x_ff", Target::kInt, true, "255"},
      {"443a", Target::kInt, true, "error: cannot parse 'v' as int: parsing \"443a\": invalid syntax"},
      {"_1", Target::kInt, true, "error: cannot parse 'v' as int: parsing \"_1\": invalid syntax"},
      {"1__0", Target::kInt, true, "error: cannot parse 'v' as int: parsing \"1__0\": invalid syntax"},
      {"1_", Target::kInt, true, "error: cannot parse 'v' as int: parsing \"1_\": invalid syntax"},
      {"0x", Target::kInt, true, "error: cannot parse 'v' as int: parsing \"0x\": invalid syntax"},
      {"", Target::kInt, true, "error: cannot parse 'v' as int: parsing \"\": invalid syntax"},
      {"1", Target::kInt, false, "error: 'v' expected type 'int32', got unconvertible type 'string'"},
      {true, Target::kInt, true, "error: 'v' expected type 'int32', got unconvertible type 'bool'"},
      // integers that do not fit their field are refused, whatever their source
      {std::int64_t{300}, Target::kInt8, true, "error: 'v' value 300 out of range for type 'int8'"},
      {"300", Target::kInt8, true, "error: cannot parse 'v' as int: parsing \"300\": value out of range"},
      {std::int64_t{-128}, Target::kInt8, true, "-128"},
      {"-128", Target::kInt8, true, "-128"},
      {"-129", Target::kInt8, true, "error: cannot parse 'v' as int: parsing \"-129\": value out of range"},
      {127.9, Target::kInt8, true, "127"},
      {128.0, Target::kInt8, true, "error: 'v' value 1.28E+02 out of range for type 'int8'"},
      {9.3e18, Target::kInt64, true, "error: 'v' value 9.3E+18 out of range for type 'int64'"},
      {std::numeric_limits<double>::quiet_NaN(), Target::kInt64, true,
       "error: 'v' value NaN out of range for type 'int64'"},
      {kBig, Target::kInt64, true, "error: 'v' value 18446744073709551615 out of range for type 'int64'"},
      {"-9223372036854775808", Target::kInt64, true, "-9223372036854775808"},
      {"9223372036854775808", Target::kInt64, true,
       "error: cannot parse 'v' as int: parsing \"9223372036854775808\": value out of range"},
      // unsigned integers
      {kBig, Target::kUint64, false, "18446744073709551615"},
      {std::int64_t{-1}, Target::kUint64, true, "error: 'v' value -1 out of range for type 'uint64'"},
      {std::uint64_t{256}, Target::kUint8, true, "error: 'v' value 256 out of range for type 'uint8'"},
      {std::int64_t{255}, Target::kUint8, true, "255"},
      {1e19, Target::kUint64, true, "10000000000000000000"},
      {-0.5, Target::kUint, true, "0"},
      {-1.0, Target::kUint, true, "error: 'v' value -1E+00 out of range for type 'uint32'"},
      {"-1", Target::kUint, true, "error: cannot parse 'v' as int: parsing \"-1\": invalid syntax"},
      {"18446744073709551615", Target::kUint64, true, "18446744073709551615"},
      {"18446744073709551616", Target::kUint64, true,
       "error: cannot parse 'v' as int: parsing \"18446744073709551616\": value out of range"},
      // floating point
      {std::int64_t{3}, Target::kFloat, true, "3.000000"},
      {std::uint64_t{3}, Target::kFloat, false, "3.000000"},
      {std::int64_t{3}, Target::kFloat, false, "error: 'v' expected type 'float64', got unconvertible type 'int64'"},
      {"1.25", Target::kFloat, true, "1.250000"},
      {"abc", Target::kFloat, true, "error: cannot parse 'v' as int: parsing \"abc\": invalid syntax"},
      {"1e39", Target::kFloat32, true, "error: cannot parse 'v' as int: parsing \"1e39\": value out of range"},
      {"1e39", Target::kFloat, true, std::to_string(1e39)},
      {"-2.5e3", Target::kFloat, true, "-2500.000000"},
      // text
      {std::int64_t{123456}, Target::kString, true, "123456"},
      {kBig, Target::kString, true, "18446744073709551615"},
      {1.5, Target::kString, true, "1.5E+00"},
      {100.0, Target::kString, true, "1E+02"},
      {0.1, Target::kString, true, "1E-01"},
      {true, Target::kString, true, "error: 'v' expected type 'string', got unconvertible type 'bool'"},
      {std::int64_t{1}, Target::kString, false, "error: 'v' expected type 'string', got unconvertible type 'int64'"},
      {List{}, Target::kString, true, "error: 'v' expected type 'string', got unconvertible type 'list'"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch; the streamed source
  // kind and enumerator number help to find the failing row.
  for (const auto& c : cases) {
    EXPECT_EQ(DecodeAs(c.target, c.source, c.weak), c.want)
        << "source kind " << c.source.KindName() << ", target " << static_cast<int>(c.target);
  }
}

TEST(Decode, KeysMatchThroughTheNormaliserAndWithoutCase) {
  // Covers underscores alone, letter case alone, and both mixed in one key.
  for (const char* key : {"skip_cert_verify", "Skip-Cert-Verify", "SKIP_CERT-verify"}) {
    Proxy p;
    Map m{{"name", "a"}, {"port", 1}, {key, true}};
    ASSERT_FALSE(ProxyDecoder().Decode(m, p)) << key;
    EXPECT_TRUE(p.skip_cert_verify) << key;
  }
  // Without a normaliser "include_all" does not match the tag name "include-all". The unmatched
  // key is ignored without an error, so the first decode succeeds and leaves the field false;
  // letter case is still disregarded in the second.
  Decoder group = NewDecoder({.TagKey = "group", .WeakTypes = true});
  Group g;
  ASSERT_FALSE(group.Decode(Map{{"name", "g"}, {"include_all", true}}, g));
  EXPECT_FALSE(g.include_all);
  ASSERT_FALSE(group.Decode(Map{{"name", "g"}, {"Include-All", true}}, g));
  EXPECT_TRUE(g.include_all);
  EXPECT_TRUE(g.lazy) << "an absent key keeps the caller's default";
}

TEST(Decode, RequiredAndOptionalFields) {
  // An empty want marks the address row, whose message ends in text from the address parser; only
  // its beginning is compared. A null for a required key counts as missing, list positions in
  // paths start at 0, and the embedded field is reported under the name given to HARLIX_EMBED.
  struct Case {
    Map source;
    std::string want;
  } cases[] = {
      {Map{{"name", "a"}}, "key 'port' missing"},
      {Map{{"name", "a"}, {"port", nullptr}}, "key 'port' missing"},
      {Map{{"port", 1}}, "key 'name' missing"},
      {Map{{"name", "a"}, {"port", 70000}}, "'port' value 70000 out of range for type 'uint16'"},
      {Map{{"name", "a"}, {"port", "443a"}}, "cannot parse 'port' as int: parsing \"443a\": invalid syntax"},
      {Map{{"name", "a"}, {"port", 1}, {"alpn", "h2"}}, "'alpn' is not a slice"},
      {Map{{"name", "a"}, {"port", 1}, {"alpn", List{"h2", List{}}}},
       "'alpn[1]' expected type 'string', got unconvertible type 'list'"},
      {Map{{"name", "a"}, {"port", 1}, {"reserved", "!!"}},
       "try decode 'reserved' by base64 error: illegal base64 data at input byte 0"},
      {Map{{"name", "a"}, {"port", 1}, {"ip", "1.2.3"}}, ""},
      {Map{{"name", "a"}, {"port", 1}, {"tfo", "yes"}},
       "'BasicOption.tfo' expected type 'bool', got unconvertible type 'string'"},
  };
  for (const auto& c : cases) {
    // A new record for each row, so values left by one failed decode cannot affect the next.
    Proxy p;
    Error err = ProxyDecoder().Decode(c.source, p);
    if (c.want.empty()) {
      ASSERT_TRUE(err);
      // rfind with start position 0 can match only at the beginning, which makes this a prefix
      // test.
      EXPECT_EQ(err.Text().rfind("cannot parse 'ip' as harlix::netip::Addr: ", 0), 0u) << err.Text();
    } else {
      EXPECT_EQ(err.Text(), c.want);
    }
  }
  // An optional field given null keeps the default; "-" is never read.
  Proxy p;
  // Set to the opposite of the default, otherwise a null that wrote false would go unnoticed.
  p.skip_cert_verify = true;
  // Neither the member name "ignored" nor the literal key "-" may reach the skipped field.
  Map m{{"name", "a"}, {"port", "0x1bb"}, {"skip-cert-verify", nullptr}, {"ignored", "x"}, {"-", "y"}};
  ASSERT_FALSE(ProxyDecoder().Decode(m, p));
  EXPECT_EQ(p.port, 443);
  EXPECT_TRUE(p.skip_cert_verify);
  EXPECT_EQ(p.ignored, "kept");
}

TEST(Decode, FieldsBeforeTheFailingOneKeepTheirValues) {
  Proxy p;
  // The map lists port before name, yet fields are processed in the record's order: name, port,
  // then alpn, where the number 5 is not a list. Nothing is rolled back, so after an error the
  // caller holds a partly updated record.
  Map m{{"port", 8080}, {"name", "first"}, {"alpn", 5}};
  // name and port are decoded in declaration order before alpn fails
  EXPECT_EQ(ProxyDecoder().Decode(m, p).Text(), "'alpn' is not a slice");
  EXPECT_EQ(p.name, "first");
  EXPECT_EQ(p.port, 8080);
}

// Unlike the top level, which stops at the first failing field, a nested record goes on and joins
// its messages with commas.
TEST(Decode, NestedRecordGathersAllBadKeysWithTheirPaths) {
  Proxy p;
  // Three values are bad, in path, max-early-data and one header; the unknown key adds no message.
  Map ws{{"path", List{1}}, {"max-early-data", "x"}, {"unknown", 1}, {"headers", Map{{"Host", "h"}, {"bad", Map{}}}}};
  Error err = ProxyDecoder().Decode(Map{{"name", "a"}, {"port", 1}, {"ws-opts", ws}}, p);
  EXPECT_EQ(err.Text(),
            "'ws-opts.path' expected type 'string', got unconvertible type 'list',"
            "cannot parse 'ws-opts.max-early-data' as int: parsing \"x\": invalid syntax,"
            "'ws-opts.headers[bad]' expected type 'string', got unconvertible type 'map'");
  // The optional is created before its fields are decoded and stays set although the decode
  // failed, so having a value does not prove that the nested record was read correctly.
  ASSERT_TRUE(p.ws_opts.has_value());
  EXPECT_EQ(p.ws_opts->headers.at("Host"), "h") << "good entries are stored even when others fail";
}

TEST(Decode, EmbeddedOptionalDynamicBytesAndMaps) {
  Proxy p;
  // Maps are merged, not replaced: "kept" has no counterpart in the source and survives, "a" goes
  // from 9 to 2 (converted from text), and "b" is added.
  p.weights = {{"kept", 1}, {"a", 9}};
  // "TFO" and "interface_name" show that embedded fields use the same key matching as direct ones.
  // The base64 text "AQID" stands for the bytes 1, 2, 3.
  Map m{{"name", "a"},
        {"port", 1},
        {"TFO", true},
        {"interface_name", "eth0"},
        {"reserved", "AQID"},
        {"weights", Map{{"a", "2"}, {"b", 3}}},
        {"extra", List{1, "x", Map{{"k", nullptr}}}},
        {"ip", "10.0.0.1"}};
  ASSERT_FALSE(ProxyDecoder().Decode(m, p));
  EXPECT_TRUE(p.basic.tfo);
  EXPECT_EQ(p.basic.interface_name, "eth0");
  EXPECT_EQ(p.reserved, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(p.weights, (std::map<std::string, int>{{"kept", 1}, {"a", 2}, {"b", 3}}));
  EXPECT_EQ(p.extra, Value(List{1, "x", Map{{"k", nullptr}}}));
  EXPECT_FALSE(p.ws_opts.has_value());
  ASSERT_TRUE(p.ip.has_value());
  EXPECT_EQ(p.ip->String(), "10.0.0.1");

  // The list form of reserved must give the same bytes as the base64 form above, and an empty map
  // is enough to create ws_opts.
  Proxy q;
  ASSERT_FALSE(
      ProxyDecoder().Decode(Map{{"name", "a"}, {"port", 1}, {"reserved", List{1, 2, 3}}, {"ws-opts", Map{}}}, q));
  EXPECT_EQ(q.reserved, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_TRUE(q.ws_opts.has_value()) << "an absent reference given a map is created";

  // Reused for three failing decodes, as only their messages are checked. A null map entry is an
  // error even with weak typing, and the entry after it is still examined; 256 is one past the
  // largest byte.
  Proxy r;
  EXPECT_EQ(
      ProxyDecoder().Decode(Map{{"name", "a"}, {"port", 1}, {"weights", Map{{"a", nullptr}, {"b", "x"}}}}, r).Text(),
      "filed weights[a] invalid,cannot parse 'weights[b]' as int: parsing \"x\": invalid syntax");
  EXPECT_EQ(ProxyDecoder().Decode(Map{{"name", "a"}, {"port", 1}, {"reserved", List{1, 256}}}, r).Text(),
            "'reserved[1]' value 256 out of range for type 'uint8'");
  EXPECT_EQ(ProxyDecoder().Decode(Map{{"name", "a"}, {"port", 1}, {"ws-opts", "x"}}, r).Text(),
            "'ws-opts' expected a map, got 'string'");
}

// With weak typing a null item becomes the default value and keeps its position, so later items do
// not shift. Without it a null integer item is an error, whereas a null item for a list of maps is
// accepted.
TEST(Decode, NullListItems) {
  std::vector<int> v;
  EXPECT_FALSE(NewDecoder({.TagKey = "x", .WeakTypes = true}).DecodeValue("l", List{1, nullptr, 3}, v));
  EXPECT_EQ(v, (std::vector<int>{1, 0, 3}));
  EXPECT_EQ(NewDecoder({.TagKey = "x"}).DecodeValue("l", List{1, nullptr}, v).Text(), "'l[1]' can not be null");
  std::vector<Map> maps;
  EXPECT_FALSE(NewDecoder({.TagKey = "x"}).DecodeValue("l", List{nullptr}, maps));
}

TEST(Decode, SquashedFieldsAndUntaggedFields) {
  Decoder d = NewDecoder({.TagKey = "obfs", .WeakTypes = true});
  Outer o;
  // host and port belong to inner but are given at the same level as mode. The empty key feeds
  // other, which has no tag for "obfs".
  ASSERT_FALSE(d.Decode(Map{{"opts", Map{{"host", "h"}, {"port", "80"}, {"mode", "tls"}}}, {"", "x"}}, o));
  EXPECT_EQ(o.opts.inner.host, "h");
  EXPECT_EQ(o.opts.inner.port, 80);
  EXPECT_EQ(o.opts.mode, "tls");
  // The empty opts map raises no complaint about host, port or mode, because keys inside nested
  // records are optional; the top-level field other is still required. The failed decode leaves
  // its earlier "x" in place.
  EXPECT_EQ(d.Decode(Map{{"opts", Map{}}}, o).Text(), "key '' missing")
      << "a field without a tag for this key is looked up under the empty name";
  EXPECT_EQ(o.other, "x");
}

// Parses itself through the UnmarshalText member, with neither a static Parse nor a TextCodec. The
// text is checked before it is stored, so a refused word leaves the old one unchanged.
struct Word {
  std::string text;
  Error UnmarshalText(std::string_view s) {
    if (s != "a" && s != "b") return Error::New("invalid word");
    text = s;
    return {};
  }
};

TEST(Decode, PlainTextOfNumbersAndSelfParsingMembers) {
  // WeakTypes stays false, so each conversion accepted below comes from YAMLScalars alone.
  Decoder d = NewDecoder({.TagKey = "yaml", .YAMLScalars = true});
  // Numbers keep their plain spelling: 1.5 gives "1.5" and 100.0 gives "100", where weak typing
  // gives "1.5E+00" and "1E+02".
  struct Case {
    Value source;
    std::string want;
  } cases[] = {{std::int64_t{123456}, "123456"}, {1.5, "1.5"}, {100.0, "100"}, {true, "true"}, {"x", "x"}};
  for (const auto& c : cases) {
    std::string out;
    ASSERT_FALSE(d.DecodeValue("s", c.source, out));
    EXPECT_EQ(out, c.want);
  }
  // The conversion runs one way only: a number may fill a text field, but a text does not fill a
  // number.
  int n = 0;
  EXPECT_EQ(d.DecodeValue("n", "1", n).Text(), "'n' expected type 'int32', got unconvertible type 'string'");
  std::uint16_t port = 0;
  // An integer may change signedness and width provided it fits: 443 is accepted for 16 unsigned
  // bits, -1 is refused.
  EXPECT_FALSE(d.DecodeValue("p", std::int64_t{443}, port));
  EXPECT_EQ(port, 443);
  EXPECT_EQ(d.DecodeValue("p", std::int64_t{-1}, port).Text(), "'p' value -1 out of range for type 'uint16'");
  double f = 0;
  EXPECT_FALSE(d.DecodeValue("f", std::int64_t{3}, f));
  EXPECT_EQ(f, 3.0);
  // Integers do not become booleans in this mode, although weak typing allows it.
  bool b = false;
  EXPECT_EQ(d.DecodeValue("b", std::int64_t{1}, b).Text(), "'b' expected type 'bool', got unconvertible type 'int64'");
  Word w;
  ASSERT_FALSE(d.DecodeValue("w", "b", w));
  EXPECT_EQ(w.text, "b");
  // Only the fixed parts are compared: the first 14 characters, which end at the opening quote,
  // and the parser's own message. The type name between them belongs to a type in an unnamed
  // namespace, which compilers spell differently.
  Error err = d.DecodeValue("w", "c", w);
  EXPECT_EQ(err.Text().substr(0, 14), "cannot parse '") << err.Text();
  EXPECT_NE(err.Text().find(": invalid word"), std::string::npos) << err.Text();
}

TEST(Encode, WritesTagNamesInOrderAndReadsBackTheSame) {
  Proxy p;
  p.basic.tfo = true;
  p.name = "n";
  p.port = 443;
  p.alpn = {"h2"};
  p.reserved = {1, 2, 3};
  // The zero max_early_data is there to be dropped by "omitempty" inside a nested record as well.
  p.ws_opts = Ws{"/p", 0, {{"Host", "h"}}};
  // Dereferencing the Result without a check relies on this literal being a valid address.
  p.ip = *netip::Addr::Parse("10.0.0.1");
  Map m = Encode(p, {"proxy"});
  std::vector<std::string> keys;
  // Collects keys in the map's iteration order, so the comparison covers their order as well as
  // their presence.
  for (const auto& e : m) keys.push_back(e.key);
  // omitempty drops the zero fields; "-" is never written; the embedded
  // record's keys come first, in its place.
  EXPECT_EQ(keys, (std::vector<std::string>{"tfo", "name", "port", "alpn", "reserved", "ws-opts", "ip"}));
  // Byte vectors are written as base64 text, the form the decoder also accepts, not as a list of
  // numbers.
  EXPECT_EQ(*m.Find("reserved"), Value("AQID"));
  EXPECT_EQ(*m.Find("ws-opts"), Value(Map{{"path", "/p"}, {"headers", Map{{"Host", "h"}}}}));
  Proxy back;
  ASSERT_FALSE(ProxyDecoder().Decode(m, back));
  // Compares the two encoded maps, since Proxy defines no equality. The round trip holds because
  // every field dropped by "omitempty" has an empty or zero default, which a new record already
  // carries.
  EXPECT_EQ(Encode(back, {"proxy"}), m);
}

// The whole quoted value is returned, options included, so splitting at the comma is left to the
// caller. A key must match in full, "prox" does not find "proxy", and a value without its closing
// quote counts as absent.
TEST(LookupTag, FindsTheValueOfOneKey) {
  EXPECT_EQ(LookupTag(R"(proxy:"a,omitempty" group:"b")", "group"), "b");
  EXPECT_EQ(LookupTag(R"(proxy:"a,omitempty" group:"b")", "proxy"), "a,omitempty");
  EXPECT_FALSE(LookupTag(R"(proxy:"a")", "prox").has_value());
  EXPECT_FALSE(LookupTag(R"(proxy:"a)", "proxy").has_value());
}

}  // namespace
}  // namespace harlix::structure
