// Fuzz target of the ECH configuration readers: the input is read as an
// ECHConfigList (an option's or an HTTPS record's), as one ECHConfig, as
// the bytes of an "ECH KEYS" block and as the text of one; nothing may
// crash or read out of bounds. Seeds: a list with one configuration, one
// with a configuration of another version, and a key block.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "Harlix/component/ech/config.h"

using namespace harlix::component::ech;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView input(data, size);
  if (auto list = ParseConfigList(input)) {
    SymmetricSuite suite;
    SelectConfig(*list, &suite);
  }
  ParseConfig(input);
  UnmarshalECHKeys(input);
  LoadECHKeysPem(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
