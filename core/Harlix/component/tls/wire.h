// Pieces of the TLS wire format shared by the engine's client and server:
// a bounds-checked reader of handshake bodies, extension lists, handshake
// message framing and the TLS 1.3 traffic keys.
#pragma once

#include <openssl/crypto.h>

#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "Harlix/common/errors/format.h"
#include "Harlix/common/net/conn.h"
#include "Harlix/common/utils/byte_reader.h"
#include "Harlix/component/tls/crypto.h"

namespace harlix::component::tls::wire {

using Reader = common::utils::ByteReader;

// Extensions of a server message by number.
struct Extensions {
  std::vector<std::pair<std::uint16_t, ByteView>> list;
  const ByteView* Get(std::uint16_t type) const {
    for (const auto& [t, body] : list) {
      if (t == type) return &body;
    }
    return nullptr;
  }
};

inline bool ParseExtensions(Reader& r, Extensions* out) {
  if (r.Empty()) return true;
  Reader exts(r.Prefixed(2));
  while (r.ok && exts.ok && !exts.Empty()) {
    const auto type = static_cast<std::uint16_t>(exts.Int(2));
    ByteView body = exts.Prefixed(2);
    for (const auto& [t, b] : out->list) {
      if (t == type) return false;  // a repeated extension
    }
    out->list.emplace_back(type, body);
  }
  return r.ok && exts.ok;
}

inline Error Decode(const char* what) { return Errorf("tls: malformed %s", what); }

inline void Append(Bytes& to, ByteView b) { to.insert(to.end(), b.begin(), b.end()); }

// Big-endian integers of two and three bytes appended to `b`.
inline void Put16(Bytes& b, std::size_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}
inline void Put24(Bytes& b, std::size_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 16));
  Put16(b, v);
}

inline Bytes HandshakeMessage(std::uint8_t type, ByteView body) {
  Bytes m = {type, static_cast<std::uint8_t>(body.size() >> 16), static_cast<std::uint8_t>(body.size() >> 8),
             static_cast<std::uint8_t>(body.size())};
  Append(m, body);
  return m;
}

// The random of a server hello that is a HelloRetryRequest.
inline constexpr std::uint8_t kRetryRandom[32] = {0xcf, 0x21, 0xad, 0x74, 0xe5, 0x9a, 0x61, 0x11, 0xbe, 0x1d, 0x8c,
                                                  0x02, 0x1e, 0x65, 0xb8, 0x91, 0xc2, 0xa2, 0x11, 0x16, 0x7a, 0xbb,
                                                  0x8c, 0x5e, 0x07, 0x9e, 0x09, 0xe2, 0xc8, 0xa8, 0x33, 0x9c};

// The transcript after a HelloRetryRequest: the first hello stands as the
// message_hash message holding its hash, the retry request follows whole.
inline Bytes RetryTranscript(const Hash& hash, ByteView first_hello, ByteView retry_request) {
  constexpr std::uint8_t kMessageHash = 254;
  Bytes t = HandshakeMessage(kMessageHash, hash.Digest(first_hello));
  Append(t, retry_request);
  return t;
}

inline Result<std::pair<std::unique_ptr<RecordCipher>, Bytes>> TrafficKeys(const Hash& hash, std::uint16_t suite,
                                                                           ByteView secret) {
  SuiteInfo info{};
  LookupSuite(suite, &info);
  Bytes key = hash.ExpandLabel(secret, "key", {}, info.key_len);
  Bytes iv = hash.ExpandLabel(secret, "iv", {}, 12);
  auto c = RecordCipher::New(suite, key, iv, false);
  OPENSSL_cleanse(key.data(), key.size());
  if (!c) return Fail(c.error());
  return std::make_pair(std::move(*c), Bytes(secret.begin(), secret.end()));
}

// What a TLS 1.3 CertificateVerify signs: 64 spaces, the context text, a
// zero byte and the transcript's hash.
inline Bytes VerifyInput(const Hash& hash, ByteView transcript, std::string_view context) {
  Bytes out;
  out.reserve(64 + context.size() + 1 + hash.Size());
  out.assign(64, 0x20);
  out.insert(out.end(), context.begin(), context.end());
  out.push_back(0);
  Append(out, hash.Digest(transcript));
  return out;
}

}  // namespace harlix::component::tls::wire
