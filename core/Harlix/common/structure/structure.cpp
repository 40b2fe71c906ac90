/*
 * Moves data between trees of dynamic values and C++ records, in both directions, guided by tables
 * of field and type operations. Decoding starts at DecodeRecord or DecodeAny, which set up a Run
 * over the decoder's options; Run::Decode picks a handler by type kind, and the list, map and
 * record handlers call back into it with a longer path for error messages. Encoding starts at
 * EncodeRecord and recurses through Encoding in a similar way. Both directions read field tags
 * through ParseTag. A decode that fails can leave its target partly filled.
 */
#include "Harlix/common/structure/structure.h"

#include <cxxabi.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>

#include "Harlix/common/errors/format.h"
#include "Harlix/common/utils/ascii.h"

namespace harlix::structure {

namespace {

// Changes only A to Z, whatever the locale; number parsing relies on it for base prefixes and hex
// digits.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Case-insensitive comparison. Keys of option maps are ASCII; other bytes
// compare exactly.
std::string Demangle(const std::type_info& t) {
  int status = 0;
  // The demangled name comes from malloc, so std::free must release it. If demangling fails, the
  // raw type name is returned and messages still name something.
  std::unique_ptr<char, void (*)(void*)> p(abi::__cxa_demangle(t.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && p ? std::string(p.get()) : std::string(t.name());
}

// Builds the type name for error messages. A name given in the table wins; otherwise containers
// are spelled out by recursion, so a list of optionals of a type named int reads as "list of
// optional int".
std::string TypeName(const TypeOps* ops) {
  if (ops->name) return ops->name;
  switch (ops->kind) {
    case TypeKind::kList:
      return "list of " + TypeName(ops->elem);
    case TypeKind::kMap:
      return "map of " + TypeName(ops->key) + " to " + TypeName(ops->elem);
    case TypeKind::kOptional:
      return "optional " + TypeName(ops->elem);
    default:
      break;
  }
  return ops->type ? Demangle(*ops->type) : "unknown";
}

// An empty parent adds no dot, so a top-level key reads as port and a nested one as server.port.
std::string JoinPath(std::string_view parent, std::string_view key) {
  if (parent.empty()) return std::string(key);
  return Sprintf("%s.%s", parent, key);
}

// The value points into the searched map, so it must not be used after that map is gone or
// changed. It is null when no key matched.
struct Found {
  const Value* value = nullptr;
  std::string name;  // the key looked up, normalised when the exact look-up failed
};

// Exact look-up first; then the normalised name against every normalised
// key, without regard to letter case, first match in map order.
Found FindKey(const Map& src, std::string_view name, KeyNormalizerFunc normalizer) {
  Found f;
  if (const Value* v = src.Find(name)) {
    f.value = v;
    f.name = std::string(name);
    return f;
  }
  // Reached only when no key equals the name exactly. With DashKeyNormalizer, a look-up of
  // skip_verify becomes skip-verify and finds a key written Skip_Verify. The name is set even when
  // nothing matches, since DecodeRecord prints it in its missing-key error.
  f.name = normalizer ? normalizer(name) : std::string(name);
  for (const auto& e : src) {
    bool match = normalizer ? common::utils::EqualFoldAscii(normalizer(e.key), f.name)
                            : common::utils::EqualFoldAscii(e.key, f.name);
    if (match) {
      f.value = &e.value;
      break;
    }
  }
  return f;
}

// A key that is present with a null value counts as missing too.
bool IsMissing(const Value* v) { return v == nullptr || v->IsNull(); }

// Folds several failures into one error, separated by commas without spaces. Callers check that
// there is at least one message before they build it.
Error JoinedText(const std::vector<std::string>& messages) {
  std::string text;
  for (size_t i = 0; i < messages.size(); ++i) {
    if (i) text += ',';
    text += messages[i];
  }
  return Error::New(std::move(text), ErrorKind::kInvalid);
}

Error Unconvertible(std::string_view name, const TypeOps* ops, const Value& v) {
  return ErrorfKind(ErrorKind::kInvalid, "'%s' expected type '%s', got unconvertible type '%s'", name, TypeName(ops),
                    v.KindName());
}

Error OutOfRange(std::string_view name, const TypeOps* ops, const std::string& value) {
  return ErrorfKind(ErrorKind::kInvalid, "'%s' value %s out of range for type '%s'", name, value, TypeName(ops));
}

// ---- numbers from text ----

std::string ParseMessage(std::string_view s, const char* what) { return Sprintf("parsing %q: %s", s, what); }

// Letters count on from 10, so f is 15 and passes in base 16, while g is 16 and fails. The same
// comparison rejects 8 and 9 in octal.
bool IsDigitOf(char c, int base) {
  int d;
  if (c >= '0' && c <= '9') {
    d = c - '0';
  } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
    d = Lower(c) - 'a' + 10;
  } else {
    return false;
  }
  return d < base;
}

// Unsigned magnitude with a base prefix ("0x", "0o", "0b", a leading zero
// for octal) and "_" allowed only between digits or after a prefix.
Result<std::uint64_t> ParseMagnitude(std::string_view s, std::string_view whole) {
  if (s.empty()) return Fail(Error::New(ParseMessage(whole, "invalid syntax")));
  int base = 10;
  size_t i = 0;
  bool prefixed = false;
  if (s.size() >= 2 && s[0] == '0') {
    char p = Lower(s[1]);
    if (p == 'x' || p == 'o' || p == 'b') {
      base = p == 'x' ? 16 : p == 'o' ? 8 : 2;
      i = 2;
      prefixed = true;
    } else {
      // A leading zero alone selects octal, so 010 is 8 and 08 is a syntax error. The text 0 is
      // too short for this branch and stays decimal.
      base = 8;
      i = 1;
    }
  }
  // A prefix counts as a digit seen, so 0x_1F and 0_7 pass, while the '^' start makes _1 fail.
  // 1__0 fails at its second underscore, and 1_ at the check after the loop.
  char saw = prefixed || base == 8 ? '0' : '^';  // '0': digit or prefix seen, '_': separator seen
  std::uint64_t v = 0;
  bool overflow = false;
  size_t digits = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') {
      if (saw != '0') return Fail(Error::New(ParseMessage(whole, "invalid syntax")));
      saw = '_';
      continue;
    }
    if (!IsDigitOf(c, base)) return Fail(Error::New(ParseMessage(whole, "invalid syntax")));
    saw = '0';
    ++digits;
    int d = (c >= '0' && c <= '9') ? c - '0' : Lower(c) - 'a' + 10;
    // Tested before the multiplication, which would wrap silently. The scan goes on after an
    // overflow, so a bad character later in the text is still reported as a syntax error rather
    // than a range error.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / base) overflow = true;
    v = v * base + d;
  }
  if (saw == '_' || (prefixed && digits == 0)) return Fail(Error::New(ParseMessage(whole, "invalid syntax")));
  if (overflow) return Fail(Error::New(ParseMessage(whole, "value out of range")));
  return v;
}

// Width 64 is handled apart because the shifted value would not leave room for the sign. For 8
// bits the signed limits are -128 and 127. The width must be at least 1, or the shift count turns
// negative.
std::int64_t MinSigned(int bits) {
  return bits >= 64 ? std::numeric_limits<std::int64_t>::min() : -(std::int64_t{1} << (bits - 1));
}
std::int64_t MaxSigned(int bits) {
  return bits >= 64 ? std::numeric_limits<std::int64_t>::max() : (std::int64_t{1} << (bits - 1)) - 1;
}
// Shifting a 64-bit number by 64 is undefined, hence the separate case; 16 bits give 65535.
std::uint64_t MaxUnsigned(int bits) {
  return bits >= 64 ? std::numeric_limits<std::uint64_t>::max() : (std::uint64_t{1} << bits) - 1;
}

Result<std::int64_t> ParseSigned(std::string_view s, int bits) {
  std::string_view m = s;
  bool neg = false;
  if (!m.empty() && (m[0] == '+' || m[0] == '-')) {
    neg = m[0] == '-';
    m.remove_prefix(1);
  }
  auto mag = ParseMagnitude(m, s);
  if (!mag) return Fail(mag.error());
  // The negative side reaches one further: for 8 bits, -128 has magnitude 128 and fits, while +128
  // is out of range.
  std::uint64_t limit =
      neg ? static_cast<std::uint64_t>(MaxSigned(bits)) + 1 : static_cast<std::uint64_t>(MaxSigned(bits));
  if (*mag > limit) return Fail(Error::New(ParseMessage(s, "value out of range")));
  // Builds the two's complement pattern in unsigned arithmetic, since negating a signed 2^63 would
  // overflow. For magnitude 5, inverting 4 gives -5; for 2^63 the result is the smallest 64-bit
  // number.
  if (neg) return *mag == 0 ? 0 : static_cast<std::int64_t>(~(*mag - 1));
  return static_cast<std::int64_t>(*mag);
}

// No sign is accepted here: a leading + or - is not a digit, so ParseMagnitude reports a syntax
// error.
Result<std::uint64_t> ParseUnsigned(std::string_view s, int bits) {
  auto mag = ParseMagnitude(s, s);
  if (!mag) return Fail(mag.error());
  if (*mag > MaxUnsigned(bits)) return Fail(Error::New(ParseMessage(s, "value out of range")));
  return *mag;
}

// F decides the range: 1e39 is fine as double but out of range as float. The whole text must be
// used up, so 1.5x is a syntax error.
template <class F>
Result<double> ParseFloatAs(std::string_view s) {
  std::string_view m = s;
  // from_chars does not take a leading plus, so one is dropped, but only when no second sign
  // follows; otherwise +-1 would be read as -1.
  if (!m.empty() && m[0] == '+' && m.size() > 1 && m[1] != '-' && m[1] != '+') m.remove_prefix(1);
  F v{};
  auto [ptr, ec] = std::from_chars(m.data(), m.data() + m.size(), v);
  if (ec == std::errc::result_out_of_range) return Fail(Error::New(ParseMessage(s, "value out of range")));
  if (ec != std::errc() || ptr != m.data() + m.size() || m.empty()) {
    return Fail(Error::New(ParseMessage(s, "invalid syntax")));
  }
  return static_cast<double>(v);
}

// Shortest decimal that reads back to `d`, in exponent form: 1.5E+00.
std::string FloatText(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string out(buf, ec == std::errc() ? ptr : buf);
  for (char& c : out) {
    if (c == 'e') c = 'E';
  }
  return out;
}

// Shortest decimal that reads back to `d`, plain where that is shorter.
std::string PlainFloatText(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, ec == std::errc() ? ptr : buf);
}

