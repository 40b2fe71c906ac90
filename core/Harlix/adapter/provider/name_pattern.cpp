/*
 * Compiles and matches name patterns with PCRE2, and splits backtick-joined lists into single
 * patterns. A compiled pattern sits behind a shared pointer, so copies of a NamePattern share it
 * and the last one frees it.
 */
#include "Harlix/adapter/provider/name_pattern.h"

// Must come before pcre2.h, which uses it to choose the code unit size.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "Harlix/common/errors/format.h"

namespace harlix::adapter::provider {

struct NamePattern::Code {
  pcre2_code* code = nullptr;
  ~Code() { pcre2_code_free(code); }
};

Result<NamePattern> NamePattern::Compile(std::string_view source) {
  int err = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(), PCRE2_UTF, &err, &offset, nullptr);
  if (code == nullptr) {
    PCRE2_UCHAR msg[256];
    pcre2_get_error_message(err, msg, sizeof msg);
    return Fail(Errorf("%s at offset %d", std::string(reinterpret_cast<const char*>(msg)), static_cast<int>(offset)));
  }
  NamePattern p;
  auto c = std::make_shared<Code>();
  c->code = code;
  p.code_ = std::move(c);
  p.source_ = std::string(source);
  return p;
}

bool NamePattern::Match(std::string_view name) const {
  // A default-constructed pattern has no code and matches nothing.
  if (!code_) return false;
  // Match data is written during a match, so each call has its own.
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(code_->code, nullptr);
  if (md == nullptr) return false;
  const int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(name.data()), name.size(), 0, 0, md, nullptr);
  pcre2_match_data_free(md);
  // No match and errors are both negative codes.
  return rc >= 0;
}

// "A``B" gives A, an empty part and B; with trim only A and B.
std::vector<std::string> SplitBacktick(std::string_view text, bool trim) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    const size_t end = text.find('`', start);
    std::string_view part = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (trim) {
      while (!part.empty() && std::isspace(static_cast<unsigned char>(part.front()))) part.remove_prefix(1);
      while (!part.empty() && std::isspace(static_cast<unsigned char>(part.back()))) part.remove_suffix(1);
      if (!part.empty()) out.emplace_back(part);
    } else {
      out.emplace_back(part);
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

}  // namespace harlix::adapter::provider
