// Fuzz target of the values read back from the cache file: an ETag record
// that decodes must encode and decode to itself, and a fake-IP value is an
// address only at 4 or 16 bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "Harlix/component/profile/cachefile/etag.h"
#include "Harlix/component/profile/cachefile/fakeip.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace harlix::component::profile::cachefile;
  auto [ip, found] = AddrFromBytes(std::string_view(reinterpret_cast<const char*>(data), size));
  if (found != (size == 4 || size == 16) || (found && AddrBytes(ip).size() != size)) std::abort();

  EtagWithHash e;
  if (DecodeEtagWithHash(std::span(data, size), e)) return 0;
  EtagWithHash again;
  if (DecodeEtagWithHash(EncodeEtagWithHash(e), again) || !(again == e)) std::abort();
  return 0;
}
