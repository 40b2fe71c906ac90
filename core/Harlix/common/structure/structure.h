// Decodes a dynamic map (value.h) into a typed option record whose fields
// carry tag texts, leniently: keys match without regard to letter case (and
// through an optional key normaliser), and numbers, texts and booleans
// convert into one another by a fixed table.
//
// Declaring a record and decoding it:
//
//   struct WsOption {
//     std::string path;
//     std::map<std::string, std::string> headers;
//   };
//   HARLIX_STRUCTURE(WsOption,
//                    HARLIX_FIELD(path, R"(proxy:"path,omitempty")"),
//                    HARLIX_FIELD(headers, R"(proxy:"headers,omitempty")"))
//   struct TrojanOption {
//     outbound::BasicOption basic;  // shared dial settings, declared likewise
//     std::string name;
//     int port = 0;
//     std::optional<WsOption> ws_opts;
//   };
//   HARLIX_STRUCTURE(TrojanOption,
//                    HARLIX_EMBED(basic, "BasicOption"),
//                    HARLIX_FIELD(name, R"(proxy:"name")"),
//                    HARLIX_FIELD(port, R"(proxy:"port")"),
//                    HARLIX_FIELD(ws_opts, R"(proxy:"ws-opts,omitempty")"))
//
//   structure::Decoder decoder = structure::NewDecoder(
//       {.TagKey = "proxy", .WeakTypes = true, .KeyNormalizer = structure::DashKeyNormalizer});
//   TrojanOption option;  // defaults first: absent keys keep them
//   if (Error err = decoder.Decode(mapping, option)) return Fail(err);
//
// At the top level a field whose tag lacks "omitempty" is required ("key
// '%s' missing" when absent or null) and the name "-" skips a field; inside
// nested records every key is optional and ",squash" inlines a record.
//
// HARLIX_STRUCTURE goes in the record's own namespace, after the record (it
// defines a function found by argument-dependent lookup). Tag texts have the
// form key:"name,options" and may hold several keys (`proxy:"x" group:"x"`).
//
// Field types: bool; signed and unsigned integers of every width (a value
// that does not fit is an error); float and double; std::string;
// std::vector of any field type (std::vector<std::uint8_t> and
// std::vector<std::byte> also take standard base64 text); std::map of field
// types; records declared with HARLIX_STRUCTURE; std::optional of any field
// type (created when the key is present, left absent on null);
// structure::Value (stores the source value unchanged) and structure::Map;
// and types that parse themselves from text: a static
// `Result<T> T::Parse(std::string_view)` (netip::Addr, netip::Prefix ...), a
// member `Error UnmarshalText(std::string_view)` (the tunnel mode ...) or a
// specialisation of structure::TextCodec<T>.
//
// Encode turns a record back into a map (for JSON reports), using a list of
// tag keys in order of preference: Encode(raw, {"json", "yaml"}).
//
// Messages name the value being decoded by its path: the key at the top
// level, "parent.key" for a field of a nested record, "path[3]" for a list
// item and "path[key]" for a map entry; an embedded record's fields are
// named "BasicOption.tfo".
//
// A Decoder holds only read-only settings: any number of threads may use one
// at once, each writing only into its own target record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include "Harlix/common/errors/error.h"
#include "Harlix/common/structure/value.h"