// ---- base64 (standard alphabet, padding required) ----

Result<std::vector<std::uint8_t>> DecodeBase64(std::string_view s) {
  auto value_of = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::vector<std::uint8_t> out;
  out.reserve(s.size() / 4 * 3);
  size_t i = 0;
  while (i < s.size()) {
    // A tail of fewer than four symbols is refused, and the error gives the offset where that
    // group starts.
    if (s.size() - i < 4) return Fail(Errorf("illegal base64 data at input byte %d", static_cast<std::int64_t>(i)));
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s[i + k];
      // Padding may stand only in the last two places of a group. Once one '=' was seen, another
      // symbol in the same group fails below, and so does a further group after it.
      if (c == '=' && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0 || (v[k] = value_of(c)) < 0) {
        return Fail(Errorf("illegal base64 data at input byte %d", static_cast<std::int64_t>(i + k)));
      }
    }
    if (pad > 0 && i + 4 != s.size()) {
      return Fail(Errorf("illegal base64 data at input byte %d", static_cast<std::int64_t>(i + 4)));
    }
    // Four 6-bit values make 24 bits, and each pad drops one output byte. TWE= gives 19, 22, 4 and
    // 0, which is 0x4D6100, so only 0x4D and 0x61 are stored.
    std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(n >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(n));
    i += 4;
  }
  return out;
}

