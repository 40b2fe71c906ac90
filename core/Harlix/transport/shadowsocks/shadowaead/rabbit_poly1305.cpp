// Rabbit (Crypto++) with a Poly1305 tag (libsodium) in the RFC 8439
// layout; the construction is described in more_aead.h.
#include <crypto++/rabbit.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "Harlix/transport/shadowsocks/shadowaead/more_aead.h"

namespace harlix::transport::shadowsocks::shadowaead {
namespace {

using u8 = std::uint8_t;

const u8* U8(const std::byte* p) { return reinterpret_cast<const u8*>(p); }
u8* U8(std::byte* p) { return reinterpret_cast<u8*>(p); }

constexpr size_t kNonce = 8;
// Only fills the IV argument when the key is set; Start loads the real nonce before any data is
// processed.
constexpr u8 kZeroIv[kNonce] = {};

// Holds one keyed stream that each seal or open restarts at its nonce. Calls on one object must
// therefore not overlap.
class RabbitPoly1305 final : public AeadWithAd {
 public:
  explicit RabbitPoly1305(std::span<const u8> key) { stream_.SetKeyWithIV(key.data(), key.size(), kZeroIv, kNonce); }
  size_t NonceSize() const override { return kNonce; }

  // Writes the ciphertext and then the tag, so `out` needs plain.size() + kTagSize bytes: 5 bytes
  // of plaintext become 21. Start must come first, as it takes the tag key from the stream and
  // leaves it where the data begins.
  void SealAd(const u8* nonce, std::span<const u8> ad, std::span<const std::byte> plain, std::byte* out) override {
    u8 otk[32];
    Start(nonce, otk);
    Xor(U8(plain.data()), U8(out), plain.size());
    Tag(otk, ad, U8(out), plain.size(), U8(out) + plain.size());
  }

  bool OpenAd(const u8* nonce, std::span<const u8> ad, std::span<const std::byte> sealed, std::byte* out) override {
    if (sealed.size() < kTagSize) return false;
    const size_t len = sealed.size() - kTagSize;
    u8 otk[32], want[kTagSize];
    Start(nonce, otk);
    Tag(otk, ad, U8(sealed.data()), len, want);
    // The tag is compared in constant time and before deciphering, so a forged message leaves
    // `out` untouched.
    if (sodium_memcmp(want, sealed.data() + len, kTagSize) != 0) return false;
    Xor(U8(sealed.data()), U8(out), len);
    return true;
  }

 private:
  // The first 32 keystream bytes of the nonce; the stream then stands at
  // byte 32.
  void Start(const u8* nonce, u8 otk[32]) {
    static const u8 kZero[32] = {};
    // Restarts the keystream for this nonce under the same key, whatever position the last call
    // left it at.
    stream_.Resynchronize(nonce, kNonce);
    // Enciphering zeros yields the bare keystream, which becomes the one-time Poly1305 key.
    stream_.ProcessData(otk, kZero, 32);
  }

  // Crypto++ 8.7's Rabbit gives a wrong result when it enciphers in place,
  // so data that may be in place goes through a copy.
  void Xor(const u8* in, u8* out, size_t len) {
    // Works through the data in pieces while the stream position carries on between them: 1200
    // bytes go as 512, 512 and 176.
    u8 copy[512];
    while (len > 0) {
      const size_t n = std::min(len, sizeof(copy));
      std::memcpy(copy, in, n);
      stream_.ProcessData(out, copy, n);
      in += n;
      out += n;
      len -= n;
    }
    // When sealing, the copy held plaintext.
    sodium_memzero(copy, sizeof(copy));
  }

  // Authenticates the associated data, the ciphertext and both lengths, then wipes `otk`, so a
  // caller can use the key for one tag only.
  static void Tag(u8 otk[32], std::span<const u8> ad, const u8* ct, size_t len, u8 tag[kTagSize]) {
    static const u8 kZero[16] = {};
    crypto_onetimeauth_poly1305_state st;
    crypto_onetimeauth_poly1305_init(&st, otk);
    crypto_onetimeauth_poly1305_update(&st, ad.data(), ad.size());
    // Zeros fill up to a multiple of 16: 5 bytes of associated data get 11, while 0 or 16 bytes
    // get none.
    if (ad.size() % 16) crypto_onetimeauth_poly1305_update(&st, kZero, 16 - ad.size() % 16);
    crypto_onetimeauth_poly1305_update(&st, ct, len);
    if (len % 16) crypto_onetimeauth_poly1305_update(&st, kZero, 16 - len % 16);
    u8 lens[16];
    for (int i = 0; i < 8; ++i) {
      // Lengths are little-endian 64-bit numbers; 300 is stored as 2C 01 and six zeros. They keep
      // the border between associated data and ciphertext unambiguous despite the padding.
      lens[i] = u8(std::uint64_t(ad.size()) >> (8 * i));
      lens[8 + i] = u8(std::uint64_t(len) >> (8 * i));
    }
    crypto_onetimeauth_poly1305_update(&st, lens, sizeof(lens));
    crypto_onetimeauth_poly1305_final(&st, tag);
    sodium_memzero(otk, 32);
  }

  CryptoPP::RabbitWithIV::Encryption stream_;
};

}  // namespace

Result<AeadWithAdPtr> NewRabbitPoly1305(std::span<const u8> key) {
  if (key.size() != 16) return Fail(KeySizeError(16));
  // sodium_init may be called repeatedly; only a negative result means failure.
  if (sodium_init() < 0) return Fail(Error::New("libsodium initialisation failed"));
  return AeadWithAdPtr(std::make_unique<RabbitPoly1305>(key));
}

}  // namespace harlix::transport::shadowsocks::shadowaead
