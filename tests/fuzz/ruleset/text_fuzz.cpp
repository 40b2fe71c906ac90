// Fuzz target of the text rule-set form.
#include "fuzz_strategy.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  harlix::rules::provider::fuzz::Run(data, size, harlix::constant::provider::RuleFormat::kTextRule);
  return 0;
}
