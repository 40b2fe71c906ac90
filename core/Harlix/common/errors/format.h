// printf-style formatting with the verbs the engine's messages use:
// %s %d %v %q %w %T %t %x %X %o %b %c %f %e %g %p %%, with flags, width and
// precision. Arguments are type-erased so the formatter is compiled once.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "Harlix/common/errors/error.h"

namespace harlix {

// Compact unit text of a duration: "1.5s", "250ms", "2m3.5s", "1h0m0s", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

// Double-quoted text with C-like escapes (what %q prints for a text).
std::string Quote(std::string_view s);

template <class T>
concept HasStringMethod = requires(const T& t) {
  { t.String() } -> std::convertible_to<std::string>;
};

// One formatting argument.
class FmtArg {
 public:
  enum class Type { kNil, kBool, kInt, kUint, kDouble, kString, kError, kDuration, kPointer, kCustom };

  FmtArg(bool v) : type_(Type::kBool), type_name_("bool") { u_ = v; }
  FmtArg(char v) : type_(Type::kInt), type_name_("int32") { i_ = v; }
  FmtArg(const char* v) : type_(v ? Type::kString : Type::kNil), type_name_("string"), s_(v ? v : "") {}
  FmtArg(std::string_view v) : type_(Type::kString), type_name_("string"), s_(v) {}
  FmtArg(const std::string& v) : type_(Type::kString), type_name_("string"), s_(v) {}
  FmtArg(const Error& e) : type_(e ? Type::kError : Type::kNil), type_name_("*errors.errorString"), err_(&e) {}
  FmtArg(std::nullptr_t) : type_(Type::kNil), type_name_("<nil>") {}

  template <std::signed_integral T>
  requires(!std::same_as<T, char> && !std::same_as<T, bool>) FmtArg(T v)
      : type_(Type::kInt), type_name_(SignedName<T>()) {
    i_ = v;
  }
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) FmtArg(T v) : type_(Type::kUint), type_name_(UnsignedName<T>()) { u_ = v; }
  template <std::floating_point T>
  FmtArg(T v) : type_(Type::kDouble), type_name_(sizeof(T) == 4 ? "float32" : "float64") {
    d_ = v;
  }
  template <class R, class P>
  FmtArg(std::chrono::duration<R, P> d) : type_(Type::kDuration), type_name_("time.Duration") {
    i_ = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  }
  template <class T>
  FmtArg(const T* p) : type_(p ? Type::kPointer : Type::kNil), type_name_("pointer") {
    u_ = reinterpret_cast<std::uintptr_t>(p);
  }
  // Any type with a String() method prints that text for %v and %s.
  template <HasStringMethod T>
  requires(!std::convertible_to<T, std::string_view>) FmtArg(const T& v)
      : type_(Type::kCustom), type_name_(typeid(T).name()), custom_(v.String()) {}
  // A list prints as "[a b c]".
  template <class T>
  FmtArg(const std::vector<T>& v) : type_(Type::kCustom), type_name_("[]") {
    std::string out = "[";
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out += ' ';
      out += FmtArg(v[i]).DefaultText();
    }
    out += ']';
    custom_ = std::move(out);
  }
  template <class T>
  FmtArg(const std::optional<T>& v) : FmtArg(v ? FmtArg(*v) : FmtArg(nullptr)) {}

  Type type() const { return type_; }
  const char* type_name() const { return type_name_; }
  std::string DefaultText() const;  // the %v form
  const Error* error() const { return err_; }

 private:
  friend class Formatter;
  template <class T>
  static constexpr const char* SignedName() {
    if constexpr (sizeof(T) == 1) return "int8";
    if constexpr (sizeof(T) == 2) return "int16";
    if constexpr (sizeof(T) == 4) return "int";
    return "int64";
  }
  template <class T>
  static constexpr const char* UnsignedName() {
    if constexpr (sizeof(T) == 1) return "uint8";
    if constexpr (sizeof(T) == 2) return "uint16";
    if constexpr (sizeof(T) == 4) return "uint32";
    return "uint64";
  }

  Type type_;
  const char* type_name_;
  std::int64_t i_ = 0;
  std::uint64_t u_ = 0;
  double d_ = 0;
  std::string_view s_;
  const Error* err_ = nullptr;
  std::string custom_;
};

std::string VSprintf(std::string_view format, std::initializer_list<FmtArg> args);
// Every %w argument of `args`, in order (the causes Errorf wraps).
std::vector<Error> WrappedErrors(std::string_view format, std::initializer_list<FmtArg> args);

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  return VSprintf(format, {FmtArg(args)...});
}

Error VErrorf(ErrorKind kind, std::string_view format, std::initializer_list<FmtArg> args);

// A new error whose text is the formatted message; a %w argument becomes its
// cause (several %w arguments are all kept as causes).
template <class... A>
Error Errorf(std::string_view format, const A&... args) {
  return VErrorf(ErrorKind::kOther, format, {FmtArg(args)...});
}
template <class... A>
Error ErrorfKind(ErrorKind kind, std::string_view format, const A&... args) {
  return VErrorf(kind, format, {FmtArg(args)...});
}

}  // namespace harlix
