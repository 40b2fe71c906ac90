/*
 * Formats messages from a printf-like text and type-erased arguments, and builds errors from the
 * result. A single parser splits the format into literal text and directives and reports them to
 * callbacks: one caller renders the output, another only collects the errors given to %w. Both
 * therefore agree on which argument belongs to which verb. Mistakes in a format do not fail but
 * leave a visible marker such as "%!d(MISSING)" in the text. Arguments may refer to the caller's
 * strings and errors, which must outlive the call.
 */
#include "Harlix/common/errors/format.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>

namespace harlix {

namespace {

// The parsed flags and numbers of one directive. A negative width means no padding, and a negative
// precision lets the verb choose its default.
struct Directive {
  bool minus = false, plus = false, sharp = false, space = false, zero = false;
  int width = -1;
  int precision = -1;
};

// Width is counted in bytes, so text outside ASCII gets less padding than its visible length
// suggests. Left alignment takes precedence over zero fill.
std::string Pad(std::string s, const Directive& sp, bool numeric) {
  if (sp.width < 0 || static_cast<int>(s.size()) >= sp.width) return s;
  size_t n = static_cast<size_t>(sp.width) - s.size();
  if (sp.minus) return s + std::string(n, ' ');
  if (sp.zero && numeric) {
    // Zeros go behind a leading sign: "-42" in width 6 becomes "-00042".
    size_t at = (!s.empty() && (s[0] == '-' || s[0] == '+' || s[0] == ' ')) ? 1 : 0;
    return s.insert(at, std::string(n, '0'));
  }
  return std::string(n, ' ') + s;
}

// Reads `v` when `is_signed` is set and `uv` otherwise; the other value is ignored.
std::string FormatInt(std::int64_t v, bool is_signed, std::uint64_t uv, char verb, const Directive& sp) {
  bool neg = is_signed && v < 0;
  // Negates in unsigned arithmetic because the smallest int64 has no positive counterpart and
  // negating it as signed would overflow.
  std::uint64_t mag = is_signed ? (neg ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v)) : uv;
  std::string digits;
  switch (verb) {
    case 'x':
      digits = fmt::format("{:x}", mag);
      break;
    case 'X':
      digits = fmt::format("{:X}", mag);
      break;
    case 'o':
      digits = fmt::format("{:o}", mag);
      break;
    case 'b':
      digits = fmt::format("{:b}", mag);
      break;
    default:
      digits = fmt::format("{}", mag);
      break;
  }
  // Precision is a minimum digit count, so 7 with precision 3 gives "007". It is applied before
  // the base prefix and sign, which therefore do not count towards it.
  if (sp.precision >= 0 && static_cast<int>(digits.size()) < sp.precision) {
    digits.insert(0, std::string(sp.precision - digits.size(), '0'));
  }
  if (sp.sharp) {
    if (verb == 'x') digits.insert(0, "0x");
    if (verb == 'X') digits.insert(0, "0X");
    if (verb == 'o') digits.insert(0, "0");
  }
  // The sign is inserted last so that it stands before any base prefix: -255 with %#x gives
  // "-0xff".
  if (neg)
    digits.insert(0, "-");
  else if (sp.plus)
    digits.insert(0, "+");
  else if (sp.space)
    digits.insert(0, " ");
  return digits;
}

std::string FormatFloat(double d, char verb, const Directive& sp) {
  std::string out;
  int prec = sp.precision;
  switch (verb) {
    case 'e':
      out = fmt::format("{:.{}e}", d, prec < 0 ? 6 : prec);
      break;
    case 'f':
    case 'F':
      out = fmt::format("{:.{}f}", d, prec < 0 ? 6 : prec);
      break;
    default:
      if (prec < 0) {
        // The shortest text that reads back the same value (the %v form).
        out = fmt::format("{}", d);
        // Writes the exponent again with an explicit sign and at least two digits, so a value of
        // ten to the minus seventh ends in "e-07".
        if (out.find('e') != std::string::npos) {
          auto e = out.find('e');
          std::string mant = out.substr(0, e), exp = out.substr(e + 1);
          int ev = std::atoi(exp.c_str());
          out = mant + fmt::format("e{}{:02d}", ev < 0 ? '-' : '+', std::abs(ev));
        }
      } else {
        out = fmt::format("{:.{}g}", d, prec);
      }
  }
  if (sp.plus && d >= 0) out.insert(0, "+");
  return out;
}

std::string HexBytes(std::string_view s, bool upper, bool spaced) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (spaced && i) out += ' ';
    // The cast keeps bytes from 0x80 up from being formatted as negative numbers where char is
    // signed.
    out += fmt::format(fmt::runtime(upper ? "{:02X}" : "{:02x}"), static_cast<unsigned char>(s[i]));
  }
  return out;
}

