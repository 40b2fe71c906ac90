#include "Harlix/transport/shadowsocks/shadowaead/lea_gcm.h"

#include <crypto++/aes.h>
#include <crypto++/gcm.h>
#include <crypto++/lea.h>

#include <cstring>
#include <optional>

namespace harlix::transport::shadowsocks::shadowaead {
namespace {

using u8 = std::uint8_t;

const u8* U8(const std::byte* p) { return reinterpret_cast<const u8*>(p); }
u8* U8(std::byte* p) { return reinterpret_cast<u8*>(p); }

// Keying wants a first IV; every seal and open brings its own.
constexpr u8 kZeroNonce[12] = {};

// Crypto++'s GCM over `Block`, keyed once per direction: a direction only
// ever seals or only ever opens, so each side's tables are made on first
// use.
template <class Block>
class CryptoppGcm final : public Aead {
 public:
  explicit CryptoppGcm(std::span<const u8> key) : key_len_(key.size()) { std::memcpy(key_, key.data(), key.size()); }
  ~CryptoppGcm() override { std::memset(key_, 0, sizeof(key_)); }
  size_t NonceSize() const override { return 12; }
  void Seal(const u8* nonce, std::span<const std::byte> plain, std::byte* out) override {
    if (!enc_) {
      enc_.emplace();
      enc_->SetKeyWithIV(key_, key_len_, kZeroNonce, sizeof(kZeroNonce));
    }
    enc_->EncryptAndAuthenticate(U8(out), U8(out) + plain.size(), kTagSize, nonce, 12, nullptr, 0, U8(plain.data()),
                                 plain.size());
  }
  bool Open(const u8* nonce, std::span<const std::byte> sealed, std::byte* out) override {
    if (sealed.size() < kTagSize) return false;
    if (!dec_) {
      dec_.emplace();
      dec_->SetKeyWithIV(key_, key_len_, kZeroNonce, sizeof(kZeroNonce));
    }
    const size_t len = sealed.size() - kTagSize;
    // The tag is copied out first: `out` may overlap it when opening in place.
    u8 tag[kTagSize];
    std::memcpy(tag, sealed.data() + len, kTagSize);
    return dec_->DecryptAndVerify(U8(out), tag, kTagSize, nonce, 12, nullptr, 0, U8(sealed.data()), len);
  }

 private:
  u8 key_[32];
  size_t key_len_;
  std::optional<typename CryptoPP::GCM<Block>::Encryption> enc_;
  std::optional<typename CryptoPP::GCM<Block>::Decryption> dec_;
};

template <class Block>
Result<AeadPtr> Make(std::span<const u8> key) {
  if (key.size() != 16 && key.size() != 24 && key.size() != 32) return Fail(KeySizeError(32));
  return AeadPtr(std::make_unique<CryptoppGcm<Block>>(key));
}

}  // namespace

Result<AeadPtr> NewLEAGCM(std::span<const u8> key) { return Make<CryptoPP::LEA>(key); }
Result<AeadPtr> NewCryptoppAESGCM(std::span<const u8> key) { return Make<CryptoPP::AES>(key); }

}  // namespace harlix::transport::shadowsocks::shadowaead
