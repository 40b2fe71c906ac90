// The segments a mieru underlay carries in each direction: a random 24-byte
// nonce once, then segments, each a sealed 32-byte metadata block and, for
// data, the sealed payload. Every seal is XChaCha20-Poly1305 under the
// user's key with the direction's nonce counting up from the first one, so
// a reordered, dropped or altered segment fails to open.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Harlix/common/errors/error.h"

namespace harlix::transport::mieru {

inline constexpr size_t kKeySize = 32;
inline constexpr size_t kNonceSize = 24;
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kMetadataSize = 32;
inline constexpr size_t kSealedMetadataSize = kMetadataSize + kTagSize;
// The most payload one segment carries; longer writes are split.
inline constexpr size_t kMaxPayload = 32 * 1024;

using Key = std::array<std::uint8_t, kKeySize>;
using Nonce = std::array<std::uint8_t, kNonceSize>;

// A user's key: PBKDF2-HMAC-SHA256 of the password, salted with the
// SHA-256 of the user name.
Key DeriveKey(const std::string& username, const std::string& password);

enum class SegmentType : std::uint8_t {
  kOpenSessionRequest = 1,   // client: a new session, no payload
  kOpenSessionResponse = 2,  // server: the session is open, no payload
  kData = 3,                 // either side: payload bytes of the session
  kCloseSession = 4,         // either side: nothing more in this direction, no payload
};

struct Segment {
  SegmentType type = SegmentType::kData;
  std::uint32_t session_id = 0;
  std::uint32_t timestamp = 0;  // unix minutes when the segment was made
  std::uint8_t status = 0;      // open response: 0 success
  std::vector<std::byte> payload;
};

// Unix minutes of the system clock.
std::uint32_t NowMinutes();

// The plain metadata block of a segment and its check: a known type, the
// payload length within bounds, and no payload on the types without one.
std::array<std::uint8_t, kMetadataSize> EncodeMetadata(const Segment& s, size_t payload_len);
struct Metadata {
  SegmentType type;
  std::uint32_t session_id;
  std::uint32_t timestamp;
  std::uint8_t status;
  size_t payload_len;
};
Result<Metadata> DecodeMetadata(std::span<const std::uint8_t, kMetadataSize> block);

// Seals segments of one direction. The first call also gives the nonce.
class SegmentWriter {
 public:
  explicit SegmentWriter(const Key& key);
  // Appends the wire form of `s` (with `payload`, at most kMaxPayload bytes) to `out`.
  void Append(const Segment& s, std::span<const std::byte> payload, std::vector<std::byte>& out);

 private:
  Key key_;
  Nonce nonce_{};
  bool started_ = false;
};

// Opens the segments of one direction, fed in the sizes it asks for. The
// first metadata block is tried with every candidate key; the one that opens
// it is kept (a server learns the user that way).
class SegmentReader {
 public:
  explicit SegmentReader(std::vector<Key> candidates);
  // How many bytes the next Take needs.
  size_t Want() const;
  // Takes exactly Want() bytes; gives a segment once one is complete.
  Result<std::optional<Segment>> Take(std::span<const std::byte> bytes);
  // Index of the key that opened the first block; nothing before.
  std::optional<size_t> KeyIndex() const { return key_index_; }
  const Nonce& FirstNonce() const { return first_nonce_; }

 private:
  enum class Step { kNonce, kMetadata, kPayload };
  std::vector<Key> candidates_;
  std::optional<size_t> key_index_;
  Step step_ = Step::kNonce;
  Nonce nonce_{};
  Nonce first_nonce_{};
  Metadata pending_{};
};

}  // namespace harlix::transport::mieru
