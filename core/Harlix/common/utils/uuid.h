// UUIDs: the random (version 4) identifiers of connections and queries, the
// name-based (version 5) identifiers, and the text-to-UUID mapping used for
// user ids in configurations.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "Harlix/common/errors/error.h"

namespace harlix::common::utils {

struct UUID {
  std::array<std::uint8_t, 16> bytes{};

  bool IsNil() const { return bytes == std::array<std::uint8_t, 16>{}; }
  // "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", lower case.
  std::string String() const;
  friend bool operator==(const UUID&, const UUID&) = default;
  friend auto operator<=>(const UUID&, const UUID&) = default;
};

// Reads the 36-character form, 32 hexadecimal digits, either of them in
// braces, or either after "urn:uuid:".
Result<UUID> ParseUUID(std::string_view text);

// A random UUID from the fast pseudo-random reader; not a secret.
UUID NewUUIDV4();
// The name-based UUID (SHA-1) of `name` in namespace `ns`.
UUID NewUUIDV5(const UUID& ns, std::string_view name);
// `text` itself when it is a UUID, else its version-5 UUID in the all-zero
// namespace.
UUID UUIDMap(std::string_view text);

// Fills `buf` from one draw of the process's fast pseudo-random source,
// expanded by a multiply-xor mix; never fails.
void FastRandRead(std::span<std::uint8_t> buf);
// One value of the process's fast pseudo-random source (per thread, seeded
// from the system's random device).
std::uint64_t FastRand64();

}  // namespace harlix::common::utils
