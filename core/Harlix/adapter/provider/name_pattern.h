// Patterns over proxy names (group filters, health-check filters): PCRE2
// with its default options, searched anywhere in the name.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Harlix/common/errors/error.h"

namespace harlix::adapter::provider {

class NamePattern {
 public:
  // The compiler's message on failure.
  static Result<NamePattern> Compile(std::string_view source);
  // A match error counts as no match. Safe from many threads at once.
  bool Match(std::string_view name) const;
  const std::string& String() const { return source_; }

 private:
  struct Code;
  std::shared_ptr<const Code> code_;
  std::string source_;
};

// The parts of `text` between backticks; with `trim`, parts are trimmed of
// white space and empty ones dropped.
std::vector<std::string> SplitBacktick(std::string_view text, bool trim);

}  // namespace harlix::adapter::provider
