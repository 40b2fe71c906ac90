/*
 * Seals and opens byte strings under one key per object, with a 16-byte tag placed right behind
 * the ciphertext. The constructor functions check the key length and then pick an implementation:
 * OpenSSL for AES-GCM, AES-CCM and ChaCha20-Poly1305, libsodium for XChaCha20-Poly1305, and a
 * construction written out here for ChaCha with a chosen round count. The extended-nonce form of
 * the latter derives a fresh key from each nonce and passes the work to the 12-byte-nonce form.
 * The caller brings the nonce for every call and must not repeat one under the same key when
 * sealing, as nothing here keeps count. Seal has no way to report failure, while Open answers
 * false.
 */
#include "Harlix/transport/shadowsocks/shadowaead/aead.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <cstring>
#include <string>

#include "Harlix/common/ossl/fetched.h"
#include "Harlix/transport/shadowsocks/shadowaead/chacha.h"

namespace harlix::transport::shadowsocks::shadowaead {
namespace {

using u8 = std::uint8_t;
using common::ossl::Fetched;
using OsslCipher = common::ossl::Cipher;

const u8* U8(const std::byte* p) { return reinterpret_cast<const u8*>(p); }
u8* U8(std::byte* p) { return reinterpret_cast<u8*>(p); }

// Freeing through OpenSSL also clears the key schedule held in the context.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// An OpenSSL AEAD (GCM, CCM, ChaCha20-Poly1305) with the key set once per
// direction; every seal or open only loads the next nonce.
class EvpAead final : public Aead {
 public:
  static Result<AeadPtr> Make(const EVP_CIPHER* cipher, std::span<const u8> key, bool ccm) {
    // A null cipher is turned into an error here, because Ctx aborts the process if setup fails
    // later.
    if (!cipher) return Fail(Error::New("cipher not available"));
    auto a = std::unique_ptr<EvpAead>(new EvpAead(cipher, key, ccm));
    return AeadPtr(std::move(a));
  }

  // OPENSSL_cleanse is used since a plain memset on a dying object may be optimised away.
  ~EvpAead() override { OPENSSL_cleanse(key_, sizeof(key_)); }

  size_t NonceSize() const override { return 12; }

  void Seal(const u8* nonce, std::span<const std::byte> plain, std::byte* out) override {
    EVP_CIPHER_CTX* c = Ctx(enc_, 1);
    int n = 0;
    // Null cipher and key leave those set by Ctx in place, so only the nonce changes and the key
    // schedule is reused.
    EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, nonce);
    if (ccm_) {
      // CCM mixes the message length into its first block, so the total must be declared before
      // the data; null input and output with a length does that.
      EVP_EncryptUpdate(c, nullptr, &n, nullptr, static_cast<int>(plain.size()));
      // CCM computes its tag in the data step, so it runs also for no data.
      u8 none = 0;
      // A null input pointer would count as another length declaration, so an empty message passes
      // the address of a dummy byte with length 0.
      EVP_EncryptUpdate(c, plain.empty() ? &none : U8(out), &n, plain.empty() ? &none : U8(plain.data()),
                        static_cast<int>(plain.size()));
    } else if (!plain.empty()) {
      EVP_EncryptUpdate(c, U8(out), &n, U8(plain.data()), static_cast<int>(plain.size()));
    }
    // Final adds no ciphertext in these modes, but it completes the GCM and Poly1305 tags and so
    // has to come before the tag is fetched.
    EVP_EncryptFinal_ex(c, U8(out) + plain.size(), &n);
    // For 5 bytes of plaintext the ciphertext fills out[0..4] and the tag out[5..20].
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, kTagSize, U8(out) + plain.size());
  }