// The tag value "port,omitempty" splits into the name port and the rest omitempty. Both are views
// into the tag text, which must outlive them.
struct Tag {
  std::string_view name;
  std::string_view rest;
  bool present = false;
};

// A null tag text is read as an empty one. When the key is not found, name and rest stay empty, so
// callers can use them without testing present.
Tag ParseTag(const char* tag_text, std::string_view key) {
  Tag t;
  auto v = LookupTag(tag_text ? tag_text : "", key);
  if (!v) return t;
  t.present = true;
  auto comma = v->find(',');
  t.name = v->substr(0, comma);
  if (comma != std::string_view::npos) t.rest = v->substr(comma + 1);
  return t;
}

// Compares whole parts between commas, so omitemptyx does not count as omitempty.
bool HasOption(std::string_view rest, std::string_view option) {
  while (!rest.empty()) {
    auto comma = rest.find(',');
    if (rest.substr(0, comma) == option) return true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

// Letter case is left alone, because FindKey ignores it when it compares the normalised names.
std::string DashKeyNormalizer(std::string_view key) {
  std::string out(key);
  for (char& c : out) {
    if (c == '_') c = '-';
  }
  return out;
}

// Walks the pairs of a tag such as a:"x" b:"y" from left to right, and the first pair named key
// wins. Looking for b, the first pass drops everything up to the closing quote of x, and the
// second skips the space and returns y. Malformed text ends the search with nullopt. Escapes are
// not read, so a value ends at the next quote. The result is a view into tag.
std::optional<std::string_view> LookupTag(std::string_view tag, std::string_view key) {
  while (!tag.empty()) {
    size_t i = 0;
    while (i < tag.size() && tag[i] == ' ') ++i;
    tag.remove_prefix(i);
    auto colon = tag.find(':');
    if (colon == std::string_view::npos || colon + 1 >= tag.size() || tag[colon + 1] != '"') return std::nullopt;
    std::string_view name = tag.substr(0, colon);
    tag.remove_prefix(colon + 2);
    auto close = tag.find('"');
    if (close == std::string_view::npos) return std::nullopt;
    if (name == key) return tag.substr(0, close);
    tag.remove_prefix(close + 1);
  }
  return std::nullopt;
}

namespace {

// The steps of one decode call; holds only references to the decoder's
// settings.
class Run {
 public:
  explicit Run(const DecoderOptions& o) : o_(o) {}

  Error Decode(std::string_view name, const Value& v, const TypeOps* ops, void* target) {
    // Null leaves the target as it was. The test stands before the loop below, so null does not
    // create the value of an optional either.
    if (v.IsNull()) return {};
    // Opens one layer per pass, so an optional inside an optional also reaches its inner type.
    while (ops->kind == TypeKind::kOptional) {
      target = ops->ensure(target);
      ops = ops->elem;
    }
    switch (ops->kind) {
      case TypeKind::kText:
        return DecodeText(name, v, ops, target);
      case TypeKind::kBool:
        return DecodeBool(name, v, ops, target);
      case TypeKind::kInt:
        return DecodeInt(name, v, ops, target);
      case TypeKind::kUint:
        return DecodeUint(name, v, ops, target);
      case TypeKind::kFloat:
        return DecodeFloat(name, v, ops, target);
      case TypeKind::kString:
        return DecodeString(name, v, ops, static_cast<std::string*>(target));
      case TypeKind::kBytes:
      case TypeKind::kList:
        return DecodeSlice(name, v, ops, target);
      case TypeKind::kMap:
        return DecodeMap(name, v, ops, target);
      case TypeKind::kDynamicMap:
        return DecodeDynamicMap(name, v, static_cast<Map*>(target));
      case TypeKind::kRecord:
        if (!v.IsMap()) return MapExpected(name, v);
        return DecodeStructFromMap(name, v.AsMap(), ops->fields(), target);
      case TypeKind::kDynamic:
        *static_cast<Value*>(target) = v;
        return {};
      case TypeKind::kOptional:
        break;
    }
    // Optionals were unwrapped above, so only a kind without a handler gets here.
    return ErrorfKind(ErrorKind::kInvalid, "type %s not support", TypeName(ops));
  }

  // Works in two passes: it gathers the fields, then looks each one up in src. A missing key is no
  // error here, unlike for the direct fields in DecodeRecord. Failures are collected, so one bad
  // field does not hide the next, and fields that decoded well keep their new values.
  Error DecodeStructFromMap(std::string_view name, const Map& src, std::span<const FieldInfo> fields, void* record) {
    struct Item {
      const FieldInfo* field;
      void* target;
    };
    std::vector<Item> items;
    std::vector<std::string> messages;
    // Squashed records contribute their own fields in place of themselves.
    std::vector<std::pair<std::span<const FieldInfo>, void*>> queue{{fields, record}};
    // The queue grows while it is walked, so a squashed record may itself hold squashed records;
    // their fields come after those of the outer ones.
    for (size_t q = 0; q < queue.size(); ++q) {
      // The pair is copied, because emplace_back below may move the queue's storage while these
      // fields are still being walked.
      auto [fs, rec] = queue[q];
      for (const FieldInfo& f : fs) {
        Tag tag = ParseTag(f.tag, o_.TagKey);
        if (HasOption(tag.rest, "squash")) {
          if (f.ops->kind == TypeKind::kRecord) {
            queue.emplace_back(f.ops->fields(), f.get(rec));
          } else {
            messages.push_back(Sprintf("%s: unsupported type for squash: %s", f.name, TypeName(f.ops)));
          }
          continue;
        }
        items.push_back({&f, f.get(rec)});
      }
    }
    for (const Item& it : items) {
      Tag tag = ParseTag(it.field->tag, o_.TagKey);
      // Without a name in the tag, the field's own name is the key. Error paths show this key, not
      // the spelling found in src.
      std::string_view key = tag.name.empty() ? std::string_view(it.field->name) : tag.name;
      Found found = FindKey(src, key, o_.KeyNormalizer);
      if (!found.value) continue;
      if (Error err = Decode(JoinPath(name, key), *found.value, it.field->ops, it.target)) {
        messages.push_back(err.Text());
      }
    }
    if (!messages.empty()) return JoinedText(messages);
    return {};
  }

 private:
  Error MapExpected(std::string_view name, const Value& v) {
    return ErrorfKind(ErrorKind::kInvalid, "'%s' expected a map, got '%s'", name, v.KindName());
  }

  // The text form of a value for text targets.
  Result<std::string> ToText(std::string_view name, const Value& v, const TypeOps* ops) {
    if (v.IsString()) return v.AsString();
    // Tested before WeakTypes, so with both flags set the float 1.5 becomes 1.5, while WeakTypes
    // alone gives 1.5E+00. Booleans turn into text only under this flag.
    if (o_.YAMLScalars) {
      if (v.IsInt()) return std::to_string(v.AsInt());
      if (v.IsUint()) return std::to_string(v.AsUint());
      if (v.IsFloat()) return PlainFloatText(v.AsFloat());
      if (v.IsBool()) return std::string(v.AsBool() ? "true" : "false");
    }
    if (o_.WeakTypes) {
      if (v.IsInt()) return std::to_string(v.AsInt());
      if (v.IsUint()) return std::to_string(v.AsUint());
      if (v.IsFloat()) return FloatText(v.AsFloat());
    }
    return Fail(Unconvertible(name, ops, v));
  }

  Error DecodeText(std::string_view name, const Value& v, const TypeOps* ops, void* target) {
    auto text = ToText(name, v, ops);
    if (!text) return text.error();
    // The type's own parser fills the target; its error is wrapped so that the message carries the
    // path and the type name.
    if (Error err = ops->parse(target, *text)) {
      return ErrorfKind(ErrorKind::kInvalid, "cannot parse '%s' as %s: %s", name, TypeName(ops), err.Text());
    }
    return {};
  }

  Error DecodeString(std::string_view name, const Value& v, const TypeOps* ops, std::string* target) {
    auto text = ToText(name, v, ops);
    if (!text) return text.error();
    *target = std::move(*text);
    return {};
  }

  // Under WeakTypes a nonzero integer is true. Floats and strings are refused whatever the flags.
  Error DecodeBool(std::string_view name, const Value& v, const TypeOps* ops, void* target) {
    if (v.IsBool()) {
      ops->set_bool(target, v.AsBool());
    } else if (o_.WeakTypes && v.IsInt()) {
      ops->set_bool(target, v.AsInt() != 0);
    } else if (o_.WeakTypes && v.IsUint()) {
      ops->set_bool(target, v.AsUint() != 0);
    } else {
      return Unconvertible(name, ops, v);
    }
    return {};
  }

  // Signed input is accepted under any flags, unsigned under either flag, floats and strings only
  // under WeakTypes. Each branch checks the range before set_int, so a refused value leaves the
  // target alone.
  Error DecodeInt(std::string_view name, const Value& v, const TypeOps* ops, void* target) {
    std::int64_t lo = MinSigned(ops->bits), hi = MaxSigned(ops->bits);
    if (v.IsInt()) {
      if (v.AsInt() < lo || v.AsInt() > hi) return OutOfRange(name, ops, std::to_string(v.AsInt()));
      ops->set_int(target, v.AsInt());
    } else if ((o_.WeakTypes || o_.YAMLScalars) && v.IsUint()) {
      // Compared as unsigned, because a value of 2^63 or more would turn negative if it were cast
      // first.
      if (v.AsUint() > static_cast<std::uint64_t>(hi)) return OutOfRange(name, ops, std::to_string(v.AsUint()));
      ops->set_int(target, static_cast<std::int64_t>(v.AsUint()));
    } else if (o_.WeakTypes && v.IsFloat()) {
      // The fraction is cut before the range test, so -128.9 fits an 8-bit field as -128. The
      // upper bound below is written as -lo because that power of two is exact as a double, while
      // the 64-bit maximum is not.
      double t = std::trunc(v.AsFloat());
      // 2^63 and beyond (and NaN) do not fit even the widest field.
      if (!(t >= static_cast<double>(lo) && t < -static_cast<double>(lo) && static_cast<std::int64_t>(t) <= hi)) {
        return OutOfRange(name, ops, FloatText(v.AsFloat()));
      }
      ops->set_int(target, static_cast<std::int64_t>(t));
    } else if (o_.WeakTypes && v.IsString()) {
      auto r = ParseSigned(v.AsString(), ops->bits);
      if (!r) return ErrorfKind(ErrorKind::kInvalid, "cannot parse '%s' as int: %s", name, r.error().Text());
      ops->set_int(target, *r);
    } else {
      return Unconvertible(name, ops, v);
    }
    return {};
  }

  Error DecodeUint(std::string_view name, const Value& v, const TypeOps* ops, void* target) {
    std::uint64_t hi = MaxUnsigned(ops->bits);
    if (v.IsUint()) {
      if (v.AsUint() > hi) return OutOfRange(name, ops, std::to_string(v.AsUint()));
      ops->set_uint(target, v.AsUint());
    } else if ((o_.WeakTypes || o_.YAMLScalars) && v.IsInt()) {
      // The sign must be tested by itself: -1 cast to unsigned is the largest 64-bit number and
      // would pass the limit of a 64-bit field.
      if (v.AsInt() < 0 || static_cast<std::uint64_t>(v.AsInt()) > hi) {
        return OutOfRange(name, ops, std::to_string(v.AsInt()));
      }
      ops->set_uint(target, static_cast<std::uint64_t>(v.AsInt()));
    } else if (o_.WeakTypes && v.IsFloat()) {
      double t = std::trunc(v.AsFloat());
      // This bound is exact as a double, while the largest 64-bit number is not. The range test
      // must come before the cast, which is undefined outside the range; NaN fails the test as
      // well. -0.5 is cut to negative zero and stored as 0.
      constexpr double kTwo64 = 18446744073709551616.0;
      if (!(t >= 0 && t < kTwo64) || static_cast<std::uint64_t>(t) > hi) {
        return OutOfRange(name, ops, FloatText(v.AsFloat()));
      }
      ops->set_uint(target, static_cast<std::uint64_t>(t));
    } else if (o_.WeakTypes && v.IsString()) {
      auto r = ParseUnsigned(v.AsString(), ops->bits);
      if (!r) return ErrorfKind(ErrorKind::kInvalid, "cannot parse '%s' as int: %s", name, r.error().Text());
      ops->set_uint(target, *r);
    } else {
      return Unconvertible(name, ops, v);
    }
    return {};
  }

  Error DecodeFloat(std::string_view name, const Value& v, const TypeOps* ops, void* target) {
    if (v.IsFloat()) {
      ops->set_float(target, v.AsFloat());
    } else if (v.IsUint()) {
      ops->set_float(target, static_cast<double>(v.AsUint()));
    } else if ((o_.WeakTypes || o_.YAMLScalars) && v.IsInt()) {
      ops->set_float(target, static_cast<double>(v.AsInt()));
    } else if (o_.WeakTypes && v.IsString()) {
      // The width picks the parser, so the text 1e39 is a range error for a 32-bit field and never
      // reaches set_float.
      auto r = ops->bits == 32 ? ParseFloatAs<float>(v.AsString()) : ParseFloatAs<double>(v.AsString());
      if (!r) return ErrorfKind(ErrorKind::kInvalid, "cannot parse '%s' as int: %s", name, r.error().Text());
      ops->set_float(target, *r);
    } else {
      return Unconvertible(name, ops, v);
    }
    return {};
  }

  Error DecodeSlice(std::string_view name, const Value& v, const TypeOps* ops, void* target) {
    // Bytes given as text are base64; bytes given as a list go through the element loop below.
    if (ops->kind == TypeKind::kBytes && v.IsString()) {
      auto bytes = DecodeBase64(v.AsString());
      if (!bytes) return ErrorfKind(ErrorKind::kInvalid, "try decode '%s' by base64 error: %w", name, bytes.error());
      ops->set_bytes(target, *bytes);
      return {};
    }
    if (!v.IsList()) return ErrorfKind(ErrorKind::kInvalid, "'%s' is not a slice", name);
    // Decoding replaces the old content instead of adding to it. The list check comes first, so a
    // value of the wrong kind does not empty the target.
    ops->clear(target);
    const List& items = v.AsList();
    const TypeKind ek = ops->elem->kind;
    const bool nullable = ek == TypeKind::kMap || ek == TypeKind::kDynamicMap || ek == TypeKind::kList ||
                          ek == TypeKind::kBytes || ek == TypeKind::kOptional || ek == TypeKind::kDynamic;
    for (size_t i = 0; i < items.size(); ++i) {
      // Appended before the null test, so an accepted null still takes its place and later items
      // keep their index.
      void* item = ops->append(target);
      std::string path = Sprintf("%s[%d]", name, static_cast<std::int64_t>(i));
      if (items[i].IsNull()) {
        if (!o_.WeakTypes && !nullable) return ErrorfKind(ErrorKind::kInvalid, "'%s' can not be null", path);
        continue;
      }
      // The first bad element ends the list, and those before it stay in the target. Maps and
      // nested records go on and collect their errors instead.
      if (Error err = Decode(path, items[i], ops->elem, item)) return err;
    }
    return {};
  }

  // The callback in DecodeMap captures nothing and receives its state through this struct. It
  // points at locals of a single loop pass, so it is valid only during that call to put.
  struct EntryCtx {
    Run* run;
    const TypeOps* ops;
    const MapEntry* entry;
    const std::string* path;
  };

  Error DecodeMap(std::string_view name, const Value& v, const TypeOps* ops, void* target) {
    if (!v.IsMap()) return MapExpected(name, v);
    std::vector<std::string> messages;
    for (const MapEntry& e : v.AsMap()) {
      std::string path = Sprintf("%s[%s]", name, e.key);
      EntryCtx ctx{this, ops, &e, &path};
      Error err = ops->put(
          target,
          [](void* c, void* key, void* value) -> Error {
            auto* x = static_cast<EntryCtx*>(c);
            // The key arrives as a string and is decoded like any value, so a map with integer
            // keys needs WeakTypes, which lets the text 42 become a number.
            if (Error e = x->run->Decode(*x->path, Value(x->entry->key), x->ops->key, key)) return e;
            // Null needs its own check, because Decode would accept it and leave the value unset
            // without an error.
            if (x->entry->value.IsNull()) return Errorf("filed %s invalid", *x->path);
            return x->run->Decode(*x->path, x->entry->value, x->ops->elem, value);
          },
          &ctx);
      if (err) messages.push_back(err.Text());
    }
    if (!messages.empty()) return JoinedText(messages);
    return {};
  }

  // Adds to the target without clearing it, and stores values without conversion. Null entries are
  // reported at the end, but the other entries are still stored.
  Error DecodeDynamicMap(std::string_view name, const Value& v, Map* target) {
    if (!v.IsMap()) return MapExpected(name, v);
    std::vector<std::string> messages;
    for (const MapEntry& e : v.AsMap()) {
      if (e.value.IsNull()) {
        messages.push_back(Sprintf("filed %s invalid", Sprintf("%s[%s]", name, e.key)));
        continue;
      }
      target->Set(e.key, e.value);
    }
    if (!messages.empty()) return JoinedText(messages);
    return {};
  }

  // The options must outlive the Run. The Decoder methods meet this by building a Run for a single
  // call over their own member.
  const DecoderOptions& o_;
};

// The reverse of DecodeBase64: three bytes make four symbols, and '=' stands in for a missing
// byte. 0x4D and 0x61 give n = 0x4D6100, that is 19, 22 and 4, and the text TWE=.
std::string EncodeBase64(const std::vector<std::uint8_t>& in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  for (size_t i = 0; i < in.size(); i += 3) {
    std::uint32_t n = in[i] << 16;
    if (i + 1 < in.size()) n |= in[i + 1] << 8;
    if (i + 2 < in.size()) n |= in[i + 2];
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < in.size() ? kAlphabet[n & 63] : '=';
  }
  return out;
}

// Decides what omitempty drops, judging the encoded value. Negative zero counts as empty, NaN does
// not.
bool IsEmptyValue(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return true;
    case Value::Kind::kBool:
      return !v.AsBool();
    case Value::Kind::kInt:
      return v.AsInt() == 0;
    case Value::Kind::kUint:
      return v.AsUint() == 0;
    case Value::Kind::kFloat:
      return v.AsFloat() == 0;
    case Value::Kind::kString:
      return v.AsString().empty();
    case Value::Kind::kList:
      return v.AsList().empty();
    case Value::Kind::kMap:
      return v.AsMap().empty();
  }
  return false;
}

// Keys of an encoded map must be text, so scalar keys are spelled out; null, list and map keys
// come out as empty text.
std::string KeyText(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kString:
      return v.AsString();
    case Value::Kind::kInt:
      return std::to_string(v.AsInt());
    case Value::Kind::kUint:
      return std::to_string(v.AsUint());
    case Value::Kind::kBool:
      return v.AsBool() ? "true" : "false";
    case Value::Kind::kFloat:
      return PlainFloatText(v.AsFloat());
    default:
      return "";
  }
}

class Encoding {
 public:
  explicit Encoding(std::initializer_list<std::string_view> keys) : keys_(keys) {}

  Value Encode(const TypeOps* ops, const void* p) {
    switch (ops->kind) {
      case TypeKind::kBool:
        return ops->get_bool(p);
      case TypeKind::kInt:
        return ops->get_int(p);
      case TypeKind::kUint:
        return ops->get_uint(p);
      case TypeKind::kFloat:
        return ops->get_float(p);
      case TypeKind::kString:
        return *static_cast<const std::string*>(p);
      case TypeKind::kBytes:
        return EncodeBase64(ops->get_bytes(p));
      case TypeKind::kList: {
        List list;
        size_t n = ops->size(p);
        list.reserve(n);
        for (size_t i = 0; i < n; ++i) list.push_back(Encode(ops->elem, ops->at(p, i)));
        return list;
      }
      case TypeKind::kMap: {
        struct Ctx {
          Encoding* self;
          const TypeOps* ops;
          Map map;
        } ctx{this, ops, {}};
        ops->each(
            p,
            [](void* c, const void* k, const void* v) {
              auto* x = static_cast<Ctx*>(c);
              x->map.Append(KeyText(x->self->Encode(x->ops->key, k)), x->self->Encode(x->ops->elem, v));
            },
            &ctx);
        // The map is a member of ctx, so a plain return would copy it.
        return std::move(ctx.map);
      }
      case TypeKind::kRecord: {
        Map out;
        Record(ops->fields(), p, out);
        return out;
      }
      case TypeKind::kOptional: {
        // An optional without a value is encoded as null.
        const void* v = ops->value(p);
        return v ? Encode(ops->elem, v) : Value();
      }
      case TypeKind::kDynamic:
        return *static_cast<const Value*>(p);
      case TypeKind::kDynamicMap:
        return *static_cast<const Map*>(p);
      case TypeKind::kText:
        return ops->format ? ops->format(p) : std::string();
    }
    return {};
  }

  // Writes the fields into the caller's map, which lets embedded and squashed records add their
  // fields to the same level by recursion.
  void Record(std::span<const FieldInfo> fields, const void* record, Map& out) {
    for (const FieldInfo& f : fields) {
      // The accessor takes a mutable pointer, since decoding shares it; here the result is only
      // read.
      const void* p = f.get(const_cast<void*>(record));
      Tag tag;
      // The first tag key present on the field wins, even if its name is empty. If none is
      // present, the tag stays empty and the field's own name is used below.
      for (std::string_view key : keys_) {
        tag = ParseTag(f.tag, key);
        if (tag.present) break;
      }
      if (f.embedded || (HasOption(tag.rest, "squash") && f.ops->kind == TypeKind::kRecord)) {
        Record(f.ops->fields(), p, out);
        continue;
      }
      if (tag.name == "-") continue;
      Value v = Encode(f.ops, p);
      // Records are exempt, so one whose fields were all left out still appears as an empty map.
      if (HasOption(tag.rest, "omitempty") && f.ops->kind != TypeKind::kRecord && IsEmptyValue(v)) continue;
      out.Set(std::string(tag.name.empty() ? std::string_view(f.name) : tag.name), std::move(v));
    }
  }

 private:
  // An initializer_list does not own its elements, so an Encoding must not outlive the call that
  // supplied the keys.
  std::initializer_list<std::string_view> keys_;
};

}  // namespace

