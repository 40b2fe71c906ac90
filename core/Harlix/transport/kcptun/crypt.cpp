/*
 * Turns a pass phrase and a cipher name into an object that enciphers packets in place. NewBlock
 * stretches the phrase with DeriveKey, hands each cipher the leading bytes it needs, and returns
 * the matching BlockCrypt. The block ciphers run in CFB mode, AES through OpenSSL and the others
 * through CFBCrypt with a block function; Salsa20 and the XOR table work on the packet directly.
 * Each packet is handled from a fresh start, so losing or reordering packets doesn't disturb the
 * others. Clone gives a further instance with the same key.
 */
#include "Harlix/transport/kcptun/crypt.h"

#include <cryptopp/blowfish.h>
#include <cryptopp/cast.h>
#include <cryptopp/des.h>
#include <cryptopp/twofish.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <array>
#include <cstring>
#include <functional>

namespace harlix::transport::kcptun {
namespace {

// The fixed initial vector of the CFB mode (its first 8 bytes for 8-byte
// blocks), the same at both ends of every link.
constexpr std::array<std::uint8_t, 16> kInitialVector = {167, 115, 79,  156, 18,  172, 27,  1,
                                                         164, 21,  242, 193, 252, 120, 230, 107};

// The key derivation salt, composed at run time from its two parts.
std::string KeySalt() {
  std::string salt = "kcp-";
  salt += "go";
  return salt;
}

// The salt of the XOR table's derivation, as kcptun peers use it.
constexpr std::string_view kXorSalt = "sH3CIVoF#rWLtJo6";
// Equal to the largest MTU CheckConfig accepts.
constexpr size_t kXorTableSize = 1500;

std::uint8_t* U8(std::span<std::byte> s) { return reinterpret_cast<std::uint8_t*>(s.data()); }

// CFB over any block cipher given as a block encryption function.
template <size_t kBlock>
class CFBCrypt : public BlockCrypt {
 public:
  using BlockFn = std::function<void(const std::uint8_t*, std::uint8_t*)>;
  explicit CFBCrypt(BlockFn fn) : fn_(std::move(fn)) {}

  void Encrypt(std::span<std::byte> packet) override {
    std::array<std::uint8_t, kBlock> tbl;
    // The chain restarts from the initial vector for each packet, which lets the far end decrypt
    // it without having seen earlier ones.
    fn_(kInitialVector.data(), tbl.data());
    std::uint8_t* p = U8(packet);
    size_t n = packet.size();
    for (; n >= kBlock; n -= kBlock, p += kBlock) {
      for (size_t i = 0; i < kBlock; ++i) p[i] ^= tbl[i];
      // The ciphertext just written is enciphered to make the mask for the next block, so this
      // must follow the XOR.
      fn_(p, tbl.data());
    }
    // The tail is masked with as much of the last block as it needs, so the length never changes:
    // 20 bytes with 16-byte blocks are one full block and 4 bytes.
    for (size_t i = 0; i < n; ++i) p[i] ^= tbl[i];
  }

  void Decrypt(std::span<std::byte> packet) override {
    std::array<std::uint8_t, kBlock> tbl, next;
    fn_(kInitialVector.data(), tbl.data());
    std::uint8_t* p = U8(packet);
    size_t n = packet.size();
    for (; n >= kBlock; n -= kBlock, p += kBlock) {
      // The next mask comes from the ciphertext, so it is computed before the XOR overwrites it.
      // CFB uses the encryption function in this direction too.
      fn_(p, next.data());
      for (size_t i = 0; i < kBlock; ++i) p[i] ^= tbl[i];
      tbl = next;
    }
    for (size_t i = 0; i < n; ++i) p[i] ^= tbl[i];
  }

  // The clone copies the block function; whatever that function holds through a shared pointer is
  // shared, not keyed again.
  std::unique_ptr<BlockCrypt> Clone() const override { return std::make_unique<CFBCrypt>(fn_); }

