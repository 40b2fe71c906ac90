/*
 * Builds the codec's primitives on OpenSSL's EVP calls and computes HMAC, FNV-1a and CRC-32 by
 * hand. KDF puts the salt and the path into one key list, which LayerHash works through
 * recursively down to SHA-256; KDF16 truncates that result. The free functions keep nothing
 * between calls. Aead restarts its context for each message, while CfbStream and ShakeStream
 * advance with each use, so both ends must make the same calls in the same order.
 */
#include "Harlix/transport/vmessclient/crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <stdexcept>

namespace harlix::transport::vmessclient {
namespace {

constexpr std::string_view kKdfSalt = "VMess AEAD KDF";
// The HMAC block size of both MD5 and SHA-256; the nested layers keep it too.
constexpr size_t kBlock = 64;

std::span<const std::uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

void Digest(const EVP_MD* md, std::span<const std::uint8_t> data, std::uint8_t* out) {
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), out, &n, md, nullptr) != 1) throw std::runtime_error("EVP_Digest failed");
}

// Layer `keys.size()` of the derivation's hash: SHA-256 at the bottom, an
// HMAC over the layer below keyed with the last key above it.
void LayerHash(std::span<const std::string_view> keys, std::span<const std::uint8_t> msg, std::uint8_t out[32]) {
  // Each layer calls the one below twice, so the cost doubles per key: the salt plus two path
  // elements make 8 SHA-256 runs, and a key over 64 bytes adds more.
  if (keys.empty()) {
    Digest(EVP_sha256(), msg, out);
    return;
  }
  const auto below = keys.first(keys.size() - 1);
  const std::string_view key = keys.back();
  std::uint8_t k[kBlock] = {};
  if (key.size() > kBlock) {
    // An overlong key is shortened with the layer's own hash, not plain SHA-256; the 32 bytes
    // leave the rest of `k` zero.
    LayerHash(below, AsBytes(key), k);
  } else {
    std::memcpy(k, key.data(), key.size());
  }
  std::vector<std::uint8_t> inner(kBlock + msg.size());
  for (size_t i = 0; i < kBlock; ++i) inner[i] = k[i] ^ 0x36;
  if (!msg.empty()) std::memcpy(inner.data() + kBlock, msg.data(), msg.size());
  std::uint8_t outer[kBlock + 32];
  for (size_t i = 0; i < kBlock; ++i) outer[i] = k[i] ^ 0x5c;
  // The inner digest lands right behind the outer pad, so `outer` is then the complete 96-byte
  // message of the second pass.
  LayerHash(below, inner, outer + kBlock);
  LayerHash(below, outer, out);
}

}  // namespace

Bytes32 KDF(std::span<const std::uint8_t> key, std::initializer_list<std::string_view> path) {
  std::vector<std::string_view> keys;
  keys.reserve(path.size() + 1);
  // The salt comes first and so keys the innermost HMAC, and the last path element keys the
  // outermost. The caller's `key` is the message being hashed, not an HMAC key.
  keys.push_back(kKdfSalt);
  keys.insert(keys.end(), path.begin(), path.end());
  Bytes32 out;
  LayerHash(keys, key, out.data());
  return out;
}

Bytes16 KDF16(std::span<const std::uint8_t> key, std::initializer_list<std::string_view> path) {
  const Bytes32 full = KDF(key, path);
  Bytes16 out;
  std::memcpy(out.data(), full.data(), 16);
  return out;
}

Bytes16 Md5(std::span<const std::uint8_t> data) {
  Bytes16 out;
  Digest(EVP_md5(), data, out.data());
  return out;
}

Bytes32 Sha256(std::span<const std::uint8_t> data) {
  Bytes32 out;
  Digest(EVP_sha256(), data, out.data());
  return out;
}

Bytes16 HmacMd5(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  std::uint8_t k[kBlock] = {};
  if (key.size() > kBlock) {
    const Bytes16 h = Md5(key);
    std::memcpy(k, h.data(), h.size());
  } else if (!key.empty()) {
    std::memcpy(k, key.data(), key.size());
  }
  std::vector<std::uint8_t> inner(kBlock + data.size());
  for (size_t i = 0; i < kBlock; ++i) inner[i] = k[i] ^ 0x36;
  if (!data.empty()) std::memcpy(inner.data() + kBlock, data.data(), data.size());
  const Bytes16 ih = Md5(inner);
  std::uint8_t outer[kBlock + 16];
  for (size_t i = 0; i < kBlock; ++i) outer[i] = k[i] ^ 0x5c;
  std::memcpy(outer + kBlock, ih.data(), 16);
  return Md5(outer);
}

std::uint32_t Fnv1a32(std::span<const std::uint8_t> data) {
  // Empty input returns this start value unchanged; the multiplication below wraps modulo 2^32.
  std::uint32_t h = 2166136261u;
  for (std::uint8_t b : data) {
    h ^= b;
    h *= 16777619u;
  }
  return h;
}

std::uint32_t Crc32(std::span<const std::uint8_t> data) {
  std::uint32_t c = 0xffffffffu;
  for (std::uint8_t b : data) {
    c ^= b;
    // `0u - (c & 1u)` is all ones when the low bit is set and zero otherwise, so the polynomial is
    // applied without a branch.
    for (int i = 0; i < 8; ++i) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
  }
  return ~c;
}