  // Outside CCM the plaintext reaches `out` before the tag is compared, so after a false result
  // the contents of `out` must be thrown away.
  bool Open(const u8* nonce, std::span<const std::byte> sealed, std::byte* out) override {
    // Without this check the subtraction below would wrap around to a huge length.
    if (sealed.size() < kTagSize) return false;
    const size_t len = sealed.size() - kTagSize;
    EVP_CIPHER_CTX* c = Ctx(dec_, 0);
    int n = 0;
    // The tag is copied out first: `out` may overlap it when opening in place.
    u8 tag[kTagSize];
    std::memcpy(tag, sealed.data() + len, kTagSize);
    if (ccm_) {
      EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, nonce);
      // CCM verifies inside the data step, so the expected tag must be set first; there is no
      // Final call on this path.
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag);
      if (EVP_DecryptUpdate(c, nullptr, &n, nullptr, static_cast<int>(len)) != 1) return false;
      // As in Seal, the empty message still needs a data step with non-null pointers, or its tag
      // would go unchecked.
      if (len == 0) {
        u8 dummy;
        return EVP_DecryptUpdate(c, &dummy, &n, &dummy, 0) == 1;
      }
      return EVP_DecryptUpdate(c, U8(out), &n, U8(sealed.data()), static_cast<int>(len)) == 1;
    }
    EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, nonce);
    // An empty message skips this step: its `out` may be null, which OpenSSL would take to mean
    // associated data.
    if (len != 0 && EVP_DecryptUpdate(c, U8(out), &n, U8(sealed.data()), static_cast<int>(len)) != 1) return false;
    // The tag may be set after the data here, but must be there before Final, which does the
    // comparison.
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag);
    return EVP_DecryptFinal_ex(c, U8(out) + len, &n) == 1;
  }

 private:
  // The key may have at most 32 bytes, the size of key_. A 16-byte key fills only the first half,
  // and AES-128 reads no further.
  EvpAead(const EVP_CIPHER* cipher, std::span<const u8> key, bool ccm) : cipher_(cipher), ccm_(ccm) {
    std::memcpy(key_, key.data(), key.size());
  }
  // A connection direction only ever seals or only ever opens, so each
  // context (and its key schedule) is made on first use.
  EVP_CIPHER_CTX* Ctx(CtxPtr& slot, int enc) {
    if (!slot) {
      slot.reset(EVP_CIPHER_CTX_new());
      EVP_CIPHER_CTX* c = slot.get();
      // The order matters: cipher first, then nonce and tag lengths, and the key last, because CCM
      // builds both lengths into its state when the key is set. A 12-byte nonce leaves CCM 15 - 12
      // = 3 bytes for the message length.
      if (!c || EVP_CipherInit_ex(c, cipher_, nullptr, nullptr, nullptr, enc) != 1 ||
          EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr) != 1 ||
          (ccm_ && EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, kTagSize, nullptr) != 1) ||
          EVP_CipherInit_ex(c, nullptr, nullptr, key_, nullptr, enc) != 1) {
        // Cannot happen for the fixed key sizes; a context that failed here
        // would fail every tag check, never pass data unauthenticated.
        std::abort();
      }
    }
    return slot.get();
  }

  // Borrowed: it is not released here and must outlive this object.
  const EVP_CIPHER* cipher_;
  // Kept for the object's whole life because either context may be made long after construction.
  u8 key_[32];
  bool ccm_;
  CtxPtr enc_;
  CtxPtr dec_;
};

// Holds only the key; each call passes key and nonce to libsodium's detached functions, so nothing
// carries over between calls.
class XChachaAead final : public Aead {
 public:
  // Copies 32 bytes whatever the span's size, so the caller must have checked the length.
  explicit XChachaAead(std::span<const u8> key) { std::memcpy(key_, key.data(), sizeof(key_)); }
  ~XChachaAead() override { sodium_memzero(key_, sizeof(key_)); }
  size_t NonceSize() const override { return crypto_aead_xchacha20poly1305_ietf_NPUBBYTES; }
  void Seal(const u8* nonce, std::span<const std::byte> plain, std::byte* out) override {
    crypto_aead_xchacha20poly1305_ietf_encrypt_detached(U8(out), U8(out) + plain.size(), nullptr, U8(plain.data()),
                                                        plain.size(), nullptr, 0, nullptr, nonce, key_);
  }
  bool Open(const u8* nonce, std::span<const std::byte> sealed, std::byte* out) override {
    if (sealed.size() < kTagSize) return false;
    const size_t len = sealed.size() - kTagSize;
    u8 tag[kTagSize];
    std::memcpy(tag, sealed.data() + len, kTagSize);
    // libsodium returns 0 only when the tag matches, and checks it before deciphering.
    return crypto_aead_xchacha20poly1305_ietf_decrypt_detached(U8(out), nullptr, U8(sealed.data()), len, tag, nullptr,
                                                               0, nonce, key_) == 0;
  }

 private:
  u8 key_[32];
};

