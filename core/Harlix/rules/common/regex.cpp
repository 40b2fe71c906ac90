// Wraps PCRE2 for 8-bit text. Compile puts the compiled code in a shared holder that copies of a
// Regex have in common, and MatchString runs it with the calling thread's own match data. The
// width macro has to come before pcre2.h is included.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "Harlix/rules/common/regex.h"

#include <pcre2.h>

#include "Harlix/common/errors/format.h"

namespace harlix::rules::common {

struct Regex::Code {
  pcre2_code* code = nullptr;
  // Runs when the last Regex sharing this code is gone.
  ~Code() { pcre2_code_free(code); }
};

namespace {

// Match data holds per-match state, so each thread keeps its own.
pcre2_match_data* ThreadMatchData() {
  struct Holder {
    // One offset pair is enough for any expression, because only the result code of a match is
    // used.
    pcre2_match_data* data = pcre2_match_data_create(1, nullptr);
    ~Holder() { pcre2_match_data_free(data); }
  };
  thread_local Holder holder;
  return holder.data;
}

}  // namespace

Result<Regex> Regex::Compile(std::string_view source) {
  int err = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(),
                    PCRE2_CASELESS | PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &err, &offset, nullptr);
  if (code == nullptr) {
    PCRE2_UCHAR msg[256];
    pcre2_get_error_message(err, msg, sizeof msg);
    return Fail(Errorf("error parsing regexp: %s at offset %d: %q", reinterpret_cast<const char*>(msg),
                       static_cast<int>(offset), std::string(source)));
  }
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // interpreted when the JIT is unavailable
  Regex r;
  auto holder = std::make_shared<Code>();
  holder->code = code;
  r.code_ = std::move(holder);
  r.source_ = std::string(source);
  return r;
}

bool Regex::MatchString(std::string_view text) const {
  // Zero also means a match, with more groups than the single pair can hold. Negative codes,
  // errors included, count as no match.
  return pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, ThreadMatchData(),
                     nullptr) >= 0;
}

}  // namespace harlix::rules::common