Map EncodeRecord(const void* record, std::span<const FieldInfo> fields,
                 std::initializer_list<std::string_view> tag_keys) {
  Map out;
  Encoding(tag_keys).Record(fields, record, out);
  return out;
}

Error Decoder::DecodeAny(std::string_view name, const Value& value, const TypeOps* ops, void* target) const {
  return Run(options_).Decode(name, value, ops, target);
}

// Decodes the top level and stops at the first error, leaving earlier fields set. Keys are
// required here unless marked omitempty; records nested below go through DecodeStructFromMap,
// which skips missing keys.
Error Decoder::DecodeRecord(const Map& src, void* record, std::span<const FieldInfo> fields) const {
  Run run(options_);
  for (const FieldInfo& f : fields) {
    void* target = f.get(record);
    if (f.embedded) {
      // An embedded record reads from the same map as its parent; its field name only prefixes the
      // error paths.
      if (Error err = run.DecodeStructFromMap(f.name, src, f.ops->fields(), target)) return err;
      continue;
    }
    Tag tag = ParseTag(f.tag, options_.TagKey);
    bool omitempty = tag.rest == "omitempty";
    if (tag.name == "-") continue;
    Found found = FindKey(src, tag.name, options_.KeyNormalizer);
    // A missing optional key leaves the field at the value it had before, so defaults set by the
    // caller survive.
    if (IsMissing(found.value)) {
      if (omitempty) continue;
      return ErrorfKind(ErrorKind::kInvalid, "key '%s' missing", found.name);
    }
    if (Error err = run.Decode(found.name, *found.value, f.ops, target)) return err;
  }
  return {};
}

}  // namespace harlix::structure
