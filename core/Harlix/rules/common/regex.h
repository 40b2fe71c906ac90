// Regular expressions of the rule kinds: backtracking with look-around,
// matching ignoring case anywhere in the text unless the expression anchors
// itself. One compiled expression may be matched from many threads at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "Harlix/common/errors/error.h"

namespace harlix::rules::common {

class Regex {
 public:
  // Compiles `source` ignoring case; the compiler's message on failure.
  static Result<Regex> Compile(std::string_view source);

  bool MatchString(std::string_view text) const;
  // The source text it was compiled from.
  const std::string& String() const { return source_; }

 private:
  struct Code;
  std::shared_ptr<const Code> code_;
  std::string source_;
};

}  // namespace harlix::rules::common
