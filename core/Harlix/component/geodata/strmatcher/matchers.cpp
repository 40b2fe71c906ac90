// Provides the keyword and regular-expression matchers and the factory that picks between them.
// The code unit width must be defined before pcre2.h is included, as it selects the 8-bit
// functions. Compiled expressions are shared by threads, while the scratch data of a match belongs
// to the calling thread.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "Harlix/component/geodata/strmatcher/matchers.h"

#include <pcre2.h>

#include <algorithm>

#include "Harlix/common/errors/format.h"

namespace harlix::component::geodata::strmatcher {
namespace {

class SubstrMatcher final : public Matcher {
 public:
  explicit SubstrMatcher(std::string_view pattern) : pattern_(pattern) {}
  // An empty pattern is found in every name, even an empty one.
  bool Match(std::string_view name) const override { return name.find(pattern_) != std::string_view::npos; }
  std::string String() const override { return "keyword:" + pattern_; }

 private:
  const std::string pattern_;
};

// Match data holds per-match state, so each thread keeps its own.
pcre2_match_data* ThreadMatchData() {
  struct Holder {
    // One offset pair is enough because only the result code is read, never the captured
    // positions.
    pcre2_match_data* data = pcre2_match_data_create(1, nullptr);
    ~Holder() { pcre2_match_data_free(data); }
  };
  thread_local Holder holder;
  return holder.data;
}

class RegexMatcher final : public Matcher {
 public:
  // Takes ownership of the compiled code, which the destructor frees; a copy would free it twice,
  // so copying is deleted.
  RegexMatcher(pcre2_code* code, std::string_view source) : pattern_(code), source_(source) {}
  ~RegexMatcher() override { pcre2_code_free(pattern_); }
  RegexMatcher(const RegexMatcher&) = delete;
  RegexMatcher& operator=(const RegexMatcher&) = delete;
  bool Match(std::string_view name) const override {
    // A result of 0 still means a match, with more groups than the single offset pair can hold. No
    // match and match errors are both negative, so an expression that hits a matching limit counts
    // as not matching.
    return pcre2_match(pattern_, reinterpret_cast<PCRE2_SPTR>(name.data()), name.size(), 0, 0, ThreadMatchData(),
                       nullptr) >= 0;
  }
  std::string String() const override { return "regexp:" + source_; }

 private:
  pcre2_code* const pattern_;
  const std::string source_;
};

Result<MatcherPtr> CompileRegex(std::string_view source) {
  int err = 0;
  PCRE2_SIZE offset = 0;
  // Names from the network may carry any bytes: invalid UTF-8 never matches
  // a multi-byte class but is not an error.
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(),
                                   PCRE2_UTF | PCRE2_MATCH_INVALID_UTF, &err, &offset, nullptr);
  if (code == nullptr) {
    PCRE2_UCHAR msg[256];
    pcre2_get_error_message(err, msg, sizeof msg);
    return Fail(Errorf("error parsing regexp: %s at offset %d: %q", reinterpret_cast<const char*>(msg),
                       static_cast<int>(offset), std::string(source)));
  }
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // interpreted when the JIT is unavailable
  return std::make_shared<RegexMatcher>(code, source);
}

}  // namespace

// Exact and domain types fall to the error branch: kFull gives "unknown matcher type 0".
Result<MatcherPtr> New(Type type, std::string_view pattern) {
  switch (type) {
    case Type::kKeyword:
      return std::make_shared<SubstrMatcher>(pattern);
    case Type::kRegexp:
      return CompileRegex(pattern);
    default:
      return Fail(Errorf("unknown matcher type %d", static_cast<int>(type)));
  }
}

}  // namespace harlix::component::geodata::strmatcher
