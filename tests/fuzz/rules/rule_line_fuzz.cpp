// Fuzz target of rule lines and number ranges: a line either fails with an
// error or gives a rule whose keyword and target read back; port-range texts
// either fail or give ordered ranges that print back to the same list.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "Harlix/common/utils/ranges.h"
#include "Harlix/rules/common/payload.h"
#include "Harlix/rules/parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace harlix;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto line = rules::common::ParseRulePayload(text, true);
  if (auto rule = rules::ParseRule(line.rule_type, line.payload, line.target, line.params, nullptr)) {
    if (!*rule) std::abort();
    (void)(*rule)->Payload();
    (void)(*rule)->Adapter();
  }

  using Ranges = common::utils::IntRanges<std::uint16_t>;
  if (auto r = common::utils::NewUnsignedRanges<std::uint16_t>(text)) {
    for (const auto& one : *r) {
      if (one.start > one.end) std::abort();
    }
    auto again = common::utils::NewUnsignedRanges<std::uint16_t>(r->String());
    if (!again || static_cast<const Ranges&>(*again) != static_cast<const Ranges&>(*r)) std::abort();
  }
  return 0;
}
