#include "Harlix/component/tls/crypto.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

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
      Bytes sealed;
      ASSERT_FALSE((*seal)->Seal(header, plain, sealed));
      EXPECT_EQ(sealed.size() % 16, 0u);
      EXPECT_LE(sealed.size(), n + (*seal)->Overhead());
      Bytes got;
      // The reader's header carries a guessed length; the real one counts.
      header[12] ^= 0x5a;
      ASSERT_FALSE((*open)->Open(header, sealed, got)) << n;
      EXPECT_EQ(got, plain);
    }
    // A record sealed for another content type fails.
    Bytes sealed, got;
    Bytes header = Header(3);
    header[7] = static_cast<std::uint8_t>((*seal)->Sequence());
    ASSERT_FALSE((*seal)->Seal(header, Bytes{1, 2, 3}, sealed));
    header[8] = 22;
    EXPECT_TRUE((*open)->Open(header, sealed, got));
  }
}

// Records made by hand: well-formed ones open (the longest padding too),
// bad padding, a bad MAC and malformed lengths fail with the MAC error and
// no plaintext.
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
    Bytes got = {9, 9};
    const Error err = (*open)->Open(Header(0), c.record, got);
    if (!c.opens_to.empty()) {
      ASSERT_FALSE(err) << err.Text();
      EXPECT_EQ(std::string(got.begin(), got.end()), c.opens_to);
    } else {
      EXPECT_EQ(err ? err.Text() : "opened", "tls: bad record MAC");
      EXPECT_EQ(got, (Bytes{9, 9}));
    }
  }
}

}  // namespace
}  // namespace harlix::component::tls
