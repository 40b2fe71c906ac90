/*
 * Turns YAML text into a Value tree by running libyaml's events through one loop. Open sequences
 * and mappings wait on a stack; a finished value goes into the frame on top, or becomes the root
 * when the stack is empty. Untagged plain scalars get their type from their text. Anchored values
 * are stored with their measured extent, so an alias is checked against the depth, value and byte
 * limits before it is copied in. Reading stops at the end of the first document or at the first
 * error.
 */
#include "Harlix/common/structure/yaml.h"

#include <yaml.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "Harlix/common/errors/format.h"

namespace harlix::structure {

namespace {

using structure::List;
using structure::Map;
using structure::Value;

// Counts nested containers only; a scalar adds no level.
constexpr int kMaxDepth = 256;
// Scalars, containers and every value repeated by an alias count towards this; mapping keys do
// not.
constexpr size_t kMaxValues = 2'000'000;
// Text that aliases may add by repeating their anchor's value: a small
// document of long strings each referred to many times would otherwise take
// gigabytes.
constexpr size_t kMaxAliasBytes = 64 << 20;

// Refuses empty text, so a lone sign is no integer, and also a second sign, as in "--5".
bool IsDigits(std::string_view s, int base) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) : (c >= '0' && c < '0' + base);
    if (!ok) return false;
  }
  return true;
}

// An integer by the core schema: [-+]?[0-9]+, 0o[0-7]+ or 0x[0-9a-fA-F]+.
// Values beyond 64 bits are no integer (they read as floating point).
std::optional<Value> ResolveInt(std::string_view s) {
  int base = 10;
  bool neg = false;
  std::string_view digits = s;
  // A prefix needs at least one digit after it and excludes a sign: "0x1F" gives 31, while "0x"
  // and "-0x10" fall to base 10 and fail there. A bare leading zero stays decimal, so "010" is 10.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o')) {
    base = s[1] == 'x' ? 16 : 8;
    digits = s.substr(2);
  } else if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    digits = s.substr(1);
  }
  if (!IsDigits(digits, base)) return std::nullopt;
  std::uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
  // The digits are already checked, so what fails here is a number too large for 64 unsigned bits.
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  if (neg) {
    // The lowest int64 has a magnitude of 2^63, one more than the highest. It is returned as a
    // constant because negating it after a cast would overflow; one step lower is refused.
    constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
    if (v > kMinMagnitude) return std::nullopt;
    return Value(v == kMinMagnitude ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(v));
  }
  // Signed is preferred: 9223372036854775807 becomes an int64, 9223372036854775808 a uint64.
  if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return Value(v);
  return Value(static_cast<std::int64_t>(v));
}

// A floating-point number by the core schema, with .inf and .nan.
std::optional<Value> ResolveFloat(std::string_view s) {
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    return Value(neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity());
  }
  // Compared with the whole text, so a signed ".nan" is not a number.
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return Value(std::numeric_limits<double>::quiet_NaN());
  // Digits with at most one dot, then an optional exponent; at least one digit.
  size_t i = 0, mantissa_digits = 0;
  while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++mantissa_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++mantissa_digits;
  }
  // Accepts "1." and ".5" but not "." alone. Words such as "inf" and "nan", which from_chars would
  // take, also stop here and stay text.
  if (mantissa_digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '-' || body[i] == '+')) ++i;
    size_t exp_start = i;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i;
    // An exponent without digits, as in "1e" or "1e+", makes the whole text no number.
    if (i == exp_start) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  double d = 0;
  // Parses the body without its sign because from_chars accepts no leading plus; the sign is
  // applied at the end.
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), d);
  if (ec == std::errc::result_out_of_range) {
    d = std::numeric_limits<double>::infinity();
  } else if (ec != std::errc() || ptr != body.data() + body.size()) {
    return std::nullopt;
  }
  return Value(neg ? -d : d);
}

