/*
 * Turns segments into sealed bytes and back. SegmentWriter puts a random nonce in front of its
 * output once and then seals each metadata block and each payload under the next nonce.
 * SegmentReader walks the same sequence as a state machine: its caller asks Want for a size, reads
 * that many bytes and hands them to Take. Both sides must step the nonce once per sealed block, or
 * nothing after the first mismatch opens.
 */
#include "Harlix/transport/mieru/segment.h"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sodium.h>

#include <chrono>
#include <cstring>

namespace harlix::transport::mieru {
namespace {

constexpr int kKdfRounds = 4096;

// Counts up with the lowest byte first, carrying into the next byte only when one wraps to zero:
// FF 00 becomes 00 01.
void Increment(Nonce& n) {
  for (auto& b : n) {
    if (++b != 0) break;
  }
}

void PutU32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

std::uint32_t GetU32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

bool HasPayload(SegmentType t) { return t == SegmentType::kData; }

// Seals `plain` into `out` (plain.size() + kTagSize bytes) and steps the nonce.
void Seal(const Key& key, Nonce& nonce, const std::uint8_t* plain, size_t len, std::uint8_t* out) {
  unsigned long long out_len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out, &out_len, plain, len, nullptr, 0, nullptr, nonce.data(), key.data());
  Increment(nonce);
}

// Checks the tag and writes len - kTagSize plain bytes. Unlike Seal it leaves the nonce alone,
// because the reader may try several keys on one block and must step only after a success.
bool Open(const Key& key, const Nonce& nonce, const std::uint8_t* sealed, size_t len, std::uint8_t* out) {
  unsigned long long out_len = 0;
  return crypto_aead_xchacha20poly1305_ietf_decrypt(out, &out_len, nullptr, sealed, len, nullptr, 0, nonce.data(),
                                                    key.data()) == 0;
}

Error Broken(const char* what) { return Error::New(std::string("mieru: ") + what); }

}  // namespace

// Needs nothing but the two texts, so both ends reach the same key without an exchange, and users
// with equal passwords still get different keys.
Key DeriveKey(const std::string& username, const std::string& password) {
  std::uint8_t salt[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(username.data()), username.size(), salt);
  Key key{};
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt, sizeof(salt), kKdfRounds, EVP_sha256(),
                    static_cast<int>(key.size()), key.data());
  return key;
}

std::uint32_t NowMinutes() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::minutes>(now).count());
}

// Layout: type at 0, timestamp at 2 to 5, session id at 6 to 9, status at 10, payload length at 11
// and 12, all numbers big-endian, the rest zero. The longest payload, 32768, is stored as 80 00.
// The length is not checked here; DecodeMetadata does that.
std::array<std::uint8_t, kMetadataSize> EncodeMetadata(const Segment& s, size_t payload_len) {
  std::array<std::uint8_t, kMetadataSize> m{};
  m[0] = static_cast<std::uint8_t>(s.type);
  PutU32(&m[2], s.timestamp);
  PutU32(&m[6], s.session_id);
  m[10] = s.status;
  m[11] = static_cast<std::uint8_t>(payload_len >> 8);
  m[12] = static_cast<std::uint8_t>(payload_len);
  return m;
}

Result<Metadata> DecodeMetadata(std::span<const std::uint8_t, kMetadataSize> m) {
  Metadata md{};
  if (m[0] < 1 || m[0] > 4) return Fail(Broken("unknown segment type"));
  md.type = static_cast<SegmentType>(m[0]);
  md.timestamp = GetU32(&m[2]);
  md.session_id = GetU32(&m[6]);
  md.status = m[10];
  md.payload_len = (size_t{m[11]} << 8) | m[12];
  if (md.payload_len > kMaxPayload) return Fail(Broken("payload too long"));
  if (md.payload_len != 0 && !HasPayload(md.type)) return Fail(Broken("payload on a segment that takes none"));
  return md;
}

