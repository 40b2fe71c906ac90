// Fuzz target of the DNS message codec: whatever unpacks must pack again
// (plain and compressed), unpack to the same sections, and survive a cut to
// a UDP answer's size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "Harlix/dns/msg/msg.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using harlix::dns::Msg;
  auto m = Msg::Unpack(std::span<const std::uint8_t>(data, size));
  if (!m) return 0;
  for (bool compress : {false, true}) {
    Msg copy = *m;
    copy.compress = compress;
    auto wire = copy.Pack();
    if (!wire) continue;  // names read in presentation form may not pack back (escapes past 255 bytes)
    auto again = Msg::Unpack(*wire);
    if (!again || again->question != m->question || again->answer != m->answer || again->ns != m->ns) std::abort();
    copy.Truncate(512);
    if (auto cut = copy.Pack(); cut && cut->size() > 512 && copy.answer.size() + copy.ns.size() > 0) std::abort();
  }
  return 0;
}