 private:
  BlockFn fn_;
};

// AES in CFB through OpenSSL (hardware AES where the processor has it).
class AESCrypt : public BlockCrypt {
 public:
  // Any length other than 16 or 24 selects AES-256, which reads 32 key bytes. The contexts exist
  // by now, as member initializers run before this body.
  explicit AESCrypt(std::vector<std::byte> key) : key_(std::move(key)) {
    const EVP_CIPHER* c = key_.size() == 16   ? EVP_aes_128_cfb128()
                          : key_.size() == 24 ? EVP_aes_192_cfb128()
                                              : EVP_aes_256_cfb128();
    const auto* k = reinterpret_cast<const unsigned char*>(key_.data());
    EVP_EncryptInit_ex(enc_, c, nullptr, k, kInitialVector.data());
    EVP_DecryptInit_ex(dec_, c, nullptr, k, kInitialVector.data());
  }
  ~AESCrypt() override {
    EVP_CIPHER_CTX_free(enc_);
    EVP_CIPHER_CTX_free(dec_);
  }
  // A copy would free the same two contexts twice; Clone builds new ones from the key instead.
  AESCrypt(const AESCrypt&) = delete;
  AESCrypt& operator=(const AESCrypt&) = delete;

  void Encrypt(std::span<std::byte> packet) override { Run(enc_, packet); }
  void Decrypt(std::span<std::byte> packet) override { Run(dec_, packet); }
  std::unique_ptr<BlockCrypt> Clone() const override { return std::make_unique<AESCrypt>(key_); }

 private:
  static void Run(EVP_CIPHER_CTX* ctx, std::span<std::byte> packet) {
    // Null cipher and key keep the key schedule, and -1 keeps the direction, so only the vector is
    // reset. Without this, a packet would continue the chain of the one before. It changes the
    // context, so two threads must not use one instance at the same time.
    EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, kInitialVector.data(), -1);
    int out = 0;
    // Input and output are the same buffer. CFB adds no padding, so this one call writes the whole
    // packet and no final step is needed.
    EVP_CipherUpdate(ctx, U8(packet), &out, U8(packet), static_cast<int>(packet.size()));
  }

  std::vector<std::byte> key_;
  EVP_CIPHER_CTX* enc_ = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec_ = EVP_CIPHER_CTX_new();
};

// Salsa20 keyed with the 32 derived bytes; the packet's first 8 bytes (the
// start of its random nonce) are the Salsa20 nonce and stay in the clear.
class Salsa20Crypt : public BlockCrypt {
 public:
  explicit Salsa20Crypt(std::vector<std::byte> key) : key_(std::move(key)) {}
  void Encrypt(std::span<std::byte> packet) override { Run(packet); }
  void Decrypt(std::span<std::byte> packet) override { Run(packet); }
  std::unique_ptr<BlockCrypt> Clone() const override { return std::make_unique<Salsa20Crypt>(key_); }

 private:
  void Run(std::span<std::byte> packet) const {
    // With 8 bytes or fewer there is nothing beyond the nonce, and the packet passes unchanged.
    if (packet.size() <= 8) return;
    std::uint8_t* p = U8(packet);
    // XOR with a key stream undoes itself, which is why both directions call Run. The nonce must
    // stay as it was sent, or the far end would derive another stream.
    crypto_stream_salsa20_xor(p + 8, p + 8, packet.size() - 8, p, reinterpret_cast<const unsigned char*>(key_.data()));
  }
  std::vector<std::byte> key_;
};

// Masks each packet with the same table from its first byte on; applying it twice restores the
// packet. Clones share the table, which is only read.
class XorCrypt : public BlockCrypt {
 public:
  explicit XorCrypt(std::shared_ptr<const std::vector<std::uint8_t>> table) : table_(std::move(table)) {}
  void Encrypt(std::span<std::byte> packet) override { Run(packet); }
  void Decrypt(std::span<std::byte> packet) override { Run(packet); }
  std::unique_ptr<BlockCrypt> Clone() const override { return std::make_unique<XorCrypt>(table_); }

