// AES-GCM-SIV (RFC 8452) over OpenSSL's AES block function: OpenSSL 3.0
// has no GCM-SIV mode, so the nonce-derived keys, POLYVAL and the 32-bit
// little-endian counter mode are built here.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "Harlix/transport/shadowsocks/shadowaead/more_aead.h"

namespace harlix::transport::shadowsocks::shadowaead {
namespace {

using u8 = std::uint8_t;
using u64 = std::uint64_t;

const u8* U8(const std::byte* p) { return reinterpret_cast<const u8*>(p); }
u8* U8(std::byte* p) { return reinterpret_cast<u8*>(p); }

// A field element of POLYVAL: bit i is bit i % 8 of byte i / 8.
struct Elem {
  u64 lo = 0, hi = 0;
};

Elem Load(const u8* p) {
  Elem e;
  for (int i = 7; i >= 0; --i) {
    e.lo = (e.lo << 8) | p[i];
    e.hi = (e.hi << 8) | p[8 + i];
  }
  return e;
}

void Store(Elem e, u8* p) {
  for (int i = 0; i < 8; ++i) {
    p[i] = u8(e.lo >> (8 * i));
    p[8 + i] = u8(e.hi >> (8 * i));
  }
}

// Multiplication by x^-1 modulo x^128 + x^127 + x^126 + x^121 + 1.
Elem DivX(Elem r) {
  const u64 low = r.lo & 1;
  const u64 mask = 0 - low;
  r.lo ^= low;
  r.hi ^= mask & ((u64(1) << 57) | (u64(1) << 62) | (u64(1) << 63));
  r.lo = (r.lo >> 1) | (r.hi << 63);
  r.hi = (r.hi >> 1) | (low << 63);
  return r;
}

// POLYVAL under one key: dot(a, H) = a·H·x^-128 is the sum of H·x^(i-128)
// over the set bits i of a, so those 128 multiples are made once per key.
class Polyval {
 public:
  explicit Polyval(const u8 h[16]) {
    Elem t = DivX(Load(h));
    for (int i = 127; i >= 0; --i) {
      table_[i] = t;
      t = DivX(t);
    }
  }
  ~Polyval() { OPENSSL_cleanse(table_, sizeof(table_)); }

  // Absorbs `data` zero-padded to whole blocks.
  void Update(const u8* data, size_t len) {
    while (len > 0) {
      u8 block[16] = {};
      const size_t n = std::min<size_t>(16, len);
      std::memcpy(block, data, n);
      Absorb(block);
      data += n;
      len -= n;
    }
  }
  void Absorb(const u8 block[16]) {
    const Elem x = Load(block);
    const Elem a{s_.lo ^ x.lo, s_.hi ^ x.hi};
    Elem r;
    for (int i = 0; i < 64; ++i) {
      const u64 m_lo = 0 - ((a.lo >> i) & 1), m_hi = 0 - ((a.hi >> i) & 1);
      r.lo ^= (table_[i].lo & m_lo) ^ (table_[64 + i].lo & m_hi);
      r.hi ^= (table_[i].hi & m_lo) ^ (table_[64 + i].hi & m_hi);
    }
    s_ = r;
  }
  void Final(u8 out[16]) const { Store(s_, out); }

 private:
  Elem table_[128];
  Elem s_;
};

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// AES in ECB mode, rekeyable; only ever used to encipher whole blocks.
class AesBlocks {
 public:
  explicit AesBlocks(size_t key_size)
      : cipher_(key_size == 16 ? EVP_aes_128_ecb() : EVP_aes_256_ecb()), ctx_(EVP_CIPHER_CTX_new()) {
    if (!ctx_ || EVP_EncryptInit_ex(ctx_.get(), cipher_, nullptr, nullptr, nullptr) != 1) std::abort();
    EVP_CIPHER_CTX_set_padding(ctx_.get(), 0);
  }
  void SetKey(const u8* key) {
    if (EVP_EncryptInit_ex(ctx_.get(), nullptr, nullptr, key, nullptr) != 1) std::abort();
  }
  void Encrypt(const u8* in, u8* out, size_t len) {
    int n = 0;
    EVP_EncryptUpdate(ctx_.get(), out, &n, in, static_cast<int>(len));
  }

 private:
  const EVP_CIPHER* cipher_;
  CtxPtr ctx_;
};

class GcmSiv final : public AeadWithAd {
 public:
  explicit GcmSiv(std::span<const u8> key) : key_size_(key.size()), kgk_(key.size()), enc_(key.size()) {
    kgk_.SetKey(key.data());
  }
  size_t NonceSize() const override { return 12; }

