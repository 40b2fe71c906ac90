// The MD5 digest of a resource's content; vehicles, the fetcher and the geo
// updater compare contents by it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Harlix/common/errors/error.h"

namespace harlix::common::utils {

class HashType {
 public:
  static constexpr size_t kLen = 16;

  HashType() = default;
  explicit HashType(const std::array<std::uint8_t, kLen>& md5) : md5_(md5) {}

  std::vector<std::uint8_t> Bytes() const { return {md5_.begin(), md5_.end()}; }
  bool Equal(const HashType& other) const { return md5_ == other.md5_; }
  // False only for the all-zero hash.
  bool IsValid() const { return md5_ != std::array<std::uint8_t, kLen>{}; }
  size_t Len() const { return kLen; }
  // 32 lower-case hexadecimal digits.
  std::string String() const;
  std::string MarshalText() const { return String(); }
  // Reads hexadecimal digits in either case; a text of neither 32 nor 33
  // characters fails with "invalid hash length".
  Error UnmarshalText(std::string_view text);
  std::vector<std::uint8_t> MarshalBinary() const { return Bytes(); }
  // Exactly 16 bytes, else "invalid hash length".
  Error UnmarshalBinary(std::span<const std::uint8_t> b);

  friend bool operator==(const HashType&, const HashType&) = default;

 private:
  std::array<std::uint8_t, kLen> md5_{};
};

// The hash of `content`.
HashType MakeHash(std::span<const std::uint8_t> content);
HashType MakeHash(std::string_view content);

}  // namespace harlix::common::utils