// The marker for a verb that does not suit its argument: %d with the text abc gives
// "%!d(string=abc)".
std::string BadVerb(char verb, const FmtArg& a) {
  return fmt::format("%!{}({}={})", verb, a.type_name(), a.DefaultText());
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds dur) {
  std::int64_t d = dur.count();
  if (d == 0) return "0s";
  bool neg = d < 0;
  // Unsigned negation again, so that the most negative count also has a magnitude. The sign is put
  // back at the end.
  std::uint64_t u = neg ? 0 - static_cast<std::uint64_t>(d) : static_cast<std::uint64_t>(d);
  auto frac = [](std::uint64_t v, int digits) {
    // v as an integer with `digits` decimal places, trailing zeros trimmed.
    std::string s = std::to_string(v);
    // Pads until one digit is left for the integer part: 500000000 with 9 places becomes
    // "0500000000" and then "0.5".
    if (static_cast<int>(s.size()) <= digits) s.insert(0, digits - s.size() + 1, '0');
    std::string ip = s.substr(0, s.size() - digits), fp = s.substr(s.size() - digits);
    while (!fp.empty() && fp.back() == '0') fp.pop_back();
    return fp.empty() ? ip : ip + "." + fp;
  };
  std::string out;
  if (u < 1000ULL) {
    out = std::to_string(u) + "ns";
  } else if (u < 1000000ULL) {
    // The escapes are the UTF-8 bytes of the micro sign. 1500 ns has the number part "1.5".
    out = frac(u, 3) + "\xC2\xB5s";
  } else if (u < 1000000000ULL) {
    out = frac(u, 6) + "ms";
  } else {
    // Splits off the seconds with their fraction, then counts whole minutes. 3723500000000 ns
    // leaves 3.5 s and 62 minutes, which gives "1h2m3.5s".
    std::uint64_t secs_ns = u % 60000000000ULL;
    std::uint64_t mins = u / 60000000000ULL;
    std::string s = frac(secs_ns, 9) + "s";
    if (mins == 0) {
      out = s;
    } else if (mins < 60) {
      out = std::to_string(mins) + "m" + s;
    } else {
      out = std::to_string(mins / 60) + "h" + std::to_string(mins % 60) + "m" + s;
    }
  }
  return neg ? "-" + out : out;
}

// Works byte by byte: named escapes first, then \x escapes for the remaining control bytes, while
// printable ASCII and well-formed multi-byte sequences pass unchanged.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else if (c < 0x80) {
          out += static_cast<char>(c);
        } else {
          // Keep valid UTF-8 sequences; escape stray bytes.
          int len = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
          // The lead byte sets the length; the whole sequence must fit in the text and each
          // following byte must have the form 10xxxxxx.
          bool ok = len > 0 && i + len <= s.size();
          for (int k = 1; ok && k < len; ++k) {
            ok = (static_cast<unsigned char>(s[i + k]) >> 6) == 0x2;
          }
          if (ok) {
            out.append(s.substr(i, len));
            // The loop's own increment accounts for the last byte of the sequence.
            i += len - 1;
          } else {
            // Escapes this one byte only and examines the next one afresh: the bytes C3 41 give
            // \xc3 followed by A.
            out += fmt::format("\\x{:02x}", c);
          }
        }
    }
  }
  out += '"';
  return out;
}

// Ignores flags, width and precision; callers that need them go through Formatter. `type_` decides
// which field holds the value: booleans and addresses are in `u_`, durations are nanoseconds in
// `i_`.
std::string FmtArg::DefaultText() const {
  switch (type_) {
    case Type::kNil:
      return "<nil>";
    case Type::kBool:
      return u_ ? "true" : "false";
    case Type::kInt:
      return std::to_string(i_);
    case Type::kUint:
      return std::to_string(u_);
    case Type::kDouble:
      return FormatFloat(d_, 'g', Directive{});
    case Type::kString:
      return std::string(s_);
    case Type::kError:
      return err_->Text();
    case Type::kDuration:
      return FormatDuration(std::chrono::nanoseconds(i_));
    case Type::kPointer:
      return fmt::format("0x{:x}", u_);
    case Type::kCustom:
      return custom_;
  }
  return {};
}