// RFC 8439's AEAD over ChaCha with a chosen round count: the Poly1305 key is
// block 0, the payload is enciphered from block 1, the tag covers the padded
// ciphertext and the lengths (no associated data here). The keystream is
// keyed once; every seal or open only positions it.
class ChachaRoundsAead final : public Aead {
 public:
  ChachaRoundsAead(std::span<const u8> key, int rounds) : stream_(key.data(), rounds) {}
  size_t NonceSize() const override { return 12; }
  void SetKey(const u8 key[32]) { stream_.SetKey(key); }
  void Seal(const u8* nonce, std::span<const std::byte> plain, std::byte* out) override {
    // The keystream is XORed in place, so the plaintext is first brought to `out`; memmove allows
    // the two ranges to overlap.
    if (out != plain.data() && !plain.empty()) std::memmove(out, plain.data(), plain.size());
    std::span<std::byte> body(out, plain.size());
    u8 otk[64];
    // Must run before Xor: it takes block 0 for the tag key and leaves the stream at block 1. Tag
    // comes last because it covers the ciphertext.
    Start(nonce, otk);
    stream_.Xor(body);
    Tag(otk, body, U8(out) + plain.size());
  }
  bool Open(const u8* nonce, std::span<const std::byte> sealed, std::byte* out) override {
    if (sealed.size() < kTagSize) return false;
    const size_t len = sealed.size() - kTagSize;
    u8 otk[64], tag[kTagSize];
    Start(nonce, otk);
    Tag(otk, sealed.first(len), tag);
    // The comparison takes the same time wherever the bytes differ, and `out` is untouched until
    // it succeeds.
    if (sodium_memcmp(tag, sealed.data() + len, kTagSize) != 0) return false;
    if (out != sealed.data() && len) std::memmove(out, sealed.data(), len);
    // Tag did not move the keystream, so it still stands at block 1, where Seal began.
    stream_.Xor(std::span<std::byte>(out, len));
    return true;
  }

 private:
  // Block 0 of the nonce's keystream (the one-time Poly1305 key); the
  // stream then stands at block 1.
  void Start(const u8* nonce, u8 otk[64]) {
    // XORing the keystream over zeros yields the keystream itself.
    std::memset(otk, 0, 64);
    stream_.Start(nonce, 0);
    // Poly1305 uses only the first 32 bytes, but the whole 64-byte block is drawn so that the
    // payload starts on block 1.
    stream_.Xor(std::span(reinterpret_cast<std::byte*>(otk), 64));
  }
  static void Tag(u8 otk[64], std::span<const std::byte> ct, u8 tag[kTagSize]) {
    crypto_onetimeauth_poly1305_state st;
    crypto_onetimeauth_poly1305_init(&st, otk);
    crypto_onetimeauth_poly1305_update(&st, U8(ct.data()), ct.size());
    static const u8 kZero[16] = {};
    // Zeros fill up the last 16-byte block: 20 bytes of ciphertext get 16 - 4 = 12, and 32 bytes
    // get none.
    if (ct.size() % 16) crypto_onetimeauth_poly1305_update(&st, kZero, 16 - ct.size() % 16);
    u8 lens[16] = {};
    const std::uint64_t n = ct.size();
    // The first 8 bytes stay zero as the length of the absent associated data; the ciphertext
    // length follows in little-endian order, so 300 gives lens[8] = 0x2C and lens[9] = 0x01.
    for (int i = 0; i < 8; ++i) lens[8 + i] = u8(n >> (8 * i));
    crypto_onetimeauth_poly1305_update(&st, lens, sizeof(lens));
    crypto_onetimeauth_poly1305_final(&st, tag);
    // Wipes the caller's buffer, so the one-time key is gone once the tag is made.
    sodium_memzero(otk, 64);
  }
  ChaChaIetf stream_;
};

