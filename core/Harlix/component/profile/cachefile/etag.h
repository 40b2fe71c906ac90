// The ETag record kept for each downloaded resource, and its MessagePack
// form: a map of "Hash" (16-byte binary), "ETag" (text) and "Time" (the
// timestamp extension, in its shortest form).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "Harlix/common/errors/error.h"

namespace harlix::component::profile::cachefile {

struct EtagWithHash {
  std::array<std::uint8_t, 16> Hash{};  // MD5 of the body that came with the ETag
  std::string ETag;
  std::chrono::system_clock::time_point Time{};

  bool operator==(const EtagWithHash&) const = default;
};

std::vector<std::uint8_t> EncodeEtagWithHash(const EtagWithHash& e);

// Matches keys by name in any order and skips unknown ones. On a failure
// `out` keeps the fields decoded before it and the error is returned.
Error DecodeEtagWithHash(std::span<const std::uint8_t> data, EtagWithHash& out);

}  // namespace harlix::component::profile::cachefile
