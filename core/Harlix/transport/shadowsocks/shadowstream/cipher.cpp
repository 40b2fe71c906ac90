/*
 * Turns a key into a shared, immutable cipher object, which then makes one stateful keystream
 * object per IV. The public factories check the key where a fixed size is needed, copy it and
 * choose the implementation: OpenSSL for AES, libsodium for ChaCha and Crypto++ for RC4. Encrypter
 * and Decrypter hand out independent streams, so several can run from the same cipher. Each stream
 * remembers its position between calls, so both ends must process the bytes in order, though they
 * may cut them into different pieces.
 */
#include "Harlix/transport/shadowsocks/shadowstream/cipher.h"

// Must come before arc4.h: Crypto++ declares the CryptoPP::Weak namespace used below only when
// this is set.
#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <crypto++/arc4.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <cstring>
#include <string>

namespace harlix::transport::shadowsocks::shadowstream {
namespace {

using u8 = std::uint8_t;
const u8* U8(const std::byte* p) { return reinterpret_cast<const u8*>(p); }
u8* U8(std::byte* p) { return reinterpret_cast<u8*>(p); }

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

class EvpStream final : public Stream {
 public:
  // Takes ownership of an already initialised context, which holds the key schedule and the
  // keystream position.
  explicit EvpStream(EVP_CIPHER_CTX* c) : ctx_(c) {}
  void XORKeyStream(std::byte* dst, std::span<const std::byte> src) override {
    int n = 0;
    // These modes act as stream ciphers, so the output is as long as the input and n needs no
    // further use. The length is passed as an int, so one call must stay within INT_MAX bytes.
    if (!src.empty()) EVP_CipherUpdate(ctx_.get(), U8(dst), &n, U8(src.data()), static_cast<int>(src.size()));
  }

 private:
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx_;
};

// AES-CTR and AES-CFB through OpenSSL; CFB's two directions differ.
class AesCipher final : public Cipher {
 public:
  AesCipher(std::vector<u8> key, bool cfb) : key_(std::move(key)), cfb_(cfb) {}
  // In CTR the direction flag changes nothing, but CFB feeds the ciphertext back, which is the
  // input when deciphering and the output when enciphering.
  Result<StreamPtr> Decrypter(std::span<const u8> iv) const override { return Make(iv, 0); }
  Result<StreamPtr> Encrypter(std::span<const u8> iv) const override { return Make(iv, 1); }
  size_t IVSize() const override { return 16; }

 private:
  // The key length alone selects the AES variant. The IV must hold IVSize() bytes, because OpenSSL
  // gets only a pointer and reads 16 from it.
  Result<StreamPtr> Make(std::span<const u8> iv, int enc) const {
    const EVP_CIPHER* c = nullptr;
    switch (key_.size()) {
      case 16:
        c = cfb_ ? EVP_aes_128_cfb128() : EVP_aes_128_ctr();
        break;
      case 24:
        c = cfb_ ? EVP_aes_192_cfb128() : EVP_aes_192_ctr();
        break;
      // Stands for 32 bytes, since the factories admit only lengths of 16, 24 and 32.
      default:
        c = cfb_ ? EVP_aes_256_cfb128() : EVP_aes_256_ctr();
        break;
    }
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (!ctx || EVP_CipherInit_ex(ctx, c, nullptr, key_.data(), iv.data(), enc) != 1) {
      // Freeing a null context does nothing, so this branch serves both a failed allocation and a
      // failed initialisation.
      EVP_CIPHER_CTX_free(ctx);
      return Fail(Error::New("cipher initialisation failed"));
    }
    return StreamPtr(std::make_unique<EvpStream>(ctx));
  }
  std::vector<u8> key_;
  bool cfb_;
};

// The three ChaCha kinds through libsodium's block-counter functions; the
// rest of a partly used block is kept for the next call.
enum class ChaChaKind { kOriginal, kIetf, kX };

class ChaChaStream final : public Stream {
 public:
  // The IV must fit nonce_, which ChaChaCipher::Make ensures by checking its length first. An 8 or
  // 12 byte IV leaves a zero tail that the matching libsodium function does not read.
  ChaChaStream(ChaChaKind kind, const u8* key, std::span<const u8> iv) : kind_(kind) {
    std::memcpy(key_, key, 32);
    std::memcpy(nonce_, iv.data(), iv.size());
  }
  // sodium_memzero is used because a plain memset on a dying object may be optimised away.
  ~ChaChaStream() override { sodium_memzero(key_, sizeof(key_)); }
  // Works in three steps: use up the kept block, cipher whole blocks directly, then open a new
  // block for the tail. On a fresh stream, 100 bytes take one whole block and 36 bytes of the
  // second, leaving counter_ at 2 and left_ at 28. A following call of 30 bytes takes those 28,
  // then 2 from block 2, leaving left_ at 62.
  void XORKeyStream(std::byte* dst, std::span<const std::byte> src) override {
    size_t off = 0;
    while (off < src.size() && left_ > 0) {
      // The unused bytes sit at the end of block_, so with 28 left the next one is at index 36.
      dst[off] = src[off] ^ std::byte(block_[64 - left_]);
      --left_;
      ++off;
    }
    // Rounds down to full blocks, as the counter can only address block starts; 130 remaining
    // bytes give 128 here and 2 for the tail.
    const size_t whole = (src.size() - off) / 64 * 64;
    if (whole) {
      Xor(U8(dst + off), U8(src.data() + off), whole);
      counter_ += whole / 64;
      off += whole;
    }
    if (off < src.size()) {
      // XORing zeros with the keystream yields the raw keystream, so the old contents must be
      // cleared first.
      std::memset(block_, 0, 64);
      Xor(block_, block_, 64);
      ++counter_;
      left_ = 64;
      while (off < src.size()) {
        dst[off] = src[off] ^ std::byte(block_[64 - left_]);
        --left_;
        ++off;
      }
    }
  }