 private:
  void Run(std::span<std::byte> packet) const {
    std::uint8_t* p = U8(packet);
    // Bytes beyond the table's end stay as they are.
    const size_t n = std::min(packet.size(), table_->size());
    for (size_t i = 0; i < n; ++i) p[i] ^= (*table_)[i];
  }
  std::shared_ptr<const std::vector<std::uint8_t>> table_;
};

// The header stays, nothing is enciphered.
class NoneCrypt : public BlockCrypt {
 public:
  void Encrypt(std::span<std::byte>) override {}
  void Decrypt(std::span<std::byte>) override {}
  std::unique_ptr<BlockCrypt> Clone() const override { return std::make_unique<NoneCrypt>(); }
};

std::uint32_t BE32(const std::uint8_t* p) {
  // Widened to 32 bits before the shift, since a byte of 128 or more shifted by 24 would not fit a
  // signed int. The bytes 1, 2, 3, 4 give 0x01020304.
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
void PutBE32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

constexpr std::uint32_t kTeaDelta = 0x9E3779B9;

// TEA with 16 rounds (8 cycles), words big-endian.
CFBCrypt<8>::BlockFn TeaBlock(const std::vector<std::byte>& key) {
  const auto* k8 = reinterpret_cast<const std::uint8_t*>(key.data());
  // Takes the first 16 bytes of the key, which must be at least that long, and copies them into
  // the function so that it doesn't depend on the vector.
  std::array<std::uint32_t, 4> k = {BE32(k8), BE32(k8 + 4), BE32(k8 + 8), BE32(k8 + 12)};
  return [k](const std::uint8_t* in, std::uint8_t* out) {
    std::uint32_t v0 = BE32(in), v1 = BE32(in + 4), sum = 0;
    for (int i = 0; i < 8; ++i) {
      // Sums wrap modulo 2^32, as the cipher requires; after the eighth cycle `sum` is 0xF1BBCDC8.
      sum += kTeaDelta;
      v0 += ((v1 << 4) + k[0]) ^ (v1 + sum) ^ ((v1 >> 5) + k[1]);
      // Uses the v0 just changed, so the two halves can't be swapped or run in parallel.
      v1 += ((v0 << 4) + k[2]) ^ (v0 + sum) ^ ((v0 >> 5) + k[3]);
    }
    PutBE32(out, v0);
    PutBE32(out + 4, v1);
  };
}

// XTEA with 64 rounds, words big-endian.
CFBCrypt<8>::BlockFn XteaBlock(const std::vector<std::byte>& key) {
  const auto* k8 = reinterpret_cast<const std::uint8_t*>(key.data());
  std::array<std::uint32_t, 4> k = {BE32(k8), BE32(k8 + 4), BE32(k8 + 8), BE32(k8 + 12)};
  return [k](const std::uint8_t* in, std::uint8_t* out) {
    std::uint32_t v0 = BE32(in), v1 = BE32(in + 4), sum = 0;
    // Each pass is two rounds, one per half, so 32 passes make the 64.
    for (int i = 0; i < 32; ++i) {
      v0 += (((v1 << 4) ^ (v1 >> 5)) + v1) ^ (sum + k[sum & 3]);
      sum += kTeaDelta;
      // `sum` picks the key word and moves on between the halves: the first pass uses k[0], then
      // k[3], because bits 11 and 12 of 0x9E3779B9 are both set.
      v1 += (((v0 << 4) ^ (v0 >> 5)) + v0) ^ (sum + k[(sum >> 11) & 3]);
    }
    PutBE32(out, v0);
    PutBE32(out + 4, v1);
  };
}

// A Crypto++ block cipher as a block function (its encryption is const and
// may be shared).
template <class Cipher, size_t kBlock>
std::shared_ptr<const BlockCrypt> CryptoppCFB(const std::vector<std::byte>& key, size_t key_size) {
  // The key schedule is built once here and held by the function below, so clones reuse it. Only
  // the first `key_size` bytes of the key count.
  auto c = std::make_shared<typename Cipher::Encryption>(reinterpret_cast<const CryptoPP::byte*>(key.data()), key_size);
  return std::make_shared<CFBCrypt<kBlock>>(
      [c](const std::uint8_t* in, std::uint8_t* out) { c->ProcessBlock(in, out); });
}

// `n` must not exceed the size of `v`; the derived key has 32 bytes.
std::vector<std::byte> First(const std::vector<std::byte>& v, size_t n) { return {v.begin(), v.begin() + n}; }

// SM4 (GB/T 32907) from libcrypto as a block function: one ECB block per
// call, through a context per thread that is keyed again only when another
// key comes.
CFBCrypt<16>::BlockFn Sm4Block(std::vector<std::byte> key) {
  return [key = std::move(key)](const std::uint8_t* in, std::uint8_t* out) {
    struct Slot {
      EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
      std::vector<std::byte> key;
      ~Slot() { EVP_CIPHER_CTX_free(ctx); }
    };
    // One slot serves all SM4 keys on this thread, so packets alternating between two keys rekey
    // it at each switch. It starts with an empty key, which makes the first call set it up.
    thread_local Slot slot;
    if (slot.key != key) {
      EVP_EncryptInit_ex(slot.ctx, EVP_sm4_ecb(), nullptr, reinterpret_cast<const unsigned char*>(key.data()), nullptr);
      EVP_CIPHER_CTX_set_padding(slot.ctx, 0);
      slot.key = key;
    }
    int n = 0;
    EVP_EncryptUpdate(slot.ctx, out, &n, in, 16);
  };
}

}  // namespace

// PBKDF2 with HMAC-SHA1 and 4096 iterations gives 32 bytes that depend on the phrase alone, so
// both ends reach the same key without exchanging it. The cost falls on NewBlock, not on each
// packet.
std::vector<std::byte> DeriveKey(const std::string& key) {
  std::vector<std::byte> out(32);
  const std::string salt = KeySalt();
  PKCS5_PBKDF2_HMAC(key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(salt.data()),
                    static_cast<int>(salt.size()), 4096, EVP_sha1(), 32, U8(out));
  return out;
}

PacketCipher NewBlock(const std::string& key, const std::string& crypt) {
  const std::vector<std::byte> pass = DeriveKey(key);
  PacketCipher out{crypt, nullptr};
  // Leaves the block pointer null, unlike "none", which gives an object that does nothing; callers
  // must test for it.
  if (crypt == "null") return out;
  if (crypt == "none") {
    out.block = std::make_shared<NoneCrypt>();
  } else if (crypt == "aes-128") {
    out.block = std::make_shared<AESCrypt>(First(pass, 16));
  } else if (crypt == "aes-192") {
    out.block = std::make_shared<AESCrypt>(First(pass, 24));
  } else if (crypt == "sm4") {
    out.block = std::make_shared<CFBCrypt<16>>(Sm4Block(First(pass, 16)));
  } else if (crypt == "tea") {
    out.block = std::make_shared<CFBCrypt<8>>(TeaBlock(pass));
  } else if (crypt == "xtea") {
    out.block = std::make_shared<CFBCrypt<8>>(XteaBlock(pass));
  } else if (crypt == "3des") {
    // Three DES keys of 8 bytes each.
    out.block = CryptoppCFB<CryptoPP::DES_EDE3, 8>(pass, 24);
  } else if (crypt == "cast5") {
    out.block = CryptoppCFB<CryptoPP::CAST128, 8>(pass, 16);
  } else if (crypt == "salsa20") {
    out.block = std::make_shared<Salsa20Crypt>(pass);
  } else if (crypt == "twofish") {
    out.block = CryptoppCFB<CryptoPP::Twofish, 16>(pass, 32);
  } else if (crypt == "blowfish") {
    out.block = CryptoppCFB<CryptoPP::Blowfish, 8>(pass, 32);
  } else if (crypt == "xor") {
    auto table = std::make_shared<std::vector<std::uint8_t>>(kXorTableSize);
    // A second derivation stretches the 32 key bytes to the table's 1500, with the derived key as
    // its password.
    PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(pass.data()), static_cast<int>(pass.size()),
                      reinterpret_cast<const unsigned char*>(kXorSalt.data()), static_cast<int>(kXorSalt.size()), 32,
                      EVP_sha1(), static_cast<int>(kXorTableSize), table->data());
    out.block = std::make_shared<XorCrypt>(std::move(table));
  } else {
    // "aes"; CheckConfig refuses a name outside the table before this runs.
    out.crypt = "aes";
    out.block = std::make_shared<AESCrypt>(pass);
  }
  return out;
}

// The match is exact, so "AES" and an empty name are unknown. A name added here needs a branch in
// NewBlock as well, or it would silently select AES.
bool KnownCrypt(const std::string& crypt) {
  static constexpr std::string_view kNames[] = {"aes",   "aes-128", "aes-192", "sm4",  "salsa20", "blowfish", "twofish",
                                                "cast5", "3des",    "tea",     "xtea", "xor",     "none",     "null"};
  for (std::string_view n : kNames) {
    if (crypt == n) return true;
  }
  return false;
}

}  // namespace harlix::transport::kcptun
