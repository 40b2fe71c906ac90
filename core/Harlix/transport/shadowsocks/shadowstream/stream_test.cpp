// The stream ciphers against published vectors (NIST SP 800-38A for AES-CTR
// and AES-CFB, RFC 8439's zero-key ChaCha20 keystream for both ChaCha
// layouts), keystreams cut at odd places, the IV handling of the stream and
// the datagram layout.
#include <gtest/gtest.h>

#include "Harlix/testing/testing.h"
#include "Harlix/transport/shadowsocks/shadowaead/test_conn.h"
#include "Harlix/transport/shadowsocks/shadowstream/conn.h"

namespace harlix::transport::shadowsocks::shadowstream {
namespace {

using harlix::testing::RunTask;
using testing::Hex;
using testing::RecordConn;
using testing::ToHex;

// Starts a new stream on each call, so the keystream begins at the IV every time. The stream
// result is not checked, so the IV must have the right length.
std::string Xor(const Cipher& c, std::span<const std::uint8_t> iv, const std::string& in, bool enc) {
  auto s = enc ? c.Encrypter(iv) : c.Decrypter(iv);
  std::string out(in.size(), '\0');
  (*s)->XORKeyStream(reinterpret_cast<std::byte*>(out.data()), testing::Bytes(in));
  return out;
}

std::string Str(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

// Checks the ciphertext against the vector, then deciphers it again. The second step matters most
// for CFB, whose decrypter differs from its encrypter.
TEST(StreamCipher, PublishedVectors) {
  struct Case {
    const char* name;
    Result<CipherPtr> (*make)(std::span<const std::uint8_t>);
    std::string key, iv, plain, want;
  };
  const std::string nist_key = "2b7e151628aed2a6abf7158809cf4f3c";
  const std::string nist_p = "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51";
  // These are hex digits, so they stand for 32 and 64 zero bytes. Enciphering zeros exposes the
  // keystream itself, here exactly one ChaCha block.
  const std::string zero32(64, '0'), zero64(128, '0');
  const Case cases[] = {
      {"ctr", AESCTR, nist_key, "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff", nist_p,
       "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff"},
      {"cfb", AESCFB, nist_key, "000102030405060708090a0b0c0d0e0f", nist_p,
       "3b3fd92eb72dad20333449f8e83cfb4ac8a64537a0b3a93fcde3cdad9f1ce58b"},
      {"chacha20", ChaCha20, zero32, std::string(16, '0'), zero64,
       "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7da41597c5157488d7724e03fb8d84a376a43b8f41518a11"
       "cc387b669b2ee6586"},
      {"chacha20-ietf", Chacha20IETF, zero32, std::string(24, '0'), zero64,
       "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7da41597c5157488d7724e03fb8d84a376a43b8f41518a11"
       "cc387b669b2ee6586"},
  };
  for (const auto& c : cases) {
    auto cipher = c.make(Hex(c.key));
    ASSERT_TRUE(cipher.has_value()) << c.name;
    const auto iv = Hex(c.iv);
    const std::string plain = Str(Hex(c.plain));
    const std::string sealed = Xor(**cipher, iv, plain, true);
    EXPECT_EQ(ToHex(testing::Bytes(sealed)), c.want) << c.name;
    EXPECT_EQ(Xor(**cipher, iv, sealed, false), plain) << c.name;
  }
}

// Compares one call over the whole text with the same text cut into pieces, which shows whether a
// stream keeps its position inside a block.
TEST(StreamCipher, KeystreamContinuesAcrossOddPieces) {
  // Sized for the longest need; each cipher below takes the first bytes it requires.
  std::vector<std::uint8_t> key(32, 3), iv24(24, 5);
  struct Kind {
    const char* name;
    Result<CipherPtr> (*make)(std::span<const std::uint8_t>);
    size_t key_size;
  };
  const std::string text(1000, 'z');
  // The 24 byte key on CFB also exercises the AES-192 branch.
  for (const Kind& k : {Kind{"ctr", AESCTR, 16}, Kind{"cfb", AESCFB, 24}, Kind{"chacha20", ChaCha20, 32},
                        Kind{"ietf", Chacha20IETF, 32}, Kind{"x", Xchacha20, 32}, Kind{"rc4-md5", RC4MD5, 16}}) {
    auto c = *k.make(std::span(key).first(k.key_size));
    const auto iv = std::span(iv24).first(c->IVSize());
    const std::string whole = Xor(*c, iv, text, true);
    auto s = *c->Encrypter(iv);
    std::string pieces(text.size(), '\0');
    size_t at = 0;
    // For the 64 byte ChaCha block, 1 opens a block and 63 drains it exactly, 64 is one whole
    // block, 65 spills one byte, 7 stays within the kept block and 300 mixes all three steps. They
    // add up to 500, leaving 500 for the last call.
    for (size_t n : {1, 63, 64, 65, 7, 300}) {
      s->XORKeyStream(reinterpret_cast<std::byte*>(pieces.data() + at), testing::Bytes(text).subspan(at, n));
      at += n;
    }
    s->XORKeyStream(reinterpret_cast<std::byte*>(pieces.data() + at), testing::Bytes(text).subspan(at));
    EXPECT_EQ(pieces, whole) << k.name;
    EXPECT_EQ(Xor(*c, iv, whole, false), text) << k.name;
  }
}

// Follows the IV from creation to the wire and back through a second Conn that reads the recorded
// bytes.
TEST(StreamConn, IvFirstInItsOwnWriteAndObtainWriteIvIsStable) {
  auto cipher = *AESCFB(std::vector<std::uint8_t>(16, 1));
  auto rec = std::make_shared<RecordConn>();
  Conn w(rec, cipher);
  auto iv1 = w.ObtainWriteIV();
  const std::string first(iv1->begin(), iv1->end());
  auto iv2 = w.ObtainWriteIV();
  EXPECT_EQ(std::string(iv2->begin(), iv2->end()), first);
  // An empty write must not push out even the pending IV.
  EXPECT_EQ(RunTask(w.Write({})).value(), 0u);
  EXPECT_TRUE(rec->Writes().empty());
  // Larger than the 65536 byte block, so the payload needs more than one write.
  const std::string big(70000, 'q');
  EXPECT_EQ(RunTask(w.Write(testing::Bytes(big))).value(), big.size());
  ASSERT_GE(rec->Writes().size(), 2u);
  // By default the IV travels alone, so the first recorded write equals it exactly.
  EXPECT_EQ(rec->Writes()[0], first);

  Conn r(std::make_shared<RecordConn>(rec->Written(), 999), cipher);
  std::string got;
  std::vector<std::byte> buf(4096);
  // Runs until a read fails. The IV must not show up in the collected text, as the first Read
  // strips it.
  while (true) {
    auto n = RunTask(r.Read(buf));
    if (!n.has_value()) break;
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  EXPECT_EQ(got, big);
}

// Uses a 12 byte IV and 5 bytes of text, so a packed datagram is 17 bytes long.
TEST(StreamPacket, LayoutAndShortInputs) {
  auto cipher = *Chacha20IETF(std::vector<std::uint8_t>(32, 9));
  std::vector<std::byte> buf(100);
  const std::string text = "hello";
  auto pkt = Pack(buf, testing::Bytes(text), *cipher);
  ASSERT_EQ(pkt->size(), 12 + text.size());
  auto plain = UnpackInplace(*pkt, *cipher);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(plain->data()), plain->size()), text);
  // One byte less than the IV is refused, while exactly 12 bytes is a valid empty datagram.
  EXPECT_EQ(UnpackInplace(std::span(buf).first(11), *cipher).error().Text(), "short packet");
  EXPECT_EQ(UnpackInplace(std::span(buf).first(12), *cipher)->size(), 0u);
  // 16 bytes is one short of the 17 that Pack needs.
  EXPECT_EQ(Pack(std::span(buf).first(16), testing::Bytes(text), *cipher).error().Text(), "short buffer");
}

}  // namespace
}  // namespace harlix::transport::shadowsocks::shadowstream