namespace harlix::structure {

// Rewrites a key before the case-insensitive comparison.
using KeyNormalizerFunc = std::string (*)(std::string_view key);

// Replaces every "_" with "-" (the proxy and listener decoders use it).
std::string DashKeyNormalizer(std::string_view key);

struct DecoderOptions {
  std::string TagKey;      // which tag of each field names its key
  bool WeakTypes = false;  // whether values convert between kinds
  KeyNormalizerFunc KeyNormalizer = nullptr;
  // Reads values as a YAML document does, without the rest of weak typing:
  // numbers and booleans fill text fields with their plain text ("7890",
  // "1.5", "true"), and integers fill every integer and floating-point field
  // they fit. Texts still never become numbers.
  bool YAMLScalars = false;
};

// Specialise for a type that parses itself from text but has no static
// Parse: `static Error Parse(std::string_view text, T& out);` and
// `static constexpr const char* kName = "...";` (its name in messages).
template <class T>
struct TextCodec;

// ---- How a field type is described to the decoder (type-erased). ----

struct TypeOps;
struct FieldInfo;

enum class TypeKind {
  kBool,
  kInt,
  kUint,
  kFloat,
  kString,
  kBytes,
  kList,
  kMap,
  kRecord,
  kOptional,
  kDynamic,
  kDynamicMap,
  kText
};

struct TypeOps {
  TypeKind kind;
  int bits = 0;                          // integers and floats: width in bits
  const std::type_info* type = nullptr;  // for the type's name in messages
  const char* name = nullptr;            // a name that overrides `type`
  void (*set_bool)(void*, bool) = nullptr;
  void (*set_int)(void*, std::int64_t) = nullptr;
  void (*set_uint)(void*, std::uint64_t) = nullptr;
  void (*set_float)(void*, double) = nullptr;
  void (*set_bytes)(void*, std::span<const std::uint8_t>) = nullptr;
  // Lists: empty the list / add a default item and return it.
  void (*clear)(void*) = nullptr;
  void* (*append)(void*) = nullptr;
  // Maps: make a default key and value, let `fill` decode them, store the
  // pair when `fill` succeeded; returns `fill`'s error.
  Error (*put)(void* map, Error (*fill)(void* ctx, void* key, void* value), void* ctx) = nullptr;
  const TypeOps* key = nullptr;   // map key type
  const TypeOps* elem = nullptr;  // list item, map value or optional's type
  // Optional values: whether one is present / create one and return it.
  bool (*has)(const void*) = nullptr;
  void* (*ensure)(void*) = nullptr;
  // Records: their fields in declaration order.
  std::span<const FieldInfo> (*fields)() = nullptr;
  // Text types: parse the text into the target.
  Error (*parse)(void*, std::string_view) = nullptr;

  // Readers, for Encode.
  bool (*get_bool)(const void*) = nullptr;
  std::int64_t (*get_int)(const void*) = nullptr;
  std::uint64_t (*get_uint)(const void*) = nullptr;
  double (*get_float)(const void*) = nullptr;
  std::vector<std::uint8_t> (*get_bytes)(const void*) = nullptr;
  size_t (*size)(const void*) = nullptr;             // lists
  const void* (*at)(const void*, size_t) = nullptr;  // lists
  // Maps: calls f(ctx, key, value) for every entry.
  void (*each)(const void*, void (*f)(void* ctx, const void* key, const void* value), void* ctx) = nullptr;
  const void* (*value)(const void*) = nullptr;   // optionals: the held value
  std::string (*format)(const void*) = nullptr;  // text types: their text
};

struct FieldInfo {
  const char* name;  // the field's own name (path names, default key)
  const char* tag;   // tag text, e.g. proxy:"skip-cert-verify,omitempty"
  const TypeOps* ops;
  void* (*get)(void* record);
  bool embedded = false;  // an embedded base record
};

template <class T>
struct OpsFor {
  static_assert(!sizeof(T*),
                "this field type cannot be decoded: declare records with HARLIX_STRUCTURE (in the record's "
                "namespace, before any record that holds it) and text types with Parse, UnmarshalText or "
                "structure::TextCodec");
};

template <class T>
inline constexpr const TypeOps* kOps = &OpsFor<T>::kValue;

template <class T>
concept Record = requires(const T* p) {
  { StructureFields(p) } -> std::same_as<std::span<const FieldInfo>>;
};

template <class T>
concept SelfParsing = requires(std::string_view s) {
  { T::Parse(s) } -> std::same_as<Result<T>>;
};

template <class T>
concept CodecParsing = requires(std::string_view s, T& t) {
  { TextCodec<T>::Parse(s, t) } -> std::same_as<Error>;
};

template <class T>
concept MemberParsing = requires(std::string_view s, T& t) {
  { t.UnmarshalText(s) } -> std::same_as<Error>;
};

namespace detail {
template <class T>
constexpr TypeOps IntOps() {
  TypeOps o{std::is_signed_v<T> ? TypeKind::kInt : TypeKind::kUint};
  o.bits = sizeof(T) * 8;
  constexpr int w = sizeof(T) == 1 ? 0 : sizeof(T) == 2 ? 1 : sizeof(T) == 4 ? 2 : 3;
  constexpr const char* kSigned[] = {"int8", "int16", "int32", "int64"};
  constexpr const char* kUnsigned[] = {"uint8", "uint16", "uint32", "uint64"};
  o.name = std::is_signed_v<T> ? kSigned[w] : kUnsigned[w];
  if constexpr (std::is_signed_v<T>) {
    o.set_int = [](void* p, std::int64_t v) { *static_cast<T*>(p) = static_cast<T>(v); };
    o.get_int = [](const void* p) { return static_cast<std::int64_t>(*static_cast<const T*>(p)); };
  } else {
    o.set_uint = [](void* p, std::uint64_t v) { *static_cast<T*>(p) = static_cast<T>(v); };
    o.get_uint = [](const void* p) { return static_cast<std::uint64_t>(*static_cast<const T*>(p)); };
  }
  return o;
}
}  // namespace detail

template <>
struct OpsFor<bool> {
  static constexpr TypeOps kValue = [] {
    TypeOps o{TypeKind::kBool};
    o.name = "bool";
    o.set_bool = [](void* p, bool v) { *static_cast<bool*>(p) = v; };
    o.get_bool = [](const void* p) { return *static_cast<const bool*>(p); };
    return o;
  }();
};

template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) struct OpsFor<T> {
  static constexpr TypeOps kValue = detail::IntOps<T>();
};

