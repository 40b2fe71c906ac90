// Fuzz target of the binary rule-set form. After the behaviour byte, a
// second byte 'Z' passes the rest as it is (a zstd frame); anything else
// compresses the rest first, so the fuzzer reaches the header and the bodies.
#include <zstd.h>

#include "fuzz_strategy.h"

namespace {

std::span<const std::uint8_t> Content(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out) {
  if (in.empty()) return in;
  if (in[0] == 'Z') return in.subspan(1);
  in = in.subspan(1);
  out.resize(ZSTD_compressBound(in.size()));
  out.resize(ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 1));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  harlix::rules::provider::fuzz::Run(data, size, harlix::constant::provider::RuleFormat::kVrsRule, Content);
  return 0;
}
