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

inline Bytes HandshakeMessage(std::uint8_t type, ByteView body) {
  Bytes m = {type, static_cast<std::uint8_t>(body.size() >> 16), static_cast<std::uint8_t>(body.size() >> 8),
             static_cast<std::uint8_t>(body.size())};
  Append(m, body);
  return m;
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