// Empty text counts as null, which is how a key with nothing after its colon gets a null value.
bool IsNullText(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

std::optional<bool> BoolText(std::string_view s) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

// The parser counts lines from zero, messages from one.
Error TagError(size_t line, std::string_view text, std::string_view tag) {
  return Errorf("yaml: line %d: cannot decode %q as %s", static_cast<std::int64_t>(line + 1), text, tag);
}

// A scalar by its tag and style: quoted and block scalars are texts, plain
// ones resolve by the core schema.
Result<Value> Scalar(const yaml_event_t& event) {
  const auto& sc = event.data.scalar;
  // This view points into the event's buffer, which is freed when the event is deleted, so the
  // returned Value must hold its own copy.
  std::string_view text(reinterpret_cast<const char*>(sc.value), sc.length);
  std::string_view tag = sc.tag ? reinterpret_cast<const char*>(sc.tag) : "";
  const size_t line = event.start_mark.line;
  if (tag == "!" || tag == "tag:yaml.org,2002:str" || tag == "tag:yaml.org,2002:binary") return Value(text);
  if (tag == "tag:yaml.org,2002:null") return Value();
  if (tag == "tag:yaml.org,2002:bool") {
    if (auto b = BoolText(text)) return Value(*b);
    return Fail(TagError(line, text, "bool"));
  }
  if (tag == "tag:yaml.org,2002:int") {
    if (auto v = ResolveInt(text)) return *v;
    return Fail(TagError(line, text, "int"));
  }
  if (tag == "tag:yaml.org,2002:float") {
    // Integers are tried first because only that path knows the 0x and 0o forms: "0x10" tagged as
    // float gives 16.0.
    if (auto v = ResolveInt(text))
      return Value(v->IsInt() ? static_cast<double>(v->AsInt()) : static_cast<double>(v->AsUint()));
    if (auto v = ResolveFloat(text)) return *v;
    return Fail(TagError(line, text, "float"));
  }
  // A tag not handled above leaves the scalar as text, even when it is plain and looks like a
  // number.
  if (!tag.empty() || sc.style != YAML_PLAIN_SCALAR_STYLE) return Value(text);
  if (IsNullText(text)) return Value();
  if (auto b = BoolText(text)) return Value(*b);
  // Must come before the float attempt, which also accepts bare digits and would turn 12 into
  // 12.0. Integers beyond 64 bits fall through to it on purpose.
  if (auto v = ResolveInt(text)) return *v;
  if (auto v = ResolveFloat(text)) return *v;
  return Value(text);
}

// What an alias to a value repeats: its values, the bytes of its texts and
// keys, and its nesting depth (0 for a scalar). The value is at most
// kMaxDepth deep, so the recursion is bounded.
struct Extent {
  size_t values = 1;
  size_t bytes = 0;
  int depth = 0;
};

// Adds up the extents of the children, keys counting as bytes but not as values. For [a, [bc]] the
// inner list gives 2 values, 2 bytes, depth 1; the outer one gives 4 values, 3 bytes, depth 2.
Extent Measure(const Value& v) {
  Extent x;
  if (v.IsString()) x.bytes = v.AsString().size();
  const auto add = [&x](const Value& child, size_t key_bytes) {
    const Extent c = Measure(child);
    x.values += c.values;
    x.bytes += c.bytes + key_bytes;
    x.depth = std::max(x.depth, c.depth + 1);
  };
  if (v.IsList()) {
    x.depth = 1;
    for (const auto& item : v.AsList()) add(item, 0);
  } else if (v.IsMap()) {
    x.depth = 1;
    for (const auto& e : v.AsMap()) add(e.value, e.key.size());
  }
  return x;
}

// Owns the libyaml parser. Copying is disabled since two copies would both delete the same
// buffers.
struct Parser {
  yaml_parser_t p;
  Parser() { yaml_parser_initialize(&p); }
  ~Parser() { yaml_parser_delete(&p); }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;
};

// Frees one event at the end of each loop round, including early returns. The flag is set only
// once parsing has succeeded, so a failed call leaves nothing to delete.
struct Event {
  yaml_event_t e{};
  bool set = false;
  ~Event() {
    if (set) yaml_event_delete(&e);
  }
};

// One open sequence or mapping.
struct Frame {
  Value value;
  std::string anchor;
  bool is_map = false;
  // True between a key and its value. An empty key is valid, so an empty key field could not tell
  // the two states apart.
  bool have_key = false;
  std::string key;
  // Keys met so far in this mapping, which lets entries be appended without searching the map for
  // a duplicate.
  std::unordered_set<std::string> seen;
};

// Builds the first document's value from the parser's events.
class Builder {
 public:
  Result<Value> Run(std::string_view text) {
    Parser parser;
    yaml_parser_set_input_string(&parser.p, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    for (;;) {
      Event ev;
      if (!yaml_parser_parse(&parser.p, &ev.e)) {
        const char* problem = parser.p.problem ? parser.p.problem : "malformed document";
        return Fail(Errorf("yaml: line %d: %s", static_cast<std::int64_t>(parser.p.problem_mark.line + 1), problem));
      }
      ev.set = true;
      switch (ev.e.type) {
        case YAML_STREAM_END_EVENT:
        case YAML_DOCUMENT_END_EVENT:
          // Empty input reaches the stream end with the root still null, so it reads as a null
          // value.
          return std::move(root_);
        case YAML_SCALAR_EVENT: {
          // In a mapping without a pending key, the next scalar is the key. It is taken as raw
          // text and never resolved, so 1 and "1" are the same key.
          if (!stack_.empty() && stack_.back().is_map && !stack_.back().have_key) {
            if (Error err = Key(ev.e)) return Fail(err);
            break;
          }
          auto v = Scalar(ev.e);
          if (!v) return Fail(v.error());
          if (Error err = Add(std::move(*v), AnchorOf(ev.e.data.scalar.anchor), ev.e.start_mark.line)) return Fail(err);
          break;
        }
        case YAML_SEQUENCE_START_EVENT:
        case YAML_MAPPING_START_EVENT: {
          if (!stack_.empty() && stack_.back().is_map && !stack_.back().have_key) {
            return Fail(Errorf("yaml: line %d: mapping key is not a scalar",
                               static_cast<std::int64_t>(ev.e.start_mark.line + 1)));
          }
          if (stack_.size() >= static_cast<size_t>(kMaxDepth))
            return Fail(Error::New("yaml: exceeded max depth of 256"));
          // Containers are counted when they open, so their end event calls Store rather than Add,
          // which would count them twice.
          if (++count_ > kMaxValues) return Fail(Error::New("yaml: document too large after expanding aliases"));
          Frame f;
          f.is_map = ev.e.type == YAML_MAPPING_START_EVENT;
          f.value = f.is_map ? Value(Map()) : Value(List());
          f.anchor = f.is_map ? AnchorOf(ev.e.data.mapping_start.anchor) : AnchorOf(ev.e.data.sequence_start.anchor);
          stack_.push_back(std::move(f));
          break;
        }
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT: {
          // The frame must leave the stack before Store runs, because Place puts the value into
          // whatever frame is then on top: the parent.
          Frame f = std::move(stack_.back());
          stack_.pop_back();
          if (Error err = Store(std::move(f.value), f.anchor, ev.e.start_mark.line)) return Fail(err);
          break;
        }
        case YAML_ALIAS_EVENT: {
          std::string name = AnchorOf(ev.e.data.alias.anchor);
          // A container's anchor is recorded only when it closes, so an alias inside it cannot
          // refer to the container itself and no cycle can arise.
          auto it = anchors_.find(name);
          if (it == anchors_.end()) {
            return Fail(Errorf("yaml: line %d: unknown anchor '%s' referenced",
                               static_cast<std::int64_t>(ev.e.start_mark.line + 1), name));
          }
          if (!stack_.empty() && stack_.back().is_map && !stack_.back().have_key) {
            if (!it->second.first.IsString()) {
              return Fail(Errorf("yaml: line %d: mapping key is not a scalar",
                                 static_cast<std::int64_t>(ev.e.start_mark.line + 1)));
            }
            if (Error err = SetKey(it->second.first.AsString(), ev.e.start_mark.line)) return Fail(err);
            break;
          }
          const Extent& x = it->second.second;
          // The depth limit holds through aliases too: nested aliases would
          // otherwise build values deep enough to overflow the stack of
          // every recursive walk over them.
          if (stack_.size() + x.depth > static_cast<size_t>(kMaxDepth))
            return Fail(Error::New("yaml: exceeded max depth of 256"));
          // The whole extent is charged before the copy is made, so an oversized expansion fails
          // without being built.
          count_ += x.values;
          alias_bytes_ += x.bytes;
          if (count_ > kMaxValues || alias_bytes_ > kMaxAliasBytes)
            return Fail(Error::New("yaml: document too large after expanding aliases"));
          // Places a copy, leaving the anchored value available to later aliases. Add is bypassed
          // because the count is already updated.
          if (Error err = Place(Value(it->second.first), ev.e.start_mark.line)) return Fail(err);
          break;
        }
        default:
          break;
      }
    }
  }

 private:
  static std::string AnchorOf(const yaml_char_t* a) { return a ? reinterpret_cast<const char*>(a) : ""; }

  Error Key(const yaml_event_t& e) {
    std::string key(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
    // The key is anchored as text, with the extent Measure would give a string, so an alias to a
    // key 1 yields "1".
    if (e.data.scalar.anchor) anchors_[AnchorOf(e.data.scalar.anchor)] = {Value(key), Extent{1, key.size(), 0}};
    return SetKey(std::move(key), e.start_mark.line);
  }

  Error SetKey(std::string key, size_t line) {
    Frame& f = stack_.back();
    // A repeated key is an error, not an override. The set takes its own copy, so the key can
    // still be moved below.
    if (!f.seen.insert(key).second) {
      return Errorf("yaml: line %d: mapping key %q already defined", static_cast<std::int64_t>(line + 1), key);
    }
    f.key = std::move(key);
    f.have_key = true;
    return {};
  }

  // A finished value: counted, remembered under its anchor, placed.
  Error Add(Value v, const std::string& anchor, size_t line) {
    if (++count_ > kMaxValues) return Error::New("yaml: document too large after expanding aliases");
    return Store(std::move(v), anchor, line);
  }

  Error Store(Value v, const std::string& anchor, size_t line) {
    // Copies and measures the value before the move on the next line empties it. Reusing an anchor
    // name replaces the entry for later aliases only.
    if (!anchor.empty()) anchors_[anchor] = {v, Measure(v)};
    return Place(std::move(v), line);
  }

  Error Place(Value v, size_t /*line*/) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return {};
    }
    Frame& f = stack_.back();
    if (f.is_map) {
      // Completes the pair: the waiting key is used up, and clearing the flag makes the next
      // scalar a key again.
      f.value.AsMap().Append(std::move(f.key), std::move(v));
      f.have_key = false;
      f.key.clear();
    } else {
      f.value.AsList().push_back(std::move(v));
    }
    return {};
  }

  std::vector<Frame> stack_;
  std::unordered_map<std::string, std::pair<Value, Extent>> anchors_;
  Value root_;
  size_t count_ = 0;
  size_t alias_bytes_ = 0;
};

}  // namespace

Result<structure::Value> ReadYAML(std::string_view text) { return Builder().Run(text); }

}  // namespace harlix::structure
