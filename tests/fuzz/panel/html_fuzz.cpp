// The reader of the panel's HTML texts (notices, plan descriptions) on any bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/panel/rich_blocks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  norvane::panel::htmlToBlocks(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