// XChaCha over a chosen round count: per nonce, HChaCha of the key and the
// nonce's first 16 bytes keys the RFC 8439 AEAD whose nonce is four zero
// bytes and the last 8 nonce bytes.
class XChachaRoundsAead final : public Aead {
 public:
  // The key given to inner_ here never enciphers anything, as Inner replaces it before each use.
  XChachaRoundsAead(std::span<const u8> key, int rounds) : rounds_(rounds), inner_(key, rounds) {
    std::memcpy(key_, key.data(), sizeof(key_));
  }
  ~XChachaRoundsAead() override { sodium_memzero(key_, sizeof(key_)); }
  size_t NonceSize() const override { return 24; }
  void Seal(const u8* nonce, std::span<const std::byte> plain, std::byte* out) override {
    u8 inner[12];
    // Inner has filled the 12-byte nonce by the time Seal runs, since the array is passed as a
    // pointer.
    Inner(nonce, inner).Seal(inner, plain, out);
  }
  bool Open(const u8* nonce, std::span<const std::byte> sealed, std::byte* out) override {
    u8 inner[12];
    return Inner(nonce, inner).Open(inner, sealed, out);
  }

 private:
  ChachaRoundsAead& Inner(const u8* nonce, u8 inner[12]) {
    u8 sub[32];
    // HChaCha takes nonce bytes 0 to 15; bytes 16 to 23 end up in inner[4..11], so all 24 affect
    // the result.
    HChaCha(rounds_, key_, nonce, sub);
    inner_.SetKey(sub);
    sodium_memzero(sub, sizeof(sub));
    std::memset(inner, 0, 4);
    std::memcpy(inner + 4, nonce + 16, 8);
    return inner_;
  }
  int rounds_;
  u8 key_[32];
  ChachaRoundsAead inner_;
};

}  // namespace

// One shared instance, built on the first call and valid until the program ends.
const Error& ErrAuthentication() {
  static const Error e = Error::New("message authentication failed", ErrorKind::kInvalid);
  return e;
}

Error KeySizeError(size_t need) { return Error::New("key size error: need " + std::to_string(need) + " bytes"); }

Result<AeadPtr> NewAESGCM(std::span<const u8> key) {
  switch (key.size()) {
    case 16:
      return EvpAead::Make(Fetched(OsslCipher::kAes128Gcm), key, false);
    case 24:
      return EvpAead::Make(Fetched(OsslCipher::kAes192Gcm), key, false);
    case 32:
      return EvpAead::Make(Fetched(OsslCipher::kAes256Gcm), key, false);
  }
  // The message names 32 bytes for every refused length, although 16 and 24 are accepted too.
  return Fail(KeySizeError(32));
}

Result<AeadPtr> NewAESCCM(std::span<const u8> key) {
  switch (key.size()) {
    case 16:
      return EvpAead::Make(Fetched(OsslCipher::kAes128Ccm), key, true);
    case 24:
      return EvpAead::Make(Fetched(OsslCipher::kAes192Ccm), key, true);
    case 32:
      // The true flag sends the object down the CCM path, which needs its length and tag steps in
      // another order.
      return EvpAead::Make(Fetched(OsslCipher::kAes256Ccm), key, true);
  }
  return Fail(KeySizeError(32));
}

Result<AeadPtr> NewChacha20Poly1305(std::span<const u8> key) {
  if (key.size() != 32) return Fail(KeySizeError(32));
  return EvpAead::Make(Fetched(OsslCipher::kChacha20Poly1305), key, false);
}

Result<AeadPtr> NewXChacha20Poly1305(std::span<const u8> key) {
  if (key.size() != 32) return Fail(KeySizeError(32));
  // sodium_init may be called repeatedly; it returns 1 when already done, so only a negative value
  // is a failure.
  if (sodium_init() < 0) return Fail(Error::New("libsodium initialisation failed"));
  return AeadPtr(std::make_unique<XChachaAead>(key));
}

Result<AeadPtr> NewChachaPoly1305WithRounds(std::span<const u8> key, int rounds) {
  if (key.size() != 32) return Fail(KeySizeError(32));
  if (sodium_init() < 0) return Fail(Error::New("libsodium initialisation failed"));
  return AeadPtr(std::make_unique<ChachaRoundsAead>(key, rounds));
}

Result<AeadPtr> NewXChachaPoly1305WithRounds(std::span<const u8> key, int rounds) {
  if (key.size() != 32) return Fail(KeySizeError(32));
  if (sodium_init() < 0) return Fail(Error::New("libsodium initialisation failed"));
  return AeadPtr(std::make_unique<XChachaRoundsAead>(key, rounds));
}

Result<AeadPtr> NewChacha8Poly1305(std::span<const u8> key) { return NewChachaPoly1305WithRounds(key, 8); }

}  // namespace harlix::transport::shadowsocks::shadowaead
