/*
 * Turns a cipher name plus a raw key or password into an object that wraps connections.
 * PickCipher() normalises the name, finds its row in one of two constant tables, settles the key
 * at that row's size and lets the row's maker build the cipher. The result is shared by the
 * connections made from it. The tables are function-local statics, so they are built on first use
 * and that construction is thread-safe.
 */
#include "Harlix/transport/shadowsocks/core/cipher.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <map>

#include "Harlix/transport/shadowsocks/shadowaead/conn.h"
#include "Harlix/transport/shadowsocks/shadowaead/packet.h"
#include "Harlix/transport/shadowsocks/shadowstream/conn.h"

namespace harlix::transport::shadowsocks::core {
namespace {

using u8 = std::uint8_t;

// The key size stands beside the maker because one maker serves several sizes: AESGCM takes 16, 24
// or 32 bytes, and the row fixes which.
template <class Make>
struct Row {
  size_t key_size;
  Make make;
};

using AeadRow = Row<Result<shadowaead::CipherPtr> (*)(std::span<const u8>)>;
using StreamRow = Row<Result<shadowstream::CipherPtr> (*)(std::span<const u8>)>;

// Filled once at start, read without a lock afterwards.
const std::map<std::string, AeadRow, std::less<>>& AeadTable() {
  static const std::map<std::string, AeadRow, std::less<>> t = {
      {"AEAD_AES_128_GCM", {16, shadowaead::AESGCM}},
      {"AEAD_AES_192_GCM", {24, shadowaead::AESGCM}},
      {"AEAD_AES_256_GCM", {32, shadowaead::AESGCM}},
      {"AEAD_AES_128_CCM", {16, shadowaead::AESCCM}},
      {"AEAD_AES_192_CCM", {24, shadowaead::AESCCM}},
      {"AEAD_AES_256_CCM", {32, shadowaead::AESCCM}},
      {"AEAD_CHACHA20_POLY1305", {32, shadowaead::Chacha20Poly1305}},
      {"AEAD_XCHACHA20_POLY1305", {32, shadowaead::XChacha20Poly1305}},
      {"AEAD_CHACHA8_POLY1305", {32, shadowaead::Chacha8Poly1305}},
      {"AEAD_XCHACHA8_POLY1305", {32, shadowaead::XChacha8Poly1305}},
  };
  return t;
}

// Keys are the plain upper-case names, so stream ciphers need no alias step. A new key must be
// upper case, or PickCipher() can't find it.
const std::map<std::string, StreamRow, std::less<>>& StreamTable() {
  static const std::map<std::string, StreamRow, std::less<>> t = {
      {"RC4-MD5", {16, shadowstream::RC4MD5}},
      {"AES-128-CTR", {16, shadowstream::AESCTR}},
      {"AES-192-CTR", {24, shadowstream::AESCTR}},
      {"AES-256-CTR", {32, shadowstream::AESCTR}},
      {"AES-128-CFB", {16, shadowstream::AESCFB}},
      {"AES-192-CFB", {24, shadowstream::AESCFB}},
      {"AES-256-CFB", {32, shadowstream::AESCFB}},
      {"CHACHA20", {32, shadowstream::ChaCha20}},
      {"CHACHA20-IETF", {32, shadowstream::Chacha20IETF}},
      {"XCHACHA20", {32, shadowstream::Xchacha20}},
  };
  return t;
}

// The accepted upper-case names of the AEAD rows and their canonical names.
const std::map<std::string, std::string, std::less<>>& AeadAliases() {
  static const std::map<std::string, std::string, std::less<>> t = {
      {"AES-128-GCM", "AEAD_AES_128_GCM"},
      {"AES-192-GCM", "AEAD_AES_192_GCM"},
      {"AES-256-GCM", "AEAD_AES_256_GCM"},
      {"AES-128-CCM", "AEAD_AES_128_CCM"},
      {"AES-192-CCM", "AEAD_AES_192_CCM"},
      {"AES-256-CCM", "AEAD_AES_256_CCM"},
      {"CHACHA20-IETF-POLY1305", "AEAD_CHACHA20_POLY1305"},
      {"XCHACHA20-IETF-POLY1305", "AEAD_XCHACHA20_POLY1305"},
      {"CHACHA8-IETF-POLY1305", "AEAD_CHACHA8_POLY1305"},
      {"XCHACHA8-IETF-POLY1305", "AEAD_XCHACHA8_POLY1305"},
  };
  return t;
}

}  // namespace

net::packet::EnhancePacketConnPtr AeadCipher::PacketConn(net::packet::EnhancePacketConnPtr pc) const {
  // The new wrapper shares cipher_, so it may outlive this AeadCipher.
  return std::make_shared<shadowaead::PacketConn>(std::move(pc), cipher_);
}
net::NetConnPtr AeadCipher::StreamConn(net::NetConnPtr c) const {
  return std::make_shared<shadowaead::Conn>(std::move(c), cipher_);
}
net::packet::EnhancePacketConnPtr StreamCipher::PacketConn(net::packet::EnhancePacketConnPtr pc) const {
  return std::make_shared<shadowstream::PacketConn>(std::move(pc), cipher_);
}
net::NetConnPtr StreamCipher::StreamConn(net::NetConnPtr c) const {
  return std::make_shared<shadowstream::Conn>(std::move(c), cipher_);
}

// One shared instance, which CreateMethod() compares against to tell this failure from others.
const Error& ErrCipherNotSupported() {
  static const Error e = Error::New("cipher not supported", ErrorKind::kUnsupported);
  return e;
}

// Each round hashes the previous digest followed by the password and appends 16 bytes. A 24-byte
// key takes two rounds, 32 bytes, cut to 24; a key_len of 0 runs no round and gives an empty key.
std::vector<u8> Kdf(std::string_view password, size_t key_len) {
  std::vector<u8> out;
  std::vector<u8> prev;
  while (out.size() < key_len) {
    // In the first round prev is empty, so the input is the password alone.
    std::vector<u8> in(prev);
    in.insert(in.end(), password.begin(), password.end());
    u8 md[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_Digest(in.data(), in.size(), md, &n, EVP_md5(), nullptr);
    prev.assign(md, md + n);
    out.insert(out.end(), md, md + n);
  }
  out.resize(key_len);
  return out;
}

Result<CipherPtr> PickCipher(std::string_view name, std::span<const u8> key, std::string_view password) {
  std::string upper(name);
  // The parameter is unsigned char because toupper() is undefined for negative char values.
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  if (upper == "DUMMY") return CipherPtr(std::make_shared<DummyCipher>());
  // "aes-128-gcm" is now "AES-128-GCM" and becomes "AEAD_AES_128_GCM". A name without an alias
  // stays as it is, so the canonical form works as input too.
  if (auto a = AeadAliases().find(upper); a != AeadAliases().end()) upper = a->second;

  // An empty key means deriving one from the password at the row's size. A given key must match
  // that size exactly; otherwise nullopt lets the caller report the error of its own cipher
  // family.
  const auto keyed = [&](size_t size) -> std::optional<std::vector<u8>> {
    if (key.empty()) return Kdf(password, size);
    if (key.size() != size) return std::nullopt;
    return std::vector<u8>(key.begin(), key.end());
  };
  if (auto it = AeadTable().find(upper); it != AeadTable().end()) {
    auto k = keyed(it->second.key_size);
    if (!k) return Fail(shadowaead::KeySizeError(it->second.key_size));
    auto c = it->second.make(*k);
    if (!c.has_value()) return Fail(c.error());
    // The key is moved only here, after the maker has read it.
    return CipherPtr(std::make_shared<AeadCipher>(std::move(*c), std::move(*k)));
  }
  if (auto it = StreamTable().find(upper); it != StreamTable().end()) {
    auto k = keyed(it->second.key_size);
    if (!k) return Fail(shadowstream::KeySizeError(it->second.key_size));
    auto c = it->second.make(*k);
    if (!c.has_value()) return Fail(c.error());
    return CipherPtr(std::make_shared<StreamCipher>(std::move(*c), std::move(*k)));
  }
  // Names in neither table end here, among them "none", since the unencrypted choice is called
  // "dummy" at this level.
  return Fail(ErrCipherNotSupported());
}

}  // namespace harlix::transport::shadowsocks::core