namespace {
void Aes128Block(const Bytes16& key, std::span<std::uint8_t, 16> block, int encrypt) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_CipherInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr, encrypt);
  // With padding on, decryption would hold the block back until a final call, which is not made
  // here.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_CipherUpdate(ctx, block.data(), &n, block.data(), 16);
  EVP_CIPHER_CTX_free(ctx);
}
}  // namespace

void Aes128EncryptBlock(const Bytes16& key, std::span<std::uint8_t, 16> block) { Aes128Block(key, block, 1); }
void Aes128DecryptBlock(const Bytes16& key, std::span<std::uint8_t, 16> block) { Aes128Block(key, block, 0); }

void RandomBytes(std::span<std::uint8_t> out) {
  if (out.empty()) return;
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) throw std::runtime_error("RAND_bytes failed");
}

Aead::Aead(Kind kind, std::span<const std::uint8_t> key)
    : key_(key.begin(), key.end()),
      cipher_(kind == Kind::kAes128Gcm ? EVP_aes_128_gcm() : EVP_chacha20_poly1305()),
      ctx_(EVP_CIPHER_CTX_new()) {}

Aead::~Aead() { EVP_CIPHER_CTX_free(ctx_); }

void Aead::Seal(std::span<const std::uint8_t, 12> nonce, std::span<const std::uint8_t> aad,
                std::span<const std::uint8_t> plain, std::uint8_t* out) {
  int n = 0;
  // Restarts the context for a new message, so the caller must supply a nonce not yet used with
  // this key.
  EVP_EncryptInit_ex(ctx_, cipher_, nullptr, key_.data(), nonce.data());
  // A null output marks the input as associated data, which has to go in before the plaintext.
  if (!aad.empty()) EVP_EncryptUpdate(ctx_, nullptr, &n, aad.data(), static_cast<int>(aad.size()));
  if (!plain.empty()) EVP_EncryptUpdate(ctx_, out, &n, plain.data(), static_cast<int>(plain.size()));
  // Adds no bytes for these ciphers, but the tag can only be fetched after it.
  EVP_EncryptFinal_ex(ctx_, out + plain.size(), &n);
  EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, kTagSize, out + plain.size());
}

bool Aead::Open(std::span<const std::uint8_t, 12> nonce, std::span<const std::uint8_t> aad,
                std::span<const std::uint8_t> sealed, std::uint8_t* out) {
  if (sealed.size() < kTagSize) return false;
  // For 20 sealed bytes, `len` is 4 and the tag is bytes 4 to 19.
  const size_t len = sealed.size() - kTagSize;
  std::uint8_t tag[kTagSize];
  std::memcpy(tag, sealed.data() + len, kTagSize);
  int n = 0;
  EVP_DecryptInit_ex(ctx_, cipher_, nullptr, key_.data(), nonce.data());
  if (!aad.empty()) EVP_DecryptUpdate(ctx_, nullptr, &n, aad.data(), static_cast<int>(aad.size()));
  if (len > 0) EVP_DecryptUpdate(ctx_, out, &n, sealed.data(), static_cast<int>(len));
  EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag);
  // The tag is checked only here, after the plaintext was written, so on false the caller must
  // discard what `out` holds.
  return EVP_DecryptFinal_ex(ctx_, out + len, &n) == 1;
}

CfbStream::CfbStream(const Bytes16& key, const Bytes16& iv, bool encrypt) : ctx_(EVP_CIPHER_CTX_new()) {
  EVP_CipherInit_ex(ctx_, EVP_aes_128_cfb128(), nullptr, key.data(), iv.data(), encrypt ? 1 : 0);
}

CfbStream::~CfbStream() { EVP_CIPHER_CTX_free(ctx_); }

void CfbStream::Apply(std::span<std::uint8_t> data) {
  int n = 0;
  // CFB keeps the length and needs no padding, so a call may stop mid-block and the next one
  // carries on from there.
  if (!data.empty()) EVP_CipherUpdate(ctx_, data.data(), &n, data.data(), static_cast<int>(data.size()));
}

ShakeStream::ShakeStream(std::span<const std::uint8_t> seed) : seed_(seed.begin(), seed.end()) {}

std::uint16_t ShakeStream::Next() {
  // The first 1024 bytes give 512 values; the 513th call regenerates 2048 bytes from the seed and
  // reads on at offset 1024.
  if (pos_ + 2 > out_.size()) {
    const size_t len = out_.empty() ? 1024 : out_.size() * 2;
    out_.resize(len);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_shake128(), nullptr);
    EVP_DigestUpdate(ctx, seed_.data(), seed_.size());
    EVP_DigestFinalXOF(ctx, out_.data(), out_.size());
    EVP_MD_CTX_free(ctx);
  }
  // Big-endian: bytes 0x12, 0x34 give 0x1234.
  const std::uint16_t v = static_cast<std::uint16_t>((out_[pos_] << 8) | out_[pos_ + 1]);
  pos_ += 2;
  return v;
}

}  // namespace harlix::transport::vmessclient
