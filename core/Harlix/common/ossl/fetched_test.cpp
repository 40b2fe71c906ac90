#include "Harlix/common/ossl/fetched.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace harlix::common::ossl {
namespace {

constexpr Md kMds[] = {Md::kSha1,     Md::kSha256,   Md::kSha384,   Md::kSha512,
                       Md::kSha3_256, Md::kSha3_512, Md::kShake128, Md::kShake256};
constexpr const char* kMdNames[] = {"SHA1",     "SHA2-256", "SHA2-384",  "SHA2-512",
                                    "SHA3-256", "SHA3-512", "SHAKE-128", "SHAKE-256"};
constexpr Cipher kCiphers[] = {Cipher::kAes128Gcm,        Cipher::kAes192Gcm, Cipher::kAes256Gcm,
                               Cipher::kAes128Ccm,        Cipher::kAes192Ccm, Cipher::kAes256Ccm,
                               Cipher::kChacha20Poly1305, Cipher::kAes128Cbc, Cipher::kAes256Cbc};
constexpr const char* kCipherNames[] = {"AES-128-GCM", "AES-192-GCM",       "AES-256-GCM", "AES-128-CCM", "AES-192-CCM",
                                        "AES-256-CCM", "ChaCha20-Poly1305", "AES-128-CBC", "AES-256-CBC"};

std::string Hex(const std::uint8_t* p, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += "0123456789abcdef"[p[i] >> 4], s += "0123456789abcdef"[p[i] & 15];
  return s;
}

ByteView View(const char* s) { return {reinterpret_cast<const std::uint8_t*>(s), std::strlen(s)}; }

// What one thread saw: the handles it was given and the results it got
// from them.
struct Seen {
  std::array<const EVP_MD*, std::size(kMds)> mds{};
  std::array<const EVP_CIPHER*, std::size(kCiphers)> ciphers{};
  EVP_MAC* hmac = nullptr;
  std::string hmac_sha256, hkdf_sha1, sealed;
};

// Each test runs in a process of its own, so the threads here are the
// first to ask for every algorithm: they race on the very first fetch.
TEST(Fetched, ManyThreadsAtOnceGetOneWorkingFetchOfEachAlgorithm) {
  constexpr int kThreads = 16;
  std::vector<Seen> seen(kThreads);
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Seen& s = seen[t];
      start.arrive_and_wait();
      // Half the threads walk the table backwards, so that first uses
      // meet in different slots.
      for (std::size_t i = 0; i < std::size(kMds); ++i) {
        const std::size_t k = t % 2 ? std::size(kMds) - 1 - i : i;
        s.mds[k] = Fetched(kMds[k]);
      }
      for (std::size_t i = 0; i < std::size(kCiphers); ++i) {
        const std::size_t k = t % 2 ? std::size(kCiphers) - 1 - i : i;
        s.ciphers[k] = Fetched(kCiphers[k]);
      }
      s.hmac = FetchedHmac();
      // RFC 4231, test case 2.
      std::uint8_t mac[32];
      HmacInto(Fetched(Md::kSha256), View("Jefe"), {View("what do ya want "), View("for nothing?")}, mac);
      s.hmac_sha256 = Hex(mac, sizeof mac);
      // RFC 5869, test case 4 (HKDF-SHA1).
      const std::vector<std::uint8_t> ikm(11, 0x0b),
          salt = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
          info = {0xf0, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9};
      std::uint8_t prk[20], okm[42];
      HkdfExtract(Fetched(Md::kSha1), salt, ikm, prk);
      HkdfExpand(Fetched(Md::kSha1), ByteView(prk), info, okm);
      s.hkdf_sha1 = Hex(okm, sizeof okm);
      // The shared cipher object seals on this thread's own context.
      const std::uint8_t key[16] = {}, iv[12] = {};
      std::uint8_t tag[16];
      int len = 0;
      EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
      if (EVP_EncryptInit_ex2(ctx, Fetched(Cipher::kAes128Gcm), key, iv, nullptr) == 1 &&
          EVP_EncryptFinal_ex(ctx, tag, &len) == 1 &&
          EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, sizeof tag, tag) == 1) {
        s.sealed = Hex(tag, sizeof tag);
      }
      EVP_CIPHER_CTX_free(ctx);
    });
  }
  for (auto& t : threads) t.join();

  for (std::size_t k = 0; k < std::size(kMds); ++k) {
    SCOPED_TRACE(kMdNames[k]);
    ASSERT_NE(seen[0].mds[k], nullptr);
    EXPECT_TRUE(EVP_MD_is_a(seen[0].mds[k], kMdNames[k]));
    EXPECT_NE(EVP_MD_get0_provider(seen[0].mds[k]), nullptr) << "a legacy handle, not a fetched one";
    for (const Seen& s : seen) EXPECT_EQ(s.mds[k], seen[0].mds[k]);
  }
  for (std::size_t k = 0; k < std::size(kCiphers); ++k) {
    SCOPED_TRACE(kCipherNames[k]);
    ASSERT_NE(seen[0].ciphers[k], nullptr);
    EXPECT_TRUE(EVP_CIPHER_is_a(seen[0].ciphers[k], kCipherNames[k]));
    EXPECT_NE(EVP_CIPHER_get0_provider(seen[0].ciphers[k]), nullptr);
    for (const Seen& s : seen) EXPECT_EQ(s.ciphers[k], seen[0].ciphers[k]);
  }
  ASSERT_NE(seen[0].hmac, nullptr);
  EXPECT_TRUE(EVP_MAC_is_a(seen[0].hmac, "HMAC"));
  for (const Seen& s : seen) {
    EXPECT_EQ(s.hmac, seen[0].hmac);
    EXPECT_EQ(s.hmac_sha256, "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    EXPECT_EQ(s.hkdf_sha1, "085a01ea1b10f36933068b56efa5ad81a4f14b822f5b091568a9cdd4f155fda2c22e422478d305f3f896");
    // AES-128-GCM of nothing under the zero key and nonce (the GCM
    // specification's test case 1).
    EXPECT_EQ(s.sealed, "58e2fccefa7e3061367f1d57a4e7455a");
  }
}

// Legacy handles lead to the table's fetched objects; others pass through.
TEST(Fetched, LegacyHandlesMapToTheFetchedDigests) {
  EXPECT_EQ(Fetched(EVP_sha1()), Fetched(Md::kSha1));
  EXPECT_EQ(Fetched(EVP_sha256()), Fetched(Md::kSha256));
  EXPECT_EQ(Fetched(EVP_sha384()), Fetched(Md::kSha384));
  EXPECT_EQ(Fetched(EVP_sha512()), Fetched(Md::kSha512));
  EXPECT_EQ(Fetched(Fetched(Md::kSha3_256)), Fetched(Md::kSha3_256));
  EXPECT_EQ(Fetched(EVP_md5()), EVP_md5());
  EXPECT_EQ(Fetched(static_cast<const EVP_MD*>(nullptr)), nullptr);
}

}  // namespace
}  // namespace harlix::common::ossl
