#include "Harlix/component/tls/crypto.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <string>
#include <thread>

#include "Harlix/component/tls/peer_test_util.h"

namespace harlix::component::tls {
namespace {

// The record header a TLS 1.2 MAC covers: sequence number 0, application
// data, version 1.2 and the plaintext's length.
Bytes Header(std::size_t length) {
  return {0, 0, 0, 0, 0, 0, 0, 0, 23, 3, 3, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

struct Keys {
  Bytes key;
  Bytes mac_key;
};

Keys KeysFor(std::uint16_t suite) {
  SuiteInfo info{};
  EXPECT_TRUE(LookupSuite(suite, &info));
  return {Bytes(info.key_len, 0x42), Bytes(static_cast<std::size_t>(EVP_MD_get_size(info.mac)), 0x17)};
}

// A CBC record built by hand: `data`, its MAC (spoiled when `bad_mac`),
// then `padding` (the bytes that follow the MAC, length byte included), all
// encrypted under an IV of zeros with AES-128.
Bytes HandMade(const Keys& k, const EVP_MD* md, const std::string& data, const Bytes& padding, bool bad_mac = false) {
  Bytes inner(data.begin(), data.end());
  Bytes mac_input = Header(data.size());
  mac_input.insert(mac_input.end(), data.begin(), data.end());
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned mac_len = 0;
  HMAC(md, k.mac_key.data(), static_cast<int>(k.mac_key.size()), mac_input.data(), mac_input.size(), mac, &mac_len);
  if (bad_mac) mac[0] ^= 1;
  inner.insert(inner.end(), mac, mac + mac_len);
  inner.insert(inner.end(), padding.begin(), padding.end());
  Bytes out(16, 0);  // the IV
  const std::size_t at = out.size();
  out.resize(at + inner.size());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, k.key.data(), out.data());
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, out.data() + at, &len, inner.data(), static_cast<int>(inner.size()));
  EVP_CIPHER_CTX_free(ctx);
  out.resize(at + static_cast<std::size_t>(len));
  return out;
}

// `padding` with its byte at `at` changed.
Bytes Spoiled(Bytes padding, std::size_t at) {
  padding[at] ^= 1;
  return padding;
}

// Every plaintext length over a few blocks (so every padding length) goes
// through sealing and opening unchanged; the MAC covers the header.
TEST(RecordCipher, CbcRecordsRoundTrip) {
  for (std::uint16_t suite : {kEcdheRsaAes128CbcSha, kRsaAes256CbcSha, kEcdheEcdsaAes256CbcSha384}) {
    SCOPED_TRACE(suite);
    const Keys k = KeysFor(suite);
    auto seal = RecordCipher::NewCbc(suite, k.key, k.mac_key);
    auto open = RecordCipher::NewCbc(suite, k.key, k.mac_key);
    ASSERT_TRUE(seal && open);
    for (std::size_t n = 0; n < 70; ++n) {
      const Bytes plain(n, static_cast<std::uint8_t>(n));
      Bytes header = Header(n);
      header[7] = static_cast<std::uint8_t>((*seal)->Sequence());
      Bytes sealed((*seal)->SealedSize(n));
      ASSERT_FALSE((*seal)->Seal(header, plain, {}, sealed.data()));
      EXPECT_EQ(sealed.size() % 16, 0u);
      EXPECT_LE(sealed.size(), n + (*seal)->Overhead());
      // The reader's header carries a guessed length; the real one counts.
      header[12] ^= 0x5a;
      auto got = (*open)->OpenInPlace(header, sealed);
      ASSERT_TRUE(got) << n;
      const auto at = sealed.begin() + static_cast<std::ptrdiff_t>((*open)->ExplicitNonce());
      EXPECT_EQ(Bytes(at, at + static_cast<std::ptrdiff_t>(*got)), plain);
    }
    // A record sealed for another content type fails.
    Bytes header = Header(3);
    header[7] = static_cast<std::uint8_t>((*seal)->Sequence());
    Bytes sealed((*seal)->SealedSize(3));
    ASSERT_FALSE((*seal)->Seal(header, Bytes{1, 2, 3}, {}, sealed.data()));
    header[8] = 22;
    EXPECT_FALSE((*open)->OpenInPlace(header, sealed));
  }
}

// Records made by hand: well-formed ones open (the longest padding too),
// bad padding, a bad MAC and malformed lengths fail with the MAC error and
// leave no plaintext where the record was opened.
TEST(RecordCipher, CbcPaddingAndMacChecks) {
  const Keys k = KeysFor(kEcdheRsaAes128CbcSha);
  const EVP_MD* sha1 = EVP_sha1();
  // 11 bytes of data and a 20-byte MAC leave one byte to a block.
  const std::string data = "hello world";
  const std::string twelve = "hello world!";  // 12 and 20 leave no byte to a block
  struct Case {
    const char* what;
    Bytes record;
    std::string opens_to;  // empty: refused
  };
  const std::vector<Case> cases = {
      {"padding length 0", HandMade(k, sha1, data, Bytes{0}), data},
      {"padding of 16", HandMade(k, sha1, data, Bytes(17, 16)), data},
      {"the longest padding, 255", HandMade(k, sha1, twelve, Bytes(256, 255)), twelve},
      {"a padding byte that differs", HandMade(k, sha1, twelve, Spoiled(Bytes(16, 15), 3)), ""},
      {"the first of 256 padding bytes differs", HandMade(k, sha1, twelve, Spoiled(Bytes(256, 255), 0)), ""},
      {"padding longer than the record", HandMade(k, sha1, data, Bytes(17, 200)), ""},
      {"bad MAC", HandMade(k, sha1, data, Bytes{0}, true), ""},
      {"not whole blocks",
       [&] {
         Bytes r = HandMade(k, sha1, data, Bytes{0});
         r.pop_back();
         return r;
       }(),
       ""},
      {"only an IV and a block", Bytes(32, 0), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto open = RecordCipher::NewCbc(kEcdheRsaAes128CbcSha, k.key, k.mac_key);
    ASSERT_TRUE(open);
    Bytes record = c.record;
    const auto got = (*open)->OpenInPlace(Header(0), record);
    if (!c.opens_to.empty()) {
      ASSERT_TRUE(got) << got.error().Text();
      const auto at = record.begin() + 16;
      EXPECT_EQ(std::string(at, at + static_cast<std::ptrdiff_t>(*got)), c.opens_to);
    } else {
      EXPECT_EQ(got ? "opened" : got.error().Text(), "tls: bad record MAC");
      EXPECT_EQ(std::search(record.begin(), record.end(), data.begin(), data.end()), record.end());
    }
  }
}

Bytes Pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + 7 * i);
  return b;
}

// libcrypto's own KDF of `name` ("HKDF" expanding only, or "TLS1-PRF")
// with `params`, `length` bytes: the reference the key schedule is held to.
Bytes LibcryptoKdf(const char* name, const EVP_MD* md, OSSL_PARAM* params, std::size_t length) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, name, nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  EVP_KDF_free(kdf);
  Bytes out(length);
  const std::string md_name = EVP_MD_get0_name(md);
  params[0] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(md_name.c_str()), 0);
  EXPECT_EQ(EVP_KDF_derive(ctx, out.data(), out.size(), params), 1);
  EVP_KDF_CTX_free(ctx);
  return out;
}