// Parsing and rendering are separate static steps: Walk finds the directives and Verb turns one
// argument into text. It is a friend of FmtArg and reads its fields directly.
class Formatter {
 public:
  static std::string Verb(char verb, const Directive& sp, const FmtArg& a) {
    using T = FmtArg::Type;
    switch (verb) {
      case 'v':
        // Strings and numbers are handled here because DefaultText would drop the directive's
        // flags and precision.
        if (a.type_ == T::kString) return Pad(std::string(a.s_), sp, false);
        if (a.type_ == T::kInt || a.type_ == T::kUint)
          return Pad(FormatInt(a.i_, a.type_ == T::kInt, a.u_, 'd', sp), sp, true);
        if (a.type_ == T::kDouble) return Pad(FormatFloat(a.d_, 'g', sp), sp, true);
        return Pad(a.DefaultText(), sp, false);
      case 's':
      case 'w':
        if (a.type_ == T::kString || a.type_ == T::kError || a.type_ == T::kCustom || a.type_ == T::kNil ||
            a.type_ == T::kDuration) {
          // A nil argument is marked as a mistake under %s but prints plainly as "<nil>" under %w.
          std::string s = a.type_ == T::kNil && verb == 's' ? "%!s(<nil>)" : a.DefaultText();
          // Precision is a maximum length for text, counted in bytes.
          if (sp.precision >= 0 && static_cast<int>(s.size()) > sp.precision) s.resize(sp.precision);
          return Pad(std::move(s), sp, false);
        }
        return BadVerb(verb, a);
      case 'd':
        if (a.type_ == T::kInt || a.type_ == T::kUint || a.type_ == T::kDuration) {
          // A duration prints as its raw nanosecond count here: 2 ms gives 2000000.
          return Pad(FormatInt(a.i_, a.type_ != T::kUint, a.u_, 'd', sp), sp, true);
        }
        return BadVerb(verb, a);
      case 'x':
      case 'X':
      case 'o':
      case 'b':
        if (a.type_ == T::kInt || a.type_ == T::kUint || a.type_ == T::kDuration) {
          return Pad(FormatInt(a.i_, a.type_ != T::kUint, a.u_, verb, sp), sp, true);
        }
        // Text is dumped byte by byte: "hi" gives "6869", or "68 69" with the space flag.
        if ((verb == 'x' || verb == 'X') && (a.type_ == T::kString || a.type_ == T::kError || a.type_ == T::kCustom)) {
          std::string s = a.type_ == T::kString ? std::string(a.s_) : a.DefaultText();
          return Pad(HexBytes(s, verb == 'X', sp.space), sp, false);
        }
        return BadVerb(verb, a);
      case 'c':
        if (a.type_ == T::kInt || a.type_ == T::kUint) {
          // Encodes the code point as UTF-8, with the length chosen by its size: 0x20AC takes
          // three bytes, E2 82 AC.
          std::uint32_t cp = static_cast<std::uint32_t>(a.type_ == T::kInt ? a.i_ : a.u_);
          std::string out;
          if (cp < 0x80)
            out += static_cast<char>(cp);
          else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
          } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
          } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
          }
          return Pad(out, sp, false);
        }
        return BadVerb(verb, a);
      case 'q':
        if (a.type_ == T::kString || a.type_ == T::kError || a.type_ == T::kCustom) {
          return Pad(Quote(a.type_ == T::kString ? std::string(a.s_) : a.DefaultText()), sp, false);
        }
        if (a.type_ == T::kInt || a.type_ == T::kUint) {
          // Renders the character with %c, lets Quote escape it and swaps the double quotes for
          // single ones, so 65 gives 'A'.
          std::string q = Quote(Verb('c', Directive{}, a));
          return Pad("'" + q.substr(1, q.size() - 2) + "'", sp, false);
        }
        return BadVerb(verb, a);
      case 't':
        if (a.type_ == T::kBool) return Pad(a.u_ ? "true" : "false", sp, false);
        return BadVerb(verb, a);
      case 'f':
      case 'F':
      case 'e':
      case 'g':
        if (a.type_ == T::kDouble) return Pad(FormatFloat(a.d_, verb, sp), sp, true);
        if (a.type_ == T::kInt || a.type_ == T::kUint) return BadVerb(verb, a);
        return BadVerb(verb, a);
      case 'p':
        if (a.type_ == T::kPointer || a.type_ == T::kNil) return Pad(fmt::format("0x{:x}", a.u_), sp, false);
        return BadVerb(verb, a);
      case 'T':
        return Pad(a.type_name_, sp, false);
      default:
        return fmt::format("%!{}({}={})", verb, a.type_name(), a.DefaultText());
    }
  }

  // Walks the format; calls `on_arg(verb, index)` for every consumed argument.
  template <class OnArg, class OnText>
  static void Walk(std::string_view f, size_t nargs, OnArg on_arg, OnText on_text) {
    // Advances only when a directive takes an argument; "%%" and missing arguments leave it
    // unchanged.
    size_t argi = 0;
    for (size_t i = 0; i < f.size();) {
      size_t pct = f.find('%', i);
      if (pct == std::string_view::npos) {
        on_text(f.substr(i));
        break;
      }
      if (pct > i) on_text(f.substr(i, pct - i));
      i = pct + 1;
      if (i >= f.size()) {
        on_text("%!(NOVERB)");
        break;
      }
      Directive sp;
      // Flags may come in any order. A leading 0 is taken here, so "%08x" sets the zero flag and
      // leaves 8 as the width.
      for (; i < f.size(); ++i) {
        char c = f[i];
        if (c == '-')
          sp.minus = true;
        else if (c == '+')
          sp.plus = true;
        else if (c == '#')
          sp.sharp = true;
        else if (c == ' ')
          sp.space = true;
        else if (c == '0')
          sp.zero = true;
        else
          break;
      }
      auto number = [&](int& out) {
        if (i < f.size() && f[i] == '*') {
          ++i;
          out = -2;  // from an argument; not used by the engine's texts
          return;
        }
        int v = -1;
        while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
          // The first digit replaces the -1 that means "no number"; later digits shift it, so "12"
          // goes from 1 to 12.
          v = (v < 0 ? 0 : v * 10) + (f[i] - '0');
          ++i;
        }
        out = v;
      };
      number(sp.width);
      if (i < f.size() && f[i] == '.') {
        ++i;
        number(sp.precision);
        // A dot without digits means precision 0, which differs from no dot at all: "%.f" prints
        // no decimals, "%f" prints six.
        if (sp.precision < 0) sp.precision = 0;
      }
      if (i >= f.size()) {
        on_text("%!(NOVERB)");
        break;
      }
      char verb = f[i++];
      if (verb == '%') {
        on_text("%");
        continue;
      }
      // The remaining format is still processed: "%d %d" with only 5 gives "5 %!d(MISSING)".
      if (argi >= nargs) {
        on_text(fmt::format("%!{}(MISSING)", verb));
        continue;
      }
      on_arg(verb, sp, argi++);
    }
    // Called once with the first unused index; the callback has to go through the rest itself.
    if (argi < nargs) on_arg('\0', Directive{}, argi);  // marks extra arguments
  }
};