template <class T>
requires std::is_floating_point_v<T>
struct OpsFor<T> {
  static constexpr TypeOps kValue = [] {
    TypeOps o{TypeKind::kFloat};
    o.bits = sizeof(T) * 8;
    o.name = sizeof(T) == 4 ? "float32" : "float64";
    o.set_float = [](void* p, double v) { *static_cast<T*>(p) = static_cast<T>(v); };
    o.get_float = [](const void* p) { return static_cast<double>(*static_cast<const T*>(p)); };
    return o;
  }();
};

template <>
struct OpsFor<std::string> {
  static constexpr TypeOps kValue = [] {
    TypeOps o{TypeKind::kString};
    o.name = "string";
    return o;
  }();
};

template <>
struct OpsFor<Value> {
  static constexpr TypeOps kValue = [] {
    TypeOps o{TypeKind::kDynamic};
    o.name = "dynamic value";
    return o;
  }();
};

template <>
struct OpsFor<Map> {
  static constexpr TypeOps kValue = [] {
    TypeOps o{TypeKind::kDynamicMap};
    o.name = "map";
    return o;
  }();
};

template <class B>
requires(std::is_same_v<B, std::uint8_t> || std::is_same_v<B, std::byte>) struct OpsFor<std::vector<B>> {
  static constexpr TypeOps kValue = [] {
    TypeOps o{TypeKind::kBytes};
    o.name = "bytes";
    o.elem = kOps<B>;
    o.set_bytes = [](void* p, std::span<const std::uint8_t> b) {
      auto& v = *static_cast<std::vector<B>*>(p);
      v.resize(b.size());
      for (size_t i = 0; i < b.size(); ++i) v[i] = static_cast<B>(b[i]);
    };
    o.get_bytes = [](const void* p) {
      const auto& v = *static_cast<const std::vector<B>*>(p);
      std::vector<std::uint8_t> out(v.size());
      for (size_t i = 0; i < v.size(); ++i) out[i] = static_cast<std::uint8_t>(v[i]);
      return out;
    };
    o.clear = [](void* p) { static_cast<std::vector<B>*>(p)->clear(); };
    o.append = [](void* p) -> void* { return &static_cast<std::vector<B>*>(p)->emplace_back(); };
    return o;
  }();
};