 private:
  void Xor(u8* out, const u8* in, size_t n) {
    switch (kind_) {
      case ChaChaKind::kOriginal:
        crypto_stream_chacha20_xor_ic(out, in, n, nonce_, counter_, key_);
        break;
      case ChaChaKind::kIetf:
        crypto_stream_chacha20_ietf_xor_ic(out, in, n, nonce_, static_cast<std::uint32_t>(counter_), key_);
        break;
      case ChaChaKind::kX:
        crypto_stream_xchacha20_xor_ic(out, in, n, nonce_, counter_, key_);
        break;
    }
  }
  ChaChaKind kind_;
  u8 key_[32];
  u8 nonce_[24] = {};
  // Number of the next block to generate; a block held in block_ is already counted.
  std::uint64_t counter_ = 0;
  u8 block_[64] = {};
  // Keystream bytes of block_ not yet used, from 0 to 64.
  size_t left_ = 0;
};

class ChaChaCipher final : public Cipher {
 public:
  ChaChaCipher(std::vector<u8> key, ChaChaKind kind) : key_(std::move(key)), kind_(kind) {}
  Result<StreamPtr> Decrypter(std::span<const u8> iv) const override { return Make(iv); }
  Result<StreamPtr> Encrypter(std::span<const u8> iv) const override { return Make(iv); }
  size_t IVSize() const override { return kind_ == ChaChaKind::kOriginal ? 8 : kind_ == ChaChaKind::kIetf ? 12 : 24; }

 private:
  Result<StreamPtr> Make(std::span<const u8> iv) const {
    // Keeps a wrong-sized IV from reaching the fixed nonce array in ChaChaStream.
    if (iv.size() != IVSize()) return Fail(Error::New("iv size error"));
    return StreamPtr(std::make_unique<ChaChaStream>(kind_, key_.data(), iv));
  }
  std::vector<u8> key_;
  ChaChaKind kind_;
};

class Rc4Stream final : public Stream {
 public:
  explicit Rc4Stream(const u8 key[16]) { rc4_.SetKey(key, 16); }
  void XORKeyStream(std::byte* dst, std::span<const std::byte> src) override {
    rc4_.ProcessData(U8(dst), U8(src.data()), src.size());
  }

 private:
  CryptoPP::Weak::ARC4 rc4_;
};

// RC4 keyed with MD5(key followed by IV).
class Rc4Md5Cipher final : public Cipher {
 public:
  explicit Rc4Md5Cipher(std::vector<u8> key) : key_(std::move(key)) {}
  Result<StreamPtr> Decrypter(std::span<const u8> iv) const override { return Make(iv); }
  Result<StreamPtr> Encrypter(std::span<const u8> iv) const override { return Make(iv); }
  size_t IVSize() const override { return 16; }

 private:
  // Hashing key and IV together gives each IV its own RC4 key, as RC4 has no IV input. A 16 byte
  // key and a 16 byte IV make 32 bytes of material and a 16 byte digest, exactly what Rc4Stream
  // reads.
  Result<StreamPtr> Make(std::span<const u8> iv) const {
    std::vector<u8> material(key_);
    material.insert(material.end(), iv.begin(), iv.end());
    u8 rc4key[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_Digest(material.data(), material.size(), rc4key, &len, EVP_md5(), nullptr);
    return StreamPtr(std::make_unique<Rc4Stream>(rc4key));
  }
  std::vector<u8> key_;
};

bool AesKeySize(size_t n) { return n == 16 || n == 24 || n == 32; }

Result<CipherPtr> MakeChaCha(std::span<const u8> key, ChaChaKind kind) {
  if (key.size() != 32) return Fail(KeySizeError(32));
  // sodium_init may be called repeatedly and returns 1 when already done, so only a negative
  // result is a failure.
  if (sodium_init() < 0) return Fail(Error::New("libsodium initialisation failed"));
  return CipherPtr(std::make_shared<ChaChaCipher>(std::vector<u8>(key.begin(), key.end()), kind));
}

}  // namespace

Error KeySizeError(size_t need) { return Error::New("key size error: need " + std::to_string(need) + " bytes"); }

// Takes a key of any length, because MD5 reduces it to the RC4 key size.
Result<CipherPtr> RC4MD5(std::span<const u8> key) {
  return CipherPtr(std::make_shared<Rc4Md5Cipher>(std::vector<u8>(key.begin(), key.end())));
}
Result<CipherPtr> AESCTR(std::span<const u8> key) {
  if (!AesKeySize(key.size())) return Fail(KeySizeError(32));
  return CipherPtr(std::make_shared<AesCipher>(std::vector<u8>(key.begin(), key.end()), false));
}
Result<CipherPtr> AESCFB(std::span<const u8> key) {
  if (!AesKeySize(key.size())) return Fail(KeySizeError(32));
  return CipherPtr(std::make_shared<AesCipher>(std::vector<u8>(key.begin(), key.end()), true));
}
Result<CipherPtr> ChaCha20(std::span<const u8> key) { return MakeChaCha(key, ChaChaKind::kOriginal); }
Result<CipherPtr> Chacha20IETF(std::span<const u8> key) { return MakeChaCha(key, ChaChaKind::kIetf); }
Result<CipherPtr> Xchacha20(std::span<const u8> key) { return MakeChaCha(key, ChaChaKind::kX); }

}  // namespace harlix::transport::shadowsocks::shadowstream