std::string VSprintf(std::string_view format, std::initializer_list<FmtArg> args) {
  std::string out;
  out.reserve(format.size() + 16);
  const FmtArg* a = args.begin();
  size_t n = args.size();
  Formatter::Walk(
      format, n,
      [&](char verb, const Directive& sp, size_t idx) {
        // Lists the leftover arguments at the end of the text: "x" with 1 and "a" gives "x%!(EXTRA
        // int=1, string=a)".
        if (verb == '\0') {
          out += "%!(EXTRA ";
          for (size_t k = idx; k < n; ++k) {
            if (k > idx) out += ", ";
            out += fmt::format("{}={}", a[k].type_name(), a[k].DefaultText());
          }
          out += ")";
          return;
        }
        out += Formatter::Verb(verb, sp, a[idx]);
      },
      [&](std::string_view text) { out.append(text); });
  return out;
}

std::vector<Error> WrappedErrors(std::string_view format, std::initializer_list<FmtArg> args) {
  std::vector<Error> out;
  const FmtArg* a = args.begin();
  Formatter::Walk(
      format, args.size(),
      [&](char verb, const Directive&, size_t idx) {
        // A nil Error has type kNil, so it adds no cause although %w still prints it. The verb
        // test also filters out the call for extra arguments.
        if (verb == 'w' && a[idx].type() == FmtArg::Type::kError) out.push_back(*a[idx].error());
      },
      [](std::string_view) {});
  return out;
}

// With one %w error, Cause() returns that error itself. With several, it returns a joined error
// whose parts they are, and Is still reaches each of them. Without one, the result has no cause.
Error VErrorf(ErrorKind kind, std::string_view format, std::initializer_list<FmtArg> args) {
  std::string text = VSprintf(format, args);
  std::vector<Error> causes = WrappedErrors(format, args);
  if (causes.empty()) return Error::New(std::move(text), kind);
  if (causes.size() == 1) return Error::Wrap(std::move(text), causes[0], kind);
  Error joined = Error::Join(std::move(causes));
  return Error::Wrap(std::move(text), joined, kind);
}

}  // namespace harlix