template <>
struct OpsFor<std::byte> {
  static constexpr TypeOps kValue = [] {
    TypeOps o{TypeKind::kUint};
    o.bits = 8;
    o.name = "uint8";
    o.set_uint = [](void* p, std::uint64_t v) { *static_cast<std::byte*>(p) = static_cast<std::byte>(v); };
    o.get_uint = [](const void* p) { return static_cast<std::uint64_t>(*static_cast<const std::byte*>(p)); };
    return o;
  }();
};

template <class T>
requires(!std::is_same_v<T, std::uint8_t> && !std::is_same_v<T, std::byte>) struct OpsFor<std::vector<T>> {
  static constexpr TypeOps kValue = [] {
    TypeOps o{TypeKind::kList};
    o.type = &typeid(std::vector<T>);
    o.elem = kOps<T>;
    o.clear = [](void* p) { static_cast<std::vector<T>*>(p)->clear(); };
    o.append = [](void* p) -> void* { return &static_cast<std::vector<T>*>(p)->emplace_back(); };
    o.size = [](const void* p) { return static_cast<const std::vector<T>*>(p)->size(); };
    o.at = [](const void* p, size_t i) -> const void* { return &(*static_cast<const std::vector<T>*>(p))[i]; };
    return o;
  }();
};

template <class M>
constexpr TypeOps MapOps() {
  using K = typename M::key_type;
  using V = typename M::mapped_type;
  TypeOps o{TypeKind::kMap};
  o.type = &typeid(M);
  o.key = kOps<K>;
  o.elem = kOps<V>;
  o.put = [](void* p, Error (*fill)(void*, void*, void*), void* ctx) -> Error {
    K k{};
    V v{};
    Error err = fill(ctx, &k, &v);
    if (!err) (*static_cast<M*>(p))[std::move(k)] = std::move(v);
    return err;
  };
  o.each = [](const void* p, void (*f)(void*, const void*, const void*), void* ctx) {
    for (const auto& [k, v] : *static_cast<const M*>(p)) f(ctx, &k, &v);
  };
  return o;
}

template <class K, class V, class C, class A>
struct OpsFor<std::map<K, V, C, A>> {
  static constexpr TypeOps kValue = MapOps<std::map<K, V, C, A>>();
};
template <class K, class V, class H, class E, class A>
struct OpsFor<std::unordered_map<K, V, H, E, A>> {
  static constexpr TypeOps kValue = MapOps<std::unordered_map<K, V, H, E, A>>();
};

template <class T>
struct OpsFor<std::optional<T>> {
  static constexpr TypeOps kValue = [] {
    TypeOps o{TypeKind::kOptional};
    o.elem = kOps<T>;
    o.has = [](const void* p) { return static_cast<const std::optional<T>*>(p)->has_value(); };
    o.ensure = [](void* p) -> void* {
      auto& opt = *static_cast<std::optional<T>*>(p);
      if (!opt) opt.emplace();
      return &*opt;
    };
    o.value = [](const void* p) -> const void* {
      const auto& opt = *static_cast<const std::optional<T>*>(p);
      return opt ? &*opt : nullptr;
    };
    return o;
  }();
};

template <Record T>
struct OpsFor<T> {
  static constexpr TypeOps kValue = [] {
    TypeOps o{TypeKind::kRecord};
    o.type = &typeid(T);
    o.fields = [] { return StructureFields(static_cast<const T*>(nullptr)); };
    return o;
  }();
};

template <class T>
concept Formatting = requires(const T& t) {
  { t.String() } -> std::convertible_to<std::string>;
};

// A named concept rather than a requires-expression written inside the
// initialiser below: clang 16 crashes substituting a requires-expression in
// a lambda of a class template's static member initialiser.
template <class T>
concept CodecFormatting = requires(const T& t) {
  { TextCodec<T>::Format(t) } -> std::convertible_to<std::string>;
};

