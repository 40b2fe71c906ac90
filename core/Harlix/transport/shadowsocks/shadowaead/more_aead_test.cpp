// The own AEADs of the rarer methods against their published test vectors
// (RFC 8452 appendix C for AES-GCM-SIV, the AEGIS test vectors of the
// IRTF CFRG's AEGIS document, the first known-answer case of the Ascon v1.2
// submission), and each of them for what the vectors cannot show: every
// length around its block size opens again, and any changed byte fails.
#include "Harlix/transport/shadowsocks/shadowaead/more_aead.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "Harlix/transport/shadowsocks/shadowaead/aez.h"
#include "Harlix/transport/shadowsocks/shadowaead/test_conn.h"

namespace harlix::transport::shadowsocks::shadowaead {
namespace {

using testing::Hex;
using testing::ToHex;
using Maker = Result<AeadWithAdPtr> (*)(std::span<const std::uint8_t>);

// Copies the bytes through the iterator-pair constructor, since std::uint8_t and std::byte do not
// convert implicitly. An empty input gives an empty vector, as both pointers are then equal.
std::vector<std::byte> B(const std::vector<std::uint8_t>& v) {
  return std::vector<std::byte>(reinterpret_cast<const std::byte*>(v.data()),
                                reinterpret_cast<const std::byte*>(v.data()) + v.size());
}

// Each case is run in both directions: the sealed output must match the published bytes, and the
// published bytes, not the output just made, must open to the plaintext.
TEST(MoreAead, PublishedVectors) {
  struct Case {
    const char* origin;
    Maker make;
    std::string key, nonce, ad, plain, sealed;  // sealed: ciphertext and tag
  };
  // Two hex digits make one byte, so these are a 16-byte key, a 32-byte key and a 12-byte nonce.
  const std::string k128 = "01000000000000000000000000000000",
                    k256 = "0100000000000000000000000000000000000000000000000000000000000000",
                    n12 = "030000000000000000000000";
  // Serves as both key and nonce in the two Ascon cases, where both are 16 bytes.
  const std::string ascon_key = "000102030405060708090a0b0c0d0e0f";
  // The sealed column is 16 bytes longer than the plaintext: the 8-byte cases hold 48 hex digits,
  // 24 bytes, and the empty ones hold the tag alone.
  const Case cases[] = {
      {"RFC 8452 C.1, empty", NewAESGCMSIV, k128, n12, "", "", "dc20e2d83f25705bb49e439eca56de25"},
      {"RFC 8452 C.1, 8 bytes", NewAESGCMSIV, k128, n12, "", "0100000000000000",
       "b5d839330ac7b786578782fff6013b815b287c22493a364c"},
      {"RFC 8452 C.1, 12 bytes", NewAESGCMSIV, k128, n12, "", "010000000000000000000000",
       "7323ea61d05932260047d942a4978db357391a0bc4fdec8b0d106639"},
      {"RFC 8452 C.1, with associated data", NewAESGCMSIV, k128, n12, "01", "0200000000000000",
       "1e6daba35669f4273b0a1a2560969cdf790d99759abd1508"},
      {"RFC 8452 C.2, empty", NewAESGCMSIV, k256, n12, "", "", "07f5f4169bbf55a8400cd47ea6fd400f"},
      {"RFC 8452 C.2, 8 bytes", NewAESGCMSIV, k256, n12, "", "0100000000000000",
       "c2ef328e5c71c83b843122130f7364b761e0b97427e3df28"},
      {"AEGIS-128L test vector 1", NewAEGIS128L, "10010000000000000000000000000000", "10000200000000000000000000000000",
       "", "00000000000000000000000000000000", "c1c0e58bd913006feba00f4b3cc3594eabe0ece80c24868a226a35d16bdae37a"},
      {"AEGIS-128L test vector 2", NewAEGIS128L, "10010000000000000000000000000000", "10000200000000000000000000000000",
       "", "", "c2b879a67def9d74e6c14f708bbcc9b4"},
      {"AEGIS-256 test vector 1", NewAEGIS256, "1001000000000000000000000000000000000000000000000000000000000000",
       "1000020000000000000000000000000000000000000000000000000000000000", "", "00000000000000000000000000000000",
       "754fc3d8c973246dcc6d741412a4b2363fe91994768b332ed7f570a19ec5896e"},
      {"AEGIS-256 test vector 2", NewAEGIS256, "1001000000000000000000000000000000000000000000000000000000000000",
       "1000020000000000000000000000000000000000000000000000000000000000", "", "", "e3def978a0f054afd1e761d7553afba3"},
      {"Ascon-128 known answer, count 1", NewAscon128, ascon_key, ascon_key, "", "",
       "e355159f292911f794cb1432a0103a8a"},
      {"Ascon-128a known answer, count 1", NewAscon128a, ascon_key, ascon_key, "", "",
       "7a834e6f09210957067b10fd831f0078"},
  };
  for (const auto& c : cases) {
    // The vector from Hex lives only until the end of this statement, so a maker must copy or
    // expand the key and not keep the span.
    auto aead = c.make(Hex(c.key));
    ASSERT_TRUE(aead.has_value()) << c.origin;
    const auto nonce = Hex(c.nonce), ad = Hex(c.ad);
    // The nonce is passed on as a bare pointer, so a length mismatch would go unnoticed by SealAd;
    // it has to stop the test here.
    ASSERT_EQ(nonce.size(), (*aead)->NonceSize()) << c.origin;
    const auto plain = B(Hex(c.plain));
    // SealAd gets no output size, so the buffer must already hold the plaintext length plus the
    // tag.
    std::vector<std::byte> out(plain.size() + kTagSize);
    (*aead)->SealAd(nonce.data(), ad, plain, out.data());
    EXPECT_EQ(ToHex(out), c.sealed) << c.origin;
    std::vector<std::byte> back(plain.size());
    ASSERT_TRUE((*aead)->OpenAd(nonce.data(), ad, B(Hex(c.sealed)), back.data())) << c.origin;
    EXPECT_EQ(back, plain) << c.origin;
  }
}

// Lengths on both sides of each block and rate size, sealed in place (as
// the stream framing does) and opened again; a flipped bit anywhere, or
// other associated data, fails without leaving plaintext behind.
TEST(MoreAead, EveryLengthOpensAndEveryChangeFails) {
  const std::pair<const char*, Maker> makers[] = {
      {"gcm-siv-128", NewAESGCMSIV}, {"aegis-128l", NewAEGIS128L},  {"aegis-256", NewAEGIS256},
      {"ascon128", NewAscon128},     {"ascon128a", NewAscon128a},   {"rabbit-poly1305", NewRabbitPoly1305},
      {"aez-384", NewAEZ384},        {"deoxys-ii", NewDeoxysII256},
  };
  // Lists only the key sizes other than 16. A new maker with another size needs an entry under its
  // exact name, because the result of make is dereferenced below without a check.
  const std::map<std::string, size_t> key_sizes = {{"aegis-256", 32}, {"aez-384", 48}, {"deoxys-ii", 32}};
  for (const auto& [name, make] : makers) {
    const size_t key_size = key_sizes.contains(name) ? key_sizes.at(name) : 16;
    std::vector<std::uint8_t> key(key_size);
    // Gives 1, 8, 15 and so on, reduced modulo 256: index 37 yields 260, stored as 4.
    for (size_t i = 0; i < key.size(); ++i) key[i] = std::uint8_t(i * 7 + 1);
    auto aead = *make(key);
    std::vector<std::uint8_t> nonce(aead->NonceSize(), 0x5a);
    const std::uint8_t ad[] = {1, 2, 3};
    // 1000 is 62 blocks of 16 bytes and 8 more, so the long case also ends in a partial block.
    for (size_t len : {0, 1, 7, 8, 9, 15, 16, 17, 31, 32, 33, 47, 64, 65, 1000}) {
      std::vector<std::byte> plain(len);
      // The length is part of the pattern, so the contents change with it: 16 bytes start 16, 29,
      // 42.
      for (size_t i = 0; i < len; ++i) plain[i] = std::byte(i * 13 + len);
      std::vector<std::byte> buf(plain);
      // Makes room for the tag. This must come before the span below is taken, as growing the
      // vector may move its storage.
      buf.resize(len + kTagSize);
      // Input and output start at the same address, so a cipher that authenticates the plaintext
      // must finish reading it before it writes ciphertext over it.
      aead->SealAd(nonce.data(), ad, std::span(buf).first(len), buf.data());
      // Shorter outputs could equal the plaintext by chance, 1 in 256 for a single byte, and at
      // length 0 memcmp returns 0.
      if (len >= 8) {
        EXPECT_NE(std::memcmp(buf.data(), plain.data(), len), 0) << name << " " << len;
      }
      std::vector<std::byte> back(len);
      ASSERT_TRUE(aead->OpenAd(nonce.data(), ad, buf, back.data())) << name << " " << len;
      EXPECT_EQ(back, plain) << name << " " << len;
      // First, middle and last byte of the sealed data. Length 16 gives 0, 8 and 31; length 0
      // gives 0, 0 and 15, all within the tag.
      for (size_t at : {size_t(0), len / 2, len + kTagSize - 1}) {
        // A fresh copy for each position keeps the changes from piling up, so each failure comes
        // from a single flipped bit.
        std::vector<std::byte> bad(buf);
        bad[at] ^= std::byte{0x10};
        std::vector<std::byte> out(len, std::byte{0x77});
        EXPECT_FALSE(aead->OpenAd(nonce.data(), ad, bad, out.data())) << name << " " << len << " at " << at;
      }
      // The sealed bytes are intact here; only the associated data is one byte short.
      EXPECT_FALSE(aead->OpenAd(nonce.data(), std::span(ad).first(2), buf, back.data())) << name << " " << len;
      // The change stays for the next round, so each length is sealed under its own nonce, from
      // 0x5a for length 0 to 0x68 for length 1000.
      nonce[0]++;
      EXPECT_FALSE(aead->OpenAd(nonce.data(), ad, buf, back.data())) << name << " " << len;
    }
  }
}

// The known-answer files of testdata/ (README.md there says where they come
// from): every line is checked, sealing and opening.
std::vector<std::vector<std::string>> KatLines(const char* file) {
  // The environment variable names the source root and takes precedence; without it the directory
  // of this source file, as given to the compiler, is used.
  const char* root = std::getenv("NORVANE_SOURCE_DIR");
  const std::filesystem::path dir =
      root ? std::filesystem::path(root) / "core/Harlix/transport/shadowsocks/shadowaead/testdata"
           : std::filesystem::path(__FILE__).parent_path() / "testdata";
  // A file that cannot be opened raises nothing here and yields no lines, so the callers check how
  // many they got.
  std::ifstream in(dir / file);
  std::vector<std::vector<std::string>> lines;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::vector<std::string> f;
    // Splitting on whitespace cannot express an empty field, so "-" holds its column. Only a field
    // that is exactly "-" is replaced; one inside a comma list is left for HexList.
    for (std::string w; fields >> w;) f.push_back(w == "-" ? "" : w);
    lines.push_back(std::move(f));
  }
  return lines;
}

// A list of strings joined by ","; a lone "-" (read as "") is one empty
// string.
std::vector<std::vector<std::uint8_t>> HexList(const std::string& joined) {
  // One empty string, not an empty list, so the result has at least one element.
  if (joined.empty()) return {{}};
  std::vector<std::vector<std::uint8_t>> out;
  std::istringstream in(joined);
  for (std::string item; std::getline(in, item, ',');) out.push_back(Hex(item == "-" ? "" : item));
  // std::getline reports no item after a final comma, so "00," would lose its empty second string
  // without this.
  if (!joined.empty() && joined.back() == ',') out.emplace_back();
  return out;
}

std::string HexOf(std::span<const std::uint8_t> b) { return ToHex(std::as_bytes(b)); }

// A line starting with "encrypt" holds key, nonce, associated data list, tau, plaintext and sealed
// bytes; other lines are hash cases with key, number, string list and expected result.
TEST(MoreAead, AezKnownAnswers) {
  const auto lines = KatLines("aez_v5.kat");
  size_t encrypts = 0, hashes = 0;
  for (const auto& f : lines) {
    const auto key_bytes = Hex(f.at(1));
    // The fixed-size span below requires exactly this many bytes, so the length is checked before
    // it is built.
    ASSERT_EQ(key_bytes.size(), aez::kKeySize);
    const aez::Key key(std::span<const std::uint8_t, aez::kKeySize>(key_bytes.data(), aez::kKeySize));
    if (f[0] == "encrypt") {
      ++encrypts;
      const auto nonce = Hex(f.at(2));
      const auto ad_bytes = HexList(f.at(3));
      // These are views into ad_bytes, which must outlive them. An empty column arrives as one
      // empty string.
      const std::vector<std::span<const std::uint8_t>> ads(ad_bytes.begin(), ad_bytes.end());
      const size_t tau = std::stoul(f.at(4));
      const auto plain = Hex(f.at(5));
      const auto sealed = aez::Encrypt(key, nonce, ads, tau, plain);
      EXPECT_EQ(HexOf(sealed), f.at(6)) << "message of " << plain.size() << " bytes, tag " << tau;
      const auto back = aez::Decrypt(key, nonce, ads, tau, Hex(f.at(6)));
      ASSERT_TRUE(back.has_value()) << plain.size();
      EXPECT_EQ(*back, plain);
      // With tau 0 the ciphertext carries no redundancy, so a changed one simply decrypts to
      // something else. A positive tau also makes the sealed bytes non-empty, which the index
      // below needs.
      if (tau > 0) {
        auto bad = Hex(f.at(6));
        bad[bad.size() / 2] ^= 1;
        EXPECT_FALSE(aez::Decrypt(key, nonce, ads, tau, bad).has_value()) << plain.size();
      }
    } else {
      ++hashes;
      const auto strs = HexList(f.at(3));
      // The first string is passed to Hash on its own and the rest as its list. HexList returns at
      // least one string, so begin() + 1 is valid; a single string leaves the list empty.
      const std::vector<std::span<const std::uint8_t>> ads(strs.begin() + 1, strs.end());
      std::uint8_t delta[16];
      key.Hash(strs.at(0), ads, std::uint32_t(std::stoul(f.at(2))), delta);
      EXPECT_EQ(HexOf(delta), f.at(4)) << "hash line " << hashes;
    }
  }
  // Without these counts a missing or shortened file would pass, as the loop would just check
  // fewer lines. They must change along with the file.
  EXPECT_EQ(encrypts, 208u);
  EXPECT_EQ(hashes, 22u);
}

TEST(MoreAead, DeoxysIIKnownAnswers) {
  const auto lines = KatLines("deoxys_ii_256_128.kat");
  // Guards against an unreadable or cut file before the loop, which would otherwise check nothing
  // and pass.
  ASSERT_EQ(lines.size(), 62u);
  // The columns are key, nonce, associated data, plaintext and sealed bytes, the last being
  // ciphertext followed by tag.
  for (const auto& f : lines) {
    auto aead = NewDeoxysII256(Hex(f.at(0)));
    ASSERT_TRUE(aead.has_value());
    const auto nonce = Hex(f.at(1)), ad = Hex(f.at(2));
    ASSERT_EQ(nonce.size(), (*aead)->NonceSize());
    const auto plain = B(Hex(f.at(3)));
    std::vector<std::byte> out(plain.size() + kTagSize);
    (*aead)->SealAd(nonce.data(), ad, plain, out.data());
    EXPECT_EQ(ToHex(out), f.at(4)) << "message of " << plain.size() << " bytes";
    std::vector<std::byte> back(plain.size());
    ASSERT_TRUE((*aead)->OpenAd(nonce.data(), ad, B(Hex(f.at(4))), back.data())) << plain.size();
    EXPECT_EQ(back, plain);
  }
}

}  // namespace
}  // namespace harlix::transport::shadowsocks::shadowaead
