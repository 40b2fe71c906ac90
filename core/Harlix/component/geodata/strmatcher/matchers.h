// Single-pattern string matchers of the geo lists: the four pattern kinds and
// the stand-alone keyword and regular-expression matchers that the domain
// matcher groups keep beside their tables.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "Harlix/common/errors/error.h"

namespace harlix::component::geodata::strmatcher {

// The kinds of pattern (numbers as stored by the groups).
enum class Type : std::uint8_t {
  kFull = 0,     // exactly the name
  kKeyword = 1,  // contained in the name
  kDomain = 2,   // the name or a name below it
  kRegexp = 3,   // a regular expression found anywhere in the name
};

class Matcher {
 public:
  virtual ~Matcher() = default;
  // Safe for concurrent callers.
  virtual bool Match(std::string_view name) const = 0;
  // "keyword:<pattern>" or "regexp:<expression>".
  virtual std::string String() const = 0;
};

using MatcherPtr = std::shared_ptr<const Matcher>;

// A keyword matcher (bytes compared exactly) or a compiled regular
// expression (case-sensitive); a regular expression that does not compile
// gives the compiler's error. Exact and domain patterns live only in groups.
Result<MatcherPtr> New(Type type, std::string_view pattern);

}  // namespace harlix::component::geodata::strmatcher
