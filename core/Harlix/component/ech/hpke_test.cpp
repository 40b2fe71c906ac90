/*
 * Exercises the HPKE code from both ends. One test opens ciphertexts read from a vector file, so
 * key derivation is checked against values this code did not produce. Another sets up a sender and
 * a recipient here and passes messages between them, which covers nonce order and the associated
 * data. The last one covers inputs that setup must refuse before any context exists.
 */
#include "Harlix/component/ech/hpke.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace harlix::component::ech {
namespace {

// Reads two digits at a time; an odd last digit is dropped, so "0a1" gives the single byte 0x0a.
// Text that does not start with a hex digit makes std::stoi throw.
Bytes FromHex(const std::string& hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Encryptions made by an independent HPKE (OpenSSL 3.5's, through pyca's
// cryptography 48; testdata/record_hpke.py) to a fixed recipient key.
std::map<std::string, Bytes> Vector() {
  // The environment variable wins, for builds where __FILE__ is no usable path at run time;
  // otherwise the data is looked up beside this source file.
  const char* root = std::getenv("NORVANE_SOURCE_DIR");
  const std::filesystem::path dir = root ? std::filesystem::path(root) / "core/Harlix/component/ech/testdata"
                                         : std::filesystem::path(__FILE__).parent_path() / "testdata";
  // A file that cannot be opened leaves the stream failed, so the read loop never runs and the map
  // comes back empty. The caller has to check for that.
  std::ifstream in(dir / "hpke.vector");
  std::map<std::string, Bytes> out;
  std::string key, value;
  while (in >> key >> value) out[key] = FromHex(value);
  return out;
}

TEST(Hpke, OpensWhatAnIndependentImplementationSealedWithEachAead) {
  auto v = Vector();
  ASSERT_FALSE(v["sk"].empty()) << "the vector file did not load";
  auto pk = PublicKeyOf(v["sk"]);
  ASSERT_TRUE(pk);
  EXPECT_EQ(*pk, v["pk"]);
  for (std::uint16_t aead : {kAeadAes128Gcm, kAeadAes256Gcm, kAeadChaCha20Poly1305}) {
    SCOPED_TRACE(aead);
    // The name ends in the AEAD identifier in decimal, so AES-128-GCM reads "sealed_1". A missing
    // name yields empty bytes, which the size check below stops.
    const Bytes& sealed = v["sealed_" + std::to_string(aead)];
    // The entry is the 32-byte encapsulated key followed by the ciphertext; the check also keeps
    // first(32) and subspan(32) within bounds.
    ASSERT_GT(sealed.size(), 32u);
    const ByteView enc = ByteView(sealed).first(32);
    const ByteView ct = ByteView(sealed).subspan(32);
    auto r = SetupBaseR(kKdfHkdfSha256, aead, enc, v["sk"], v["info"]);
    ASSERT_TRUE(r) << r.error().Text();
    auto plain = r->Open({}, ct);
    ASSERT_TRUE(plain) << plain.error().Text();
    EXPECT_EQ(*plain, v["plaintext"]);

    // The same message under another AEAD, another info or with one bit
    // flipped does not open.
    const std::uint16_t other = aead == kAeadAes128Gcm ? kAeadChaCha20Poly1305 : kAeadAes128Gcm;
    // Setup still succeeds with the wrong suite or info, since these only change the derived keys;
    // the mismatch shows when the message is opened.
    EXPECT_FALSE(SetupBaseR(kKdfHkdfSha256, other, enc, v["sk"], v["info"])->Open({}, ct));
    EXPECT_FALSE(SetupBaseR(kKdfHkdfSha256, aead, enc, v["sk"], Bytes{'x'})->Open({}, ct));
    Bytes flipped(ct.begin(), ct.end());
    flipped[flipped.size() / 2] ^= 1;
    // A fresh context starts at the first nonce, so the flipped bit is the one difference from the
    // successful open above.
    EXPECT_FALSE(SetupBaseR(kKdfHkdfSha256, aead, enc, v["sk"], v["info"])->Open({}, flipped));
  }
}

TEST(Hpke, SenderAndRecipientAgreeInOrderWithTheAad) {
  auto recipient = GenerateKeyPair();
  ASSERT_TRUE(recipient);
  const Bytes info = {'t', 'l', 's'};
  // A fixed ephemeral key makes the encapsulated key predictable: it must equal that key's public
  // half.
  const Bytes ephemeral(32, 7);
  auto s = SetupBaseS(kKdfHkdfSha256, kAeadAes256Gcm, recipient->public_key, info, ephemeral);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->enc, *PublicKeyOf(ephemeral));
  const Bytes aad = {1, 2, 3};
  auto first = s->context.Seal(aad, Bytes{'a'});
  auto second = s->context.Seal(aad, Bytes{'a'});
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);  // each message its own nonce

  auto r = SetupBaseR(kKdfHkdfSha256, kAeadAes256Gcm, s->enc, recipient->private_key, info);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->Open(Bytes{9}, *first));  // wrong AAD; the context stays at the first message
  // Messages must be opened in the order they were sealed, as each side counts its own nonces.
  EXPECT_EQ(*r->Open(aad, *first), Bytes{'a'});
  EXPECT_EQ(*r->Open(aad, *second), Bytes{'a'});
}

TEST(Hpke, RefusesLowOrderPointsAndUnknownSuites) {
  auto recipient = GenerateKeyPair();
  ASSERT_TRUE(recipient);
  const Bytes zero(32, 0);
  EXPECT_FALSE(SetupBaseR(kKdfHkdfSha256, kAeadAes128Gcm, zero, recipient->private_key, {}));
  EXPECT_FALSE(SetupBaseS(kKdfHkdfSha256, kAeadAes128Gcm, zero, {}));
  // 31 bytes is one short of an X25519 public key.
  EXPECT_FALSE(SetupBaseS(kKdfHkdfSha256, kAeadAes128Gcm, Bytes(31, 1), {}));
  EXPECT_FALSE(SetupBaseS(0x0002, kAeadAes128Gcm, recipient->public_key, {}));  // HKDF-SHA384
  EXPECT_FALSE(SetupBaseS(kKdfHkdfSha256, 0xffff, recipient->public_key, {}));  // export-only
}

}  // namespace
}  // namespace harlix::component::ech