// libsodium wants sodium_init before its other calls; the static local runs it once, even when
// several threads build writers.
SegmentWriter::SegmentWriter(const Key& key) : key_(key) { [[maybe_unused]] static const int sodium = sodium_init(); }

// Only the `payload` argument is sent; s.payload is ignored. A first segment with 5 payload bytes
// adds 24 + 48 + 5 + 16 = 93 bytes, a later one 69. An empty payload gets no seal of its own and
// uses up no nonce, which the reader mirrors.
void SegmentWriter::Append(const Segment& s, std::span<const std::byte> payload, std::vector<std::byte>& out) {
  if (!started_) {
    randombytes_buf(nonce_.data(), nonce_.size());
    const auto* n = reinterpret_cast<const std::byte*>(nonce_.data());
    out.insert(out.end(), n, n + nonce_.size());
    started_ = true;
  }
  const auto meta = EncodeMetadata(s, payload.size());
  size_t at = out.size();
  out.resize(at + kSealedMetadataSize + (payload.empty() ? 0 : payload.size() + kTagSize));
  // Taken after the resize, which may move the buffer.
  auto* dst = reinterpret_cast<std::uint8_t*>(out.data() + at);
  Seal(key_, nonce_, meta.data(), meta.size(), dst);
  if (!payload.empty()) {
    Seal(key_, nonce_, reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size(),
         dst + kSealedMetadataSize);
  }
}

SegmentReader::SegmentReader(std::vector<Key> candidates) : candidates_(std::move(candidates)) {}

size_t SegmentReader::Want() const {
  switch (step_) {
    case Step::kNonce:
      return kNonceSize;
    case Step::kMetadata:
      return kSealedMetadataSize;
    case Step::kPayload:
      return pending_.payload_len + kTagSize;
  }
  return 0;
}

Result<std::optional<Segment>> SegmentReader::Take(std::span<const std::byte> bytes) {
  if (bytes.size() != Want()) return Fail(Broken("wrong read size"));
  const auto* in = reinterpret_cast<const std::uint8_t*>(bytes.data());
  switch (step_) {
    case Step::kNonce:
      std::memcpy(nonce_.data(), in, kNonceSize);
      first_nonce_ = nonce_;
      step_ = Step::kMetadata;
      return std::optional<Segment>();
    case Step::kMetadata: {
      std::array<std::uint8_t, kMetadataSize> plain{};
      // No key is known yet, so each candidate is tried on the same block and nonce until one
      // passes the tag check. Later blocks use that key alone.
      if (!key_index_) {
        for (size_t i = 0; i < candidates_.size() && !key_index_; ++i) {
          if (Open(candidates_[i], nonce_, in, bytes.size(), plain.data())) key_index_ = i;
        }
        if (!key_index_) return Fail(Broken("no key opens the first segment"));
      } else if (!Open(candidates_[*key_index_], nonce_, in, bytes.size(), plain.data())) {
        return Fail(Broken("segment fails to open"));
      }
      Increment(nonce_);
      auto md = DecodeMetadata(plain);
      if (!md) return Fail(md.error());
      // Nothing follows on the wire, so the segment is complete and step_ stays at kMetadata.
      if (md->payload_len == 0) {
        return std::optional<Segment>(Segment{md->type, md->session_id, md->timestamp, md->status, {}});
      }
      // Want now asks for payload_len + kTagSize, and the fields wait here until the payload is
      // opened.
      pending_ = *md;
      step_ = Step::kPayload;
      return std::optional<Segment>();
    }
    case Step::kPayload: {
      Segment s{pending_.type, pending_.session_id, pending_.timestamp, pending_.status, {}};
      s.payload.resize(pending_.payload_len);
      if (!Open(candidates_[*key_index_], nonce_, in, bytes.size(),
                reinterpret_cast<std::uint8_t*>(s.payload.data()))) {
        return Fail(Broken("payload fails to open"));
      }
      Increment(nonce_);
      step_ = Step::kMetadata;
      return std::optional<Segment>(std::move(s));
    }
  }
  return std::optional<Segment>();
}

}  // namespace harlix::transport::mieru
