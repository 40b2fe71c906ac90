// Cipher selection by name and the password-to-key derivation.
#include "Harlix/transport/shadowsocks/core/cipher.h"

#include <gtest/gtest.h>

#include "Harlix/testing/testing.h"
#include "Harlix/transport/shadowsocks/shadowaead/test_conn.h"

namespace harlix::transport::shadowsocks::core {
namespace {

using testing::ToHex;

// Two hex characters per byte, so n bytes give a string of 2n.
std::string KdfHex(std::string_view password, size_t n) {
  auto k = Kdf(password, n);
  return ToHex(std::as_bytes(std::span(k)));
}

// Covers one round (16 bytes), two full rounds (32 bytes) and a cut second round (24 bytes).
TEST(Kdf, Md5Chain) {
  EXPECT_EQ(KdfHex("", 16), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(KdfHex("password", 32), "5f4fa1d6b8f738dad2bca62141429e91e4353ebd1847ec03057a88ca83206317");
  // 24 bytes are 48 hex characters: a shorter key must be a prefix of a longer one from the same
  // password.
  EXPECT_EQ(KdfHex("password", 24), KdfHex("password", 32).substr(0, 48));
}

// Passes an empty key throughout, so keys come from the password "pw" and their length shows which
// row was chosen.
TEST(PickCipher, NamesFamiliesAndSizes) {
  struct Case {
    const char* name;
    const char* family;  // "aead", "stream", "dummy" or the error text
    // Compared with SaltSize() for AEAD rows and IVSize() for stream rows; not read for the dummy
    // and error rows.
    size_t key, salt_or_iv;
  };
  // The first three rows reach one cipher through the alias in both letter cases and through the
  // canonical name.
  const Case cases[] = {
      {"aes-128-gcm", "aead", 16, 16},
      {"AES-128-GCM", "aead", 16, 16},
      {"aead_aes_128_gcm", "aead", 16, 16},
      {"aes-192-gcm", "aead", 24, 24},
      {"aes-256-ccm", "aead", 32, 32},
      {"xchacha8-ietf-poly1305", "aead", 32, 32},
      {"Aes-256-Cfb", "stream", 32, 16},
      {"aes-192-ctr", "stream", 24, 16},
      {"chacha20", "stream", 32, 8},
      {"chacha20-ietf", "stream", 32, 12},
      {"xchacha20", "stream", 32, 24},
      {"rc4-md5", "stream", 16, 16},
      {"DuMmY", "dummy", 0, 0},
      {"none", "cipher not supported", 0, 0},
      {"", "cipher not supported", 0, 0},
      {"2022-blake3-aes-128-gcm", "cipher not supported", 0, 0},
  };
  for (const auto& c : cases) {
    auto got = PickCipher(c.name, {}, "pw");
    const std::string family = c.family;
    if (family == "aead") {
      ASSERT_TRUE(got.has_value()) << c.name;
      auto* a = dynamic_cast<const AeadCipher*>(got->get());
      // Stops the test before the pointer is used if PickCipher() built another class.
      ASSERT_NE(a, nullptr) << c.name;
      EXPECT_EQ(a->KeySize(), c.key) << c.name;
      EXPECT_EQ(a->SaltSize(), c.salt_or_iv) << c.name;
      EXPECT_EQ(a->Key(), Kdf("pw", c.key)) << c.name;
    } else if (family == "stream") {
      ASSERT_TRUE(got.has_value()) << c.name;
      auto* s = dynamic_cast<const StreamCipher*>(got->get());
      ASSERT_NE(s, nullptr) << c.name;
      EXPECT_EQ(s->Key().size(), c.key) << c.name;
      EXPECT_EQ(s->IVSize(), c.salt_or_iv) << c.name;
    } else if (family == "dummy") {
      ASSERT_TRUE(got.has_value());
      EXPECT_NE(dynamic_cast<const DummyCipher*>(got->get()), nullptr);
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      // In this branch the family column holds the expected error text.
      EXPECT_EQ(got.error().Text(), family) << c.name;
    }
  }
}

// A 16-byte key must be refused by a 32-byte cipher of either family. Where the size fits, the key
// is kept unchanged and the password plays no part.
TEST(PickCipher, RawKeys) {
  const std::vector<std::uint8_t> k16(16, 1);
  EXPECT_EQ(PickCipher("aes-256-gcm", k16, "").error().Text(), "key size error: need 32 bytes");
  EXPECT_EQ(PickCipher("aes-256-cfb", k16, "").error().Text(), "key size error: need 32 bytes");
  auto ok = PickCipher("aes-128-gcm", k16, "ignored");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(dynamic_cast<const AeadCipher*>(ok->get())->Key(), k16);
}

// Records what the xchacha8 connection writes and replays it to an xchacha20 connection. Both rows
// need 32 bytes, so the same password gives both the same key.
TEST(PickCipher, XChacha8AndXChacha20Interoperate) {
  auto a = PickCipher("xchacha8-ietf-poly1305", {}, "same");
  auto b = PickCipher("xchacha20-ietf-poly1305", {}, "same");
  auto rec = std::make_shared<testing::RecordConn>();
  auto w = (*a)->StreamConn(rec);
  const std::string text = "interoperable";
  harlix::testing::RunTask(w->Write(testing::Bytes(text)));
  auto r = (*b)->StreamConn(std::make_shared<testing::RecordConn>(rec->Written()));
  // Larger than the 13-byte text, so one Read() can return it whole; just the first n bytes are
  // compared.
  std::vector<std::byte> buf(100);
  auto n = harlix::testing::RunTask(r->Read(buf));
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), *n), text);
}

}  // namespace
}  // namespace harlix::transport::shadowsocks::core