  void SealAd(const u8* nonce, std::span<const u8> ad, std::span<const std::byte> plain, std::byte* out) override {
    u8 tag[16];
    DeriveKeys(nonce);
    Tag(nonce, ad, U8(plain.data()), plain.size(), tag);
    Ctr(tag, U8(plain.data()), U8(out), plain.size());
    std::memcpy(out + plain.size(), tag, 16);
  }

  bool OpenAd(const u8* nonce, std::span<const u8> ad, std::span<const std::byte> sealed, std::byte* out) override {
    if (sealed.size() < kTagSize) return false;
    const size_t len = sealed.size() - kTagSize;
    u8 tag[16], want[16];
    std::memcpy(tag, sealed.data() + len, 16);
    DeriveKeys(nonce);
    Ctr(tag, U8(sealed.data()), U8(out), len);
    Tag(nonce, ad, U8(out), len, want);
    if (CRYPTO_memcmp(tag, want, 16) != 0) {
      OPENSSL_cleanse(out, len);
      return false;
    }
    return true;
  }

 private:
  // The message authentication key and encryption key of this nonce: the
  // first halves of AES(K, LE32(i) || nonce) for i = 0, 1, ...
  void DeriveKeys(const u8* nonce) {
    u8 in[6 * 16], blocks[6 * 16];
    const size_t count = key_size_ == 16 ? 4 : 6;
    for (size_t i = 0; i < count; ++i) {
      std::memset(in + 16 * i, 0, 4);
      in[16 * i] = u8(i);
      std::memcpy(in + 16 * i + 4, nonce, 12);
    }
    kgk_.Encrypt(in, blocks, 16 * count);
    for (size_t i = 0; i < 2; ++i) std::memcpy(auth_key_ + 8 * i, blocks + 16 * i, 8);
    u8 enc_key[32];
    for (size_t i = 2; i < count; ++i) std::memcpy(enc_key + 8 * (i - 2), blocks + 16 * i, 8);
    enc_.SetKey(enc_key);
    OPENSSL_cleanse(enc_key, sizeof(enc_key));
    OPENSSL_cleanse(blocks, sizeof(blocks));
  }

  void Tag(const u8* nonce, std::span<const u8> ad, const u8* plain, size_t len, u8 tag[16]) {
    Polyval p(auth_key_);
    p.Update(ad.data(), ad.size());
    p.Update(plain, len);
    u8 lens[16];
    const u64 ad_bits = u64(ad.size()) * 8, plain_bits = u64(len) * 8;
    for (int i = 0; i < 8; ++i) {
      lens[i] = u8(ad_bits >> (8 * i));
      lens[8 + i] = u8(plain_bits >> (8 * i));
    }
    p.Absorb(lens);
    u8 s[16];
    p.Final(s);
    for (int i = 0; i < 12; ++i) s[i] ^= nonce[i];
    s[15] &= 0x7f;
    enc_.Encrypt(s, tag, 16);
  }

  // Counter mode from the tag with its top bit set; the first four bytes
  // count up as a little-endian number.
  void Ctr(const u8 tag[16], const u8* in, u8* out, size_t len) {
    u8 counter[16];
    std::memcpy(counter, tag, 16);
    counter[15] |= 0x80;
    std::uint32_t c = std::uint32_t(counter[0]) | std::uint32_t(counter[1]) << 8 | std::uint32_t(counter[2]) << 16 |
                      std::uint32_t(counter[3]) << 24;
    constexpr size_t kBatch = 64;
    u8 blocks[kBatch * 16], stream[kBatch * 16];
    while (len > 0) {
      const size_t n = std::min(len, sizeof(blocks));
      const size_t nblocks = (n + 15) / 16;
      for (size_t b = 0; b < nblocks; ++b, ++c) {
        std::memcpy(blocks + 16 * b, counter, 16);
        for (int i = 0; i < 4; ++i) blocks[16 * b + i] = u8(c >> (8 * i));
      }
      enc_.Encrypt(blocks, stream, 16 * nblocks);
      for (size_t i = 0; i < n; ++i) out[i] = in[i] ^ stream[i];
      in += n;
      out += n;
      len -= n;
    }
    OPENSSL_cleanse(stream, sizeof(stream));
  }

  size_t key_size_;
  AesBlocks kgk_;
  AesBlocks enc_;
  u8 auth_key_[16] = {};
};

}  // namespace

Result<AeadWithAdPtr> NewAESGCMSIV(std::span<const u8> key) {
  if (key.size() != 16 && key.size() != 32) return Fail(KeySizeError(32));
  return AeadWithAdPtr(std::make_unique<GcmSiv>(key));
}

}  // namespace harlix::transport::shadowsocks::shadowaead