template <class T>
requires(!Record<T> && (SelfParsing<T> || CodecParsing<T> || MemberParsing<T>)) struct OpsFor<T> {
  static constexpr TypeOps kValue = [] {
    TypeOps o{TypeKind::kText};
    o.type = &typeid(T);
    if constexpr (CodecFormatting<T>) {
      o.format = [](const void* p) -> std::string { return TextCodec<T>::Format(*static_cast<const T*>(p)); };
    } else if constexpr (Formatting<T>) {
      o.format = [](const void* p) -> std::string { return static_cast<const T*>(p)->String(); };
    }
    if constexpr (CodecParsing<T>) {
      o.name = TextCodec<T>::kName;
      o.parse = [](void* p, std::string_view s) { return TextCodec<T>::Parse(s, *static_cast<T*>(p)); };
    } else if constexpr (MemberParsing<T>) {
      o.parse = [](void* p, std::string_view s) { return static_cast<T*>(p)->UnmarshalText(s); };
    } else {
      o.parse = [](void* p, std::string_view s) -> Error {
        auto r = T::Parse(s);
        if (!r) return r.error();
        *static_cast<T*>(p) = std::move(*r);
        return {};
      };
    }
    return o;
  }();
};

template <auto Member>
struct MemberAccess;
template <class C, class T, T C::*Member>
struct MemberAccess<Member> {
  using Type = T;
  static void* Get(void* record) { return &(static_cast<C*>(record)->*Member); }
};

template <auto Member>
constexpr FieldInfo MakeField(const char* name, const char* tag, bool embedded = false) {
  using A = MemberAccess<Member>;
  return FieldInfo{name, tag, kOps<typename A::Type>, &A::Get, embedded};
}

class Decoder {
 public:
  explicit Decoder(DecoderOptions options) : options_(std::move(options)) {}
  const DecoderOptions& Options() const { return options_; }

  // Overwrites the fields of `out` that `src` supplies; absent keys keep the
  // caller's values. Stops at the first failing top-level field (fields
  // decoded before it keep their new values).
  template <Record T>
  Error Decode(const Map& src, T& out) const {
    return DecodeRecord(src, &out, StructureFields(static_cast<const T*>(nullptr)));
  }

  // Decodes one value into `out` under the path name `name`, by the same
  // rules as a field of a record.
  template <class T>
  Error DecodeValue(std::string_view name, const Value& value, T& out) const {
    return DecodeAny(name, value, kOps<T>, &out);
  }

  Error DecodeRecord(const Map& src, void* record, std::span<const FieldInfo> fields) const;
  Error DecodeAny(std::string_view name, const Value& value, const TypeOps* ops, void* target) const;

 private:
  DecoderOptions options_;
};

inline Decoder NewDecoder(DecoderOptions options) { return Decoder(std::move(options)); }

// A record as a map keyed by the tag names of the first of `tag_keys` that
// the field has a tag for (else the field's own name), in declaration order;
// "-" leaves a field out, "omitempty" leaves it out when zero or empty, an
// embedded record's fields come in its place. Text types write their
// String() (or TextCodec<T>::Format), byte lists their base64 text.
Map EncodeRecord(const void* record, std::span<const FieldInfo> fields,
                 std::initializer_list<std::string_view> tag_keys);
template <Record T>
Map Encode(const T& record, std::initializer_list<std::string_view> tag_keys) {
  return EncodeRecord(&record, StructureFields(static_cast<const T*>(nullptr)), tag_keys);
}

// The value of `key` in a tag text such as `proxy:"name,omitempty" group:"x"`,
// or nothing when the tag has no such key.
std::optional<std::string_view> LookupTag(std::string_view tag, std::string_view key);

}  // namespace harlix::structure

// Declares the fields of record `Type` (in its namespace, after the record).
#define HARLIX_STRUCTURE(Type, ...)                                                                      \
  [[maybe_unused]] inline std::span<const ::harlix::structure::FieldInfo> StructureFields(const Type*) { \
    using HarlixStructureSelf [[maybe_unused]] = Type;                                                   \
    static constexpr ::harlix::structure::FieldInfo kFields[] = {__VA_ARGS__};                           \
    return kFields;                                                                                      \
  }
// A field with its tag text.
#define HARLIX_FIELD(member, tag) ::harlix::structure::MakeField<&HarlixStructureSelf::member>(#member, tag)
// An embedded base record, filled from the same map; `name` names it in messages.
#define HARLIX_EMBED(member, name) ::harlix::structure::MakeField<&HarlixStructureSelf::member>(name, "", true)
