// Fuzz target of the DNS-over-QUIC answer reader: a stream's bytes are
// taken only when the 2-byte length names exactly the message after it and
// that message unpacks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "Harlix/dns/doq.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using harlix::dns::Msg;
  const auto bytes = std::as_bytes(std::span<const std::uint8_t>(data, size));
  auto m = harlix::dns::UnpackDoQAnswer(bytes);
  const bool framed = size >= 2 && ((size_t{data[0]} << 8) | data[1]) == size - 2;
  if (m.has_value() != (framed && Msg::Unpack(bytes.subspan(2)).has_value())) std::abort();
  return 0;
}