// HMAC, HKDF-Expand and the TLS 1.2 PRF agree with libcrypto's own for
// each hash, with keys shorter than, as long as and longer than the hash's
// block (a long key is hashed first), an empty key, and output lengths that
// end inside a block.
TEST(Hash, MacAndKeyDerivationAgreeWithLibcrypto) {
  struct Case {
    const EVP_MD* md;
    std::size_t key_len;
    std::size_t data_len;
    std::size_t out_len;
  };
  const Case cases[] = {
      {EVP_sha256(), 32, 100, 42},  {EVP_sha256(), 0, 0, 32},     {EVP_sha256(), 64, 1, 1},
      {EVP_sha256(), 131, 50, 80},  {EVP_sha384(), 48, 300, 100}, {EVP_sha384(), 129, 7, 48},
      {EVP_sha512(), 128, 64, 130}, {EVP_sha1(), 20, 13, 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(EVP_MD_get0_name(c.md)) + " key " + std::to_string(c.key_len) + " out " +
                 std::to_string(c.out_len));
    const Hash hash(c.md);
    const Bytes key = Pattern(c.key_len, 1), data = Pattern(c.data_len, 2);
    Bytes want(EVP_MAX_MD_SIZE);
    unsigned want_len = 0;
    static const std::uint8_t kEmpty = 0;
    HMAC(c.md, key.empty() ? &kEmpty : key.data(), static_cast<int>(key.size()), data.empty() ? &kEmpty : data.data(),
         data.size(), want.data(), &want_len);
    want.resize(want_len);
    EXPECT_EQ(hash.Hmac(key, data), want);

    int mode = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
    OSSL_PARAM hkdf[] = {
        OSSL_PARAM_END, OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(key.data()), key.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(data.data()), data.size()),
        OSSL_PARAM_END};
    // libcrypto's KDFs refuse an empty key; the HMAC above covers it.
    if (key.empty()) continue;
    EXPECT_EQ(hash.Expand(key, data, c.out_len), LibcryptoKdf("HKDF", c.md, hkdf, c.out_len));

    const std::string label = "key expansion";
    Bytes label_seed(label.begin(), label.end());
    label_seed.insert(label_seed.end(), data.begin(), data.end());
    OSSL_PARAM prf[] = {
        OSSL_PARAM_END,
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, const_cast<std::uint8_t*>(key.data()), key.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, label_seed.data(), label_seed.size()), OSSL_PARAM_END};
    EXPECT_EQ(hash.Prf12(key, label, data, c.out_len), LibcryptoKdf("TLS1-PRF", c.md, prf, c.out_len));
  }
}

