// Fuzz target of the MaxMind database readers: any bytes either fail to open
// or open into readers whose lookups answer without crashing.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "Harlix/component/mmdb/mmdb.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace harlix::component::mmdb;
  static const std::string path =
      (std::filesystem::temp_directory_path() / ("geodata-mmdb-fuzz-" + std::to_string(getpid()))).string();
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data), size);
  const bool sound = Verify(path);
  auto ip = IPReader::Open(path);
  auto asn = ASNReader::Open(path);
  if (sound != static_cast<bool>(ip) || sound != static_cast<bool>(asn)) std::abort();
  if (ip) {
    const std::uint8_t v4[4] = {1, 2, 3, 4}, v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    for (std::span<const std::uint8_t> a : {std::span<const std::uint8_t>(v4), std::span<const std::uint8_t>(v6)}) {
      (*ip)->LookupCode(a);
      (*asn)->LookupASN(a);
    }
  }
  std::filesystem::remove(path);
  return 0;
}
