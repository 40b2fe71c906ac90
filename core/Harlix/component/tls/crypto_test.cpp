#include "Harlix/component/tls/crypto.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <string>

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

}  // namespace
}  // namespace harlix::component::tls
