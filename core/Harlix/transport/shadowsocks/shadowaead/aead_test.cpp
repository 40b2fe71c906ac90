// The AEAD primitives against published test vectors (RFC 8439 ChaCha
// blocks, the published GCM test cases, the LEA block cases, RFC 5869's
// SHA-1 cases, the XChaCha draft's HChaCha case), and against an
// independent implementation where no vector without associated data is
// published (Crypto++'s CCM, OpenSSL's ChaCha20-Poly1305 and libsodium's
// XChaCha20-Poly1305 for the own constructions with 20 rounds).
#include <crypto++/aes.h>
#include <crypto++/algparam.h>
#include <crypto++/ccm.h>
#include <crypto++/lea.h>
#include <gtest/gtest.h>

#include <cstring>

#include "Harlix/transport/shadowsocks/shadowaead/chacha.h"
#include "Harlix/transport/shadowsocks/shadowaead/cipher.h"
#include "Harlix/transport/shadowsocks/shadowaead/lea_gcm.h"
#include "Harlix/transport/shadowsocks/shadowaead/test_conn.h"

namespace harlix::transport::shadowsocks::shadowaead {
namespace {

using testing::Hex;
using testing::ToHex;

// Hex returns std::uint8_t vectors while the AEAD calls take std::byte, so this copies from one to
// the other.
std::vector<std::byte> B(const std::vector<std::uint8_t>& v) {
  return std::vector<std::byte>(reinterpret_cast<const std::byte*>(v.data()),
                                reinterpret_cast<const std::byte*>(v.data()) + v.size());
}

// Each case asks for one 64-byte block at the given counter, which checks the round count, the key
// and nonce layout and the counter position together.
TEST(ChaChaIetf, PublishedKeystreams) {
  struct Case {
    const char* name;
    int rounds;
    std::string key, nonce;
    std::uint32_t counter;
    std::string want;
  };
  // In hex digits: 64 make the 32-byte key and 24 the 12-byte nonce.
  const std::string zero_key(64, '0'), zero_nonce(24, '0');
  const Case cases[] = {
      {"rfc8439 A.1 #1", 20, zero_key, zero_nonce, 0,
       "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7da41597c5157488d7724e03fb8d84a376a43b8f41518a11"
       "cc387b669b2ee6586"},
      {"rfc8439 2.3.2", 20, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
       "000000090000004a00000000", 1,
       "10f1e7e4d13b5915500fdd1fa32071c4c7d1f4c733c068030422aa9ac3d46c4ed2826446079faa0914c2d705d98b02a2b5129cd1de164eb"
       "9cbd083e8a2503c4e"},
      {"8 rounds, zero key and nonce", 8, zero_key, zero_nonce, 0,
       "3e00ef2f895f40d67f5bb8e81f09a5a12c840ec3ce9a7f3b181be188ef711a1e984ce172b9216f419f445367456d5619314a42a3da86b00"
       "1387bfdb80e0cfe42"},
  };
  for (const auto& c : cases) {
    // The vector starts out as zeros, so the XOR leaves the bare keystream to compare.
    std::vector<std::byte> out(64);
    const auto key = Hex(c.key), nonce = Hex(c.nonce);
    ChaChaIetfXor(c.rounds, key.data(), nonce.data(), c.counter, out);
    EXPECT_EQ(ToHex(out), c.want) << c.name;
  }
}

// The keystream continues across uneven pieces and Start re-positions it,
// also for a nonce whose first word has its top bits set (the high half of
// the underlying 64-bit counter).
TEST(ChaChaIetf, PiecesAndRestartsGiveTheSameStream) {
  std::uint8_t key[32];
  for (int i = 0; i < 32; ++i) key[i] = std::uint8_t(i * 7 + 1);
  const std::uint8_t nonce[12] = {0xff, 0xfe, 0xfd, 0xfc, 1, 2, 3, 4, 5, 6, 7, 8};
  for (int rounds : {8, 20}) {
    std::vector<std::byte> whole(1000);
    // The reference is made in one call from block 3; the pieces below must add up to it.
    ChaChaIetfXor(rounds, key, nonce, 3, whole);
    ChaChaIetf c(key, rounds);
    for (int pass = 0; pass < 2; ++pass) {
      // 1000 bytes are 15 blocks and 40 bytes, so each pass stops inside a block, and the second
      // Start has to drop the unused rest of it.
      c.Start(nonce, 3);
      std::vector<std::byte> pieces(1000);
      // Steps of 1, 3, 7, 15 and so on up to 255 reach offset 502, and the last piece is cut from
      // 511 to 498 bytes. The cuts thus fall at odd places inside the 64-byte blocks.
      for (size_t off = 0, step = 1; off < pieces.size(); off += step, step = step * 2 + 1) {
        c.Xor(std::span(pieces).subspan(off, std::min(step, pieces.size() - off)));
      }
      EXPECT_EQ(pieces, whole) << rounds << " pass " << pass;
    }
    // Block 4 of the same stream starts 64 bytes in.
    std::vector<std::byte> later(64);
    c.Start(nonce, 4);
    c.Xor(later);
    EXPECT_EQ(0, std::memcmp(later.data(), whole.data() + 64, 64)) << rounds;
  }
}

// Both GCM implementations must produce the published ciphertext and tag, read back their own
// output and refuse it once altered.
TEST(Aead, GcmPublishedTestCases) {
  struct Case {
    std::string key, nonce, plain, sealed;
  };
  const Case cases[] = {
      {"00000000000000000000000000000000", "000000000000000000000000", "", "58e2fccefa7e3061367f1d57a4e7455a"},
      {"00000000000000000000000000000000", "000000000000000000000000", "00000000000000000000000000000000",
       "0388dace60b6a392f328c2b971b2fe78ab6e47d42cec13bdf53a67b21257bddf"},
      {"feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de65"
       "7ba637b391aafd255",
       "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac9"
       "73d58e091473f5985"
       "4d5c2af327cd64a62cf35abd2ba6fab4"},
  };
  // OpenSSL's GCM, and Crypto++'s GCM as the LEA methods use it.
  for (const auto& c : cases)
    for (auto make : {NewAESGCM, NewCryptoppAESGCM}) {
      auto aead = make(Hex(c.key));
      ASSERT_TRUE(aead.has_value());
      const auto nonce = Hex(c.nonce);
      const auto plain = B(Hex(c.plain));
      // Room for the ciphertext and the tag behind it, the same layout as the `sealed` strings.
      std::vector<std::byte> out(plain.size() + kTagSize);
      (*aead)->Seal(nonce.data(), plain, out.data());
      EXPECT_EQ(ToHex(out), c.sealed);
      std::vector<std::byte> back(plain.size());
      EXPECT_TRUE((*aead)->Open(nonce.data(), out, back.data()));
      EXPECT_EQ(back, plain);
      // One flipped bit is enough. In the case without plaintext byte 0 already belongs to the
      // tag, so that case tests an altered tag and the others altered ciphertext.
      out[0] ^= std::byte{1};
      EXPECT_FALSE((*aead)->Open(nonce.data(), out, back.data()));
    }
}

// The LEA block cipher against the published cases of its three key
// sizes; GCM over it is Crypto++'s GCM checked above over AES.
TEST(Aead, LeaBlockPublishedCasesAndGcmRoundTrip) {
  struct Case {
    std::string key, plain, cipher;
  };
  const Case cases[] = {
      {"0f1e2d3c4b5a69788796a5b4c3d2e1f0", "101112131415161718191a1b1c1d1e1f", "9fc84e3528c6c6185532c7a704648bfd"},
      {"0f1e2d3c4b5a69788796a5b4c3d2e1f0f0e1d2c3b4a59687", "202122232425262728292a2b2c2d2e2f",
       "6fb95e325aad1b878cdcf5357674c6f2"},
      {"0f1e2d3c4b5a69788796a5b4c3d2e1f0f0e1d2c3b4a5968778695a4b3c2d1e0f", "303132333435363738393a3b3c3d3e3f",
       "d651aff647b189c13a8900ca27f9e197"},
  };
  for (const auto& c : cases) {
    const auto key = Hex(c.key), plain = Hex(c.plain);
    // The bare block cipher is run on a single block, without any mode, because the published
    // cases are given that way.
    CryptoPP::LEA::Encryption lea(key.data(), key.size());
    std::uint8_t out[16];
    lea.ProcessBlock(plain.data(), out);
    EXPECT_EQ(ToHex(std::as_bytes(std::span(out))), c.cipher);

    // The same key then goes through GCM, so the round trip covers 16, 24 and 32-byte keys.
    auto aead = NewLEAGCM(key);
    ASSERT_TRUE(aead.has_value());
    const std::uint8_t nonce[12] = {1, 2, 3};
    // Only the first 100 bytes are plaintext; the 16 behind them are room for the tag, as sealing
    // is done in place.
    std::vector<std::byte> buf(100 + kTagSize, std::byte{7});
    (*aead)->Seal(nonce, std::span(buf).first(100), buf.data());
    // Key and nonce are fixed, so this one-byte check gives the same answer on every run.
    EXPECT_NE(buf[0], std::byte{7});
    ASSERT_TRUE((*aead)->Open(nonce, buf, buf.data()));
    EXPECT_EQ(buf[99], std::byte{7});
  }
  // 20 bytes is not a LEA key size and must be refused when the object is made.
  EXPECT_FALSE(NewLEAGCM(std::vector<std::uint8_t>(20)).has_value());
}

// Compares the OpenSSL-backed CCM with Crypto++ byte for byte, over all three AES key sizes and
// several lengths, then opens the result and an altered copy of it.
TEST(Aead, CcmMatchesCryptoppWithTwelveByteNonceAndFullTag) {
  for (size_t key_size : {16, 24, 32}) {
    std::vector<std::uint8_t> key(key_size);
    for (size_t i = 0; i < key_size; ++i) key[i] = std::uint8_t(i + 3);
    std::uint8_t nonce[12];
    for (int i = 0; i < 12; ++i) nonce[i] = std::uint8_t(0xA0 + i);
    // Length 0 takes the separate empty-message branches of Seal and Open; 16383 = 1023 * 16 + 15
    // ends in a partial block.
    for (size_t len : {0, 1, 2, 100, 16383}) {
      std::vector<std::byte> plain(len);
      for (size_t i = 0; i < len; ++i) plain[i] = std::byte(i * 31);
      // A new object for each length, which then serves two seals and two opens, so both of its
      // contexts get reused.
      auto aead = NewAESCCM(key);
      ASSERT_TRUE(aead.has_value());
      std::vector<std::byte> ours(len + kTagSize);
      (*aead)->Seal(nonce, plain, ours.data());
      // Two seals with one object: the nonce reload must not carry state.
      (*aead)->Seal(nonce, plain, ours.data());

      CryptoPP::CCM<CryptoPP::AES, 16>::Encryption e;
      e.SetKeyWithIV(key.data(), key.size(), nonce, 12);
      // Crypto++ also needs the lengths up front for CCM: no associated data, `len` message bytes,
      // no footer.
      e.SpecifyDataLengths(0, len, 0);
      std::vector<CryptoPP::byte> theirs(len + kTagSize);
      if (len) e.ProcessData(theirs.data(), reinterpret_cast<const CryptoPP::byte*>(plain.data()), len);
      // The tag goes behind the ciphertext to match the layout Seal produces.
      e.TruncatedFinal(theirs.data() + len, kTagSize);
      ASSERT_EQ(0, std::memcmp(ours.data(), theirs.data(), theirs.size())) << key_size << "/" << len;

      std::vector<std::byte> back(len);
      EXPECT_TRUE((*aead)->Open(nonce, ours, back.data()));
      EXPECT_EQ(back, plain);
      // Index `len` is the first tag byte, so the ciphertext stays intact and the failure comes
      // from the tag alone, also when the message is empty.
      ours[len] ^= std::byte{0x80};
      EXPECT_FALSE((*aead)->Open(nonce, ours, back.data()));
    }
  }
}

// With 20 rounds the construction written out in this library must equal OpenSSL's AEAD. This
// vouches for its tag key, padding and length block, which the 8-round variant shares.
TEST(Aead, OwnChachaConstructionWithTwentyRoundsIsTheStandardAead) {
  std::vector<std::uint8_t> key(32);
  for (int i = 0; i < 32; ++i) key[i] = std::uint8_t(200 - i);
  const std::uint8_t nonce[12] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2};
  // The lengths surround the 16-byte Poly1305 block: 15 needs one byte of padding, 16 none and 17
  // needs 15, while 1000 leaves 8 over and needs 8.
  for (size_t len : {0, 15, 16, 17, 1000}) {
    std::vector<std::byte> plain(len, std::byte{0x5a});
    auto own = NewChachaPoly1305WithRounds(key, 20);
    auto std_aead = NewChacha20Poly1305(key);
    std::vector<std::byte> a(len + kTagSize), b(len + kTagSize);
    (*own)->Seal(nonce, plain, a.data());
    (*std_aead)->Seal(nonce, plain, b.data());
    // The vectors include the tag, so ciphertext and tag are compared at once.
    EXPECT_EQ(a, b) << len;
  }
}

// The HChaCha20 case of the XChaCha draft, and the own XChaCha with 20
// rounds against libsodium's XChaCha20-Poly1305.
TEST(Aead, OwnXChachaConstructionWithTwentyRoundsIsTheStandardAead) {
  std::vector<std::uint8_t> key(32);
  for (int i = 0; i < 32; ++i) key[i] = std::uint8_t(i);
  // HChaCha takes 16 bytes of nonce, not the 12 of the stream cipher.
  const auto hnonce = Hex("000000090000004a0000000031415927");
  std::uint8_t sub[32];
  // The subkey step is checked on its own first, so a failure here can be told from one in the
  // AEAD built on it.
  HChaCha(20, key.data(), hnonce.data(), sub);
  EXPECT_EQ(ToHex(std::as_bytes(std::span(sub))), "82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc");
  std::uint8_t nonce[24];
  // The bytes run 1, 4, 7 up to 70 and are all different, so mixing up the 16-byte and 8-byte
  // parts of the nonce would change the output.
  for (int i = 0; i < 24; ++i) nonce[i] = std::uint8_t(3 * i + 1);
  // 64 fills exactly one keystream block, and 1000 runs across many.
  for (size_t len : {0, 15, 64, 1000}) {
    std::vector<std::byte> plain(len, std::byte{0xa5});
    auto own = NewXChachaPoly1305WithRounds(key, 20);
    auto std_aead = NewXChacha20Poly1305(key);
    std::vector<std::byte> a(len + kTagSize), b(len + kTagSize);
    (*own)->Seal(nonce, plain, a.data());
    (*std_aead)->Seal(nonce, plain, b.data());
    EXPECT_EQ(a, b) << len;
  }
}

TEST(Aead, OpenInPlaceAndRejectAlteredDataForEveryKind) {
  // 32 bytes is a length that every kind in the list accepts.
  const std::vector<std::uint8_t> key(32, 7);
  struct Kind {
    const char* name;
    // Takes a key and nothing else, so a constructor with a further argument needs a wrapper to
    // fit.
    Result<AeadPtr> (*make)(std::span<const std::uint8_t>);
  };
  for (const Kind& k : {Kind{"gcm", NewAESGCM}, Kind{"ccm", NewAESCCM}, Kind{"lea-gcm", NewLEAGCM},
                        Kind{"chacha20", NewChacha20Poly1305}, Kind{"xchacha20", NewXChacha20Poly1305},
                        Kind{"chacha8", NewChacha8Poly1305}, Kind{"xchacha8", [](std::span<const std::uint8_t> k) {
                                                                    // The lambda fixes the round count at 8; having no
                                                                    // captures, it converts to the plain function
                                                                    // pointer in Kind.
                                                                    return NewXChachaPoly1305WithRounds(k, 8);
                                                                  }}}) {
    auto aead = k.make(key);
    ASSERT_TRUE(aead.has_value()) << k.name;
    // The size is asked of the object because the kinds differ: the XChaCha ones take 24 bytes,
    // OpenSSL's take 12.
    std::vector<std::uint8_t> nonce((*aead)->NonceSize(), 1);
    std::string text = "in place, please";
    std::vector<std::byte> buf(text.size() + kTagSize);
    std::memcpy(buf.data(), text.data(), text.size());
    (*aead)->Seal(nonce.data(), std::span(buf).first(text.size()), buf.data());
    EXPECT_NE(0, std::memcmp(buf.data(), text.data(), text.size())) << k.name;
    // Kept before opening, since the in-place Open turns buf back into plaintext and the altered
    // case needs the sealed bytes.
    auto copy = buf;
    ASSERT_TRUE((*aead)->Open(nonce.data(), buf, buf.data())) << k.name;
    EXPECT_EQ(0, std::memcmp(buf.data(), text.data(), text.size())) << k.name;
    // Byte 3 lies within the 16 bytes of ciphertext, so the tag itself is unchanged and must no
    // longer fit.
    copy[3] ^= std::byte{4};
    EXPECT_FALSE((*aead)->Open(nonce.data(), copy, copy.data())) << k.name;
  }
}

// A wrong length is refused when the object is made. AES with 20 bytes still reports 32 as the
// need, and 24 bytes pass for CCM but 16 do not for ChaCha20.
TEST(Aead, KeySizeChecks) {
  EXPECT_EQ(NewAESGCM(std::vector<std::uint8_t>(20)).error().Text(), "key size error: need 32 bytes");
  EXPECT_EQ(NewChacha20Poly1305(std::vector<std::uint8_t>(16)).error().Text(), "key size error: need 32 bytes");
  EXPECT_TRUE(NewAESCCM(std::vector<std::uint8_t>(24)).has_value());
}

TEST(HkdfSha1, Rfc5869Cases) {
  // The size of this vector sets how much is derived: 42 bytes take three SHA-1 outputs of 20, the
  // last cut to 2.
  std::vector<std::uint8_t> okm(42);
  HkdfSha1(std::vector<std::uint8_t>(11, 0x0b), Hex("000102030405060708090a0b0c"), Hex("f0f1f2f3f4f5f6f7f8f9"), okm);
  EXPECT_EQ(ToHex(std::as_bytes(std::span(okm))),
            "085a01ea1b10f36933068b56efa5ad81a4f14b822f5b091568a9cdd4f155fda2c22e422478d305f3f896");
  // The same buffer is used again, so all 42 bytes must be overwritten for the comparison to hold.
  HkdfSha1(std::vector<std::uint8_t>(22, 0x0c), {}, {}, okm);
  EXPECT_EQ(ToHex(std::as_bytes(std::span(okm))),
            "2c91117204d745f3500d636a62f64f0ab3bae548aa53d423b0d1f27ebba6f5e5673a081d70cce7acfc48");
}

// The salt is as long as the key, 24 bytes for AES-192 and 32 for ChaCha20. Key, nonce and text
// stay the same for both seals, so a difference can only come from the salt.
TEST(MetaCipher, SaltSizeFollowsTheKeyAndSubkeysDependOnTheSalt) {
  auto c192 = AESGCM(std::vector<std::uint8_t>(24, 1));
  ASSERT_TRUE(c192.has_value());
  EXPECT_EQ((*c192)->SaltSize(), 24u);
  auto c = Chacha20Poly1305(std::vector<std::uint8_t>(32, 1));
  EXPECT_EQ((*c)->SaltSize(), 32u);
  const std::vector<std::uint8_t> s1(32, 1), s2(32, 2);
  // Reusing one nonce is fine here because each salt leads to another subkey.
  const std::uint8_t nonce[12] = {};
  const std::string text = "x";
  std::vector<std::byte> a(1 + kTagSize), b(1 + kTagSize);
  (*(*c)->Encrypter(s1))->Seal(nonce, testing::Bytes(text), a.data());
  (*(*c)->Encrypter(s2))->Seal(nonce, testing::Bytes(text), b.data());
  EXPECT_NE(a, b);
  std::vector<std::byte> out(1);
  EXPECT_TRUE((*(*c)->Decrypter(s1))->Open(nonce, a, out.data()));
  // Data sealed under the first salt must not open with the subkey of the second, although the
  // main key is the same.
  EXPECT_FALSE((*(*c)->Decrypter(s2))->Open(nonce, a, out.data()));
}

}  // namespace
}  // namespace harlix::transport::shadowsocks::shadowaead