// The TLS 1.3 schedule's first steps with no PSK and no shared secret
// yet, as published in the TLS 1.3 example handshake traces: the early
// secret and the "derived" secret after it (HkdfLabel's encoding).
TEST(Hash, KeyScheduleMatchesThePublishedTrace) {
  const Hash hash(EVP_sha256());
  const Bytes early = hash.Extract({}, Bytes(32, 0));
  const auto hex = [](const Bytes& b) {
    std::string s;
    for (auto v : b) s += "0123456789abcdef"[v >> 4], s += "0123456789abcdef"[v & 15];
    return s;
  };
  EXPECT_EQ(hex(early), "33ad0a1c607ec03b09e6cd9893680ce210adf300aa1f2660e1b22e10f170f92a");
  EXPECT_EQ(hex(hash.DeriveSecret(early, "derived", {})),
            "6f2615a108c702c5678f54fc9dbab69716c076189c48250cebeac3576c3611ba");
}

Bytes DerOf(X509* cert) {
  unsigned char* der = nullptr;
  const int n = i2d_X509(cert, &der);
  Bytes out(der, der + n);
  OPENSSL_free(der);
  return out;
}

Bytes DerOfPem(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  X509* cert = f ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
  if (f) std::fclose(f);
  Bytes out = cert ? DerOf(cert) : Bytes{};
  X509_free(cert);
  return out;
}

// Parsed certificates: the same encoding gives the same certificate again
// (shared, not parsed anew), another encoding its own; bytes after a
// certificate, a cut one and no bytes are refused, also once the good
// encoding was seen. More certificates than are kept still parse right.
TEST(ParseCertificate, SameEncodingSharedOthersParsedAndJunkRefused) {
  testutil::Pki pki;
  const Bytes root = DerOf(pki.Root());
  const Bytes leaf = DerOfPem(pki.Leaf("a", "a.test", -1, 30) + ".pem");
  ASSERT_FALSE(root.empty() || leaf.empty());
  ca::X509Ptr first = ParseCertificate(root);
  ca::X509Ptr again = ParseCertificate(root);
  ca::X509Ptr other = ParseCertificate(leaf);
  ASSERT_TRUE(first && again && other);
  EXPECT_EQ(first.get(), again.get());
  EXPECT_NE(first.get(), other.get());
  EXPECT_EQ(DerOf(other.get()), leaf);
  EXPECT_EQ(X509_cmp(first.get(), pki.Root()), 0);

  Bytes trailing = root;
  trailing.push_back(0);
  const Bytes cut(root.begin(), root.end() - 1);
  for (const Bytes& junk : {trailing, cut, Bytes{}, Bytes{0x30, 0x03, 1, 2, 3}}) {
    EXPECT_FALSE(ParseCertificate(junk)) << junk.size();
  }

  // Forty more certificates push the first ones out; each still parses to
  // itself, from threads at once.
  std::vector<Bytes> many;
  for (int i = 0; i < 40; ++i) {
    many.push_back(DerOfPem(pki.Leaf("m" + std::to_string(i), "m" + std::to_string(i) + ".test", -1, 30) + ".pem"));
  }
  many.push_back(root);
  many.push_back(leaf);
  std::vector<std::thread> threads;
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        for (const Bytes& der : many) {
          ca::X509Ptr c = ParseCertificate(der);
          if (!c || DerOf(c.get()) != der) ++wrong[t];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

Bytes FromHex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// X25519 with the key pairs of RFC 7748's example: both sides reach the same
// secret; key shares made and answered agree for each group; a low-order
// point (its secret all zeros) and a wrong length are refused.
TEST(KeyShare, AgreementsMatchAndBadPeersAreRefused) {
  const Bytes alice = FromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const Bytes alice_pub = FromHex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  const Bytes bob = FromHex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  const Bytes bob_pub = FromHex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  auto ab = X25519(alice, bob_pub), ba = X25519(bob, alice_pub);
  ASSERT_TRUE(ab && ba);
  EXPECT_EQ(*ab, *ba);
  EXPECT_EQ(ab->size(), 32u);

  for (std::uint16_t group : {kX25519, kP256, kP384, kX25519MLKEM768, kX25519Kyber768Draft00}) {
    SCOPED_TRACE(group);
    auto mine = KeyShare::Generate(group);
    ASSERT_TRUE(mine);
    auto answer = AnswerKeyShare(group, (*mine)->Public());
    ASSERT_TRUE(answer);
    auto secret = (*mine)->Agree(answer->share);
    ASSERT_TRUE(secret);
    EXPECT_EQ(*secret, answer->secret);
    // A second share of the group is a fresh key.
    EXPECT_NE((*KeyShare::Generate(group))->Public(), (*mine)->Public());
  }

  Bytes low_order(32, 0);
  low_order[0] = 1;  // the point of order one
  for (const Bytes& bad : {Bytes(32, 0), low_order, Bytes(31, 9)}) {
    EXPECT_FALSE(X25519(alice, bad)) << bad.size();
    EXPECT_FALSE((*KeyShare::Generate(kX25519))->Agree(bad)) << bad.size();
  }
}

}  // namespace
}  // namespace harlix::component::tls
