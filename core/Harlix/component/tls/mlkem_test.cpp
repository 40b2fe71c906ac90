/*
 * Checks the lattice key encapsulation in three ways: against stored answers read from testdata,
 * against itself by encapsulating to seeded keys and decapsulating again, and its polynomial
 * transform against plain schoolbook multiplication. The stored-answer tests turn hex into bytes,
 * run key generation, encapsulation with a given message and decapsulation, and compare the
 * results as hex. Inputs come from fixed seeds or the deterministic KatRandom, so a failure there
 * repeats; only Encapsulate and Generate draw randomness of their own. The tests share no state,
 * and each stands alone.
 */
#include "Harlix/component/tls/mlkem.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace harlix::component::tls::mlkem {
namespace {

// Works on whole pairs, so a lone last digit is dropped ("abc" gives the one byte 0xab) and an
// empty string gives no bytes. A pair that does not start like a number makes std::stoi throw.
Bytes FromHex(const std::string& hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Lower-case digits, high half of each byte first; the Kyber test raises them to upper case before
// it compares.
std::string Hex(ByteView b) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto c : b) {
    out += digits[c >> 4];
    out += digits[c & 0xf];
  }
  return out;
}

Bytes Sha3(ByteView in) {
  Bytes out(32);
  unsigned len = 0;
  EVP_Digest(in.data(), in.size(), out.data(), &len, EVP_sha3_256(), nullptr);
  return out;
}

// Values made by an independent ML-KEM-768 (OpenSSL 3.5's, through pyca's
// cryptography 48): the key of a seed, one of its encapsulations, and the
// key it derives for that ciphertext with its last bit flipped.
std::map<std::string, std::string> Vector() {
  // Without the environment variable the folder is found through __FILE__, which works only while
  // the sources are still at the path they were compiled from.
  const char* root = std::getenv("NORVANE_SOURCE_DIR");
  const std::filesystem::path dir = root ? std::filesystem::path(root) / "core/Harlix/component/tls/testdata"
                                         : std::filesystem::path(__FILE__).parent_path() / "testdata";
  // A file that cannot be opened is no error here: it leaves the map empty, and the caller's size
  // check catches it.
  std::ifstream in(dir / "mlkem768.vector");
  std::map<std::string, std::string> out;
  std::string key, value;
  while (in >> key >> value) out[key] = value;
  return out;
}

TEST(MlKem, AgreesWithAnIndependentImplementation) {
  auto v = Vector();
  // Seven is the number of names looked up below. The check has to come first, as v[...] on a
  // missing name would quietly insert an empty string.
  ASSERT_EQ(v.size(), 7u) << "the vector file did not load";
  auto key = DecapsulationKey::FromSeed(FromHex(v["seed"]));
  ASSERT_TRUE(key);
  EXPECT_EQ(Hex(Sha3(key->EncapsulationKey())), v["ek_sha3_256"]);

  Bytes ct = FromHex(v["ciphertext"]);
  auto shared = key->Decapsulate(ct);
  ASSERT_TRUE(shared);
  EXPECT_EQ(Hex(*shared), v["shared_key"]);
  // The implicit-rejection key of a changed ciphertext is a fixed function
  // of z and the ciphertext.
  ct.back() ^= 0x80;
  // The changed bit is the top one of the last byte, which comes last because the encoding counts
  // bits from the low end. The length is still right, so the answer is a key and not an error.
  auto rejected = key->Decapsulate(ct);
  ASSERT_TRUE(rejected);
  EXPECT_EQ(Hex(*rejected), v["rejection_key"]);

  // Our encapsulation with a fixed message, decapsulated by the other side.
  auto ours = EncapsulateWith(key->EncapsulationKey(), Bytes(32, 0x42));
  ASSERT_TRUE(ours);
  // The pair holds the shared key first and the ciphertext second; the long ciphertext is compared
  // by its hash.
  EXPECT_EQ(Hex(Sha3(ours->second)), v["our_ciphertext_sha3_256"]);
  EXPECT_EQ(Hex(ours->first), v["our_shared_key"]);
}

// The deterministic random source of NIST's known-answer files
// (AES-256 CTR_DRBG without a derivation function), seeded with an entry's
// 48-byte seed.
class KatRandom {
 public:
  explicit KatRandom(ByteView seed) { Update(seed); }
  // Cuts the last block to what is still wanted, then replaces key and counter. How requests are
  // split therefore matters: two calls of Take(32) do not give the bytes of one Take(64), because
  // an update lies between them.
  Bytes Take(std::size_t n) {
    Bytes out;
    while (out.size() < n) {
      const Bytes block = Block();
      out.insert(out.end(), block.begin(),
                 block.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(16, n - out.size())));
    }
    Update({});
    return out;
  }

 private:
  Bytes Block() {
    // Adds one to the 16-byte big-endian counter, carrying left only while a byte wraps to zero:
    // an ending of 00 ff becomes 01 00. The step comes before the encryption, so the block
    // encrypted is the counter's new value.
    for (int i = 15; i >= 0 && ++v_[static_cast<std::size_t>(i)] == 0; --i) {
    }
    // The second 16 bytes are spare room for the cipher call; with padding off, one full block in
    // gives exactly one block out, and the rest is cut away.
    Bytes out(16 + 16);
    int len = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_256_ecb(), nullptr, key_.data(), nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, out.data(), &len, v_.data(), 16);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(16);
    return out;
  }
  void Update(ByteView provided) {
    Bytes temp;
    // Three blocks make 48 bytes: 32 for the next key and 16 for the next counter. All three must
    // be made under the old key, so the members are assigned only at the end.
    for (int i = 0; i < 3; ++i) {
      const Bytes b = Block();
      temp.insert(temp.end(), b.begin(), b.end());
    }
    // Shorter input changes only the front of the new state, and empty input leaves the drawn
    // blocks as they are.
    for (std::size_t i = 0; i < provided.size() && i < temp.size(); ++i) temp[i] ^= provided[i];
    key_.assign(temp.begin(), temp.begin() + 32);
    v_.assign(temp.begin() + 32, temp.end());
  }
  Bytes key_ = Bytes(32, 0);
  Bytes v_ = Bytes(16, 0);
};

// Round-3 Kyber768 against the submission's known answers (three entries of
// its PQCkemKAT_2400.rsp, testdata/README.md): the key pair of the drawn d
// and z, the encapsulation of the drawn message, and its decapsulation.
TEST(Kyber, MatchesTheRound3KnownAnswers) {
  const char* root = std::getenv("NORVANE_SOURCE_DIR");
  const std::filesystem::path dir = root ? std::filesystem::path(root) / "core/Harlix/component/tls/testdata"
                                         : std::filesystem::path(__FILE__).parent_path() / "testdata";
  std::ifstream in(dir / "kyber768_round3.kat");
  std::vector<std::map<std::string, std::string>> entries;
  std::string line;
  // A "count" line opens an entry and the lines after it fill it. Lines without " = " and those
  // before the first count are passed over; eq + 3 steps over the separator.
  while (std::getline(in, line)) {
    const auto eq = line.find(" = ");
    if (eq == std::string::npos) continue;
    if (line.starts_with("count")) entries.emplace_back();
    if (!entries.empty()) entries.back()[line.substr(0, eq)] = line.substr(eq + 3);
  }
  ASSERT_EQ(entries.size(), 3u) << "the known-answer file did not load";
  auto upper = [](std::string h) {
    for (auto& c : h) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return h;
  };
  for (auto& e : entries) {
    SCOPED_TRACE("count " + e["count"]);
    KatRandom random(FromHex(e["seed"]));
    // The order and the sizes of the three draws (d, z, then the message further down) are part of
    // the known answer; merging or swapping them gives other bytes and every comparison below
    // fails.
    Bytes seed = random.Take(32);     // d
    const Bytes z = random.Take(32);  // drawn after the key pair
    seed.insert(seed.end(), z.begin(), z.end());
    auto key = DecapsulationKey::FromSeed(seed, Variant::kKyber);
    ASSERT_TRUE(key);
    EXPECT_EQ(upper(Hex(key->EncapsulationKey())), e["pk"]);
    auto enc = EncapsulateWith(key->EncapsulationKey(), random.Take(32), Variant::kKyber);
    ASSERT_TRUE(enc);
    EXPECT_EQ(upper(Hex(enc->second)), e["ct"]);
    EXPECT_EQ(upper(Hex(enc->first)), e["ss"]);
    // Decapsulates the file's ciphertext, not the one just made, so this step is checked on its
    // own.
    auto dec = key->Decapsulate(FromHex(e["ct"]));
    ASSERT_TRUE(dec);
    EXPECT_EQ(upper(Hex(*dec)), e["ss"]);
    // ML-KEM from the same seed is another key.
    EXPECT_NE(DecapsulationKey::FromSeed(seed)->EncapsulationKey(), key->EncapsulationKey());
  }
}

TEST(MlKem, EncapsulationAndDecapsulationAgreeAndChangedCiphertextsAreRejected) {
  // The seeds repeat from run to run, but Encapsulate draws its message afresh, so the ciphertexts
  // differ; the failure text names the seed for that reason.
  std::mt19937 rng(7);
  for (int i = 0; i < 100; ++i) {
    Bytes seed(kSeedSize);
    for (auto& b : seed) b = static_cast<std::uint8_t>(rng());
    auto key = DecapsulationKey::FromSeed(seed);
    ASSERT_TRUE(key);
    ASSERT_EQ(key->EncapsulationKey().size(), kEncapsulationKeySize);
    auto enc = Encapsulate(key->EncapsulationKey());
    ASSERT_TRUE(enc);
    ASSERT_EQ(enc->second.size(), kCiphertextSize);
    auto dec = key->Decapsulate(enc->second);
    ASSERT_TRUE(dec);
    ASSERT_EQ(*dec, enc->first) << "seed " << Hex(seed);

    // One changed bit anywhere: a different key, the same one each time.
    Bytes changed = enc->second;
    // Exactly one bit is set in the mask (a shift of 3 gives 0x08), so the exclusive or surely
    // changes the byte.
    changed[rng() % changed.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
    auto r1 = key->Decapsulate(changed);
    auto r2 = key->Decapsulate(changed);
    ASSERT_TRUE(r1 && r2);
    EXPECT_NE(*r1, enc->first);
    EXPECT_EQ(*r1, *r2);
  }
}

TEST(MlKem, SameSeedSameKeyAndFreshKeysDiffer) {
  const Bytes seed(kSeedSize, 9);
  EXPECT_EQ(DecapsulationKey::FromSeed(seed)->EncapsulationKey(), DecapsulationKey::FromSeed(seed)->EncapsulationKey());
  EXPECT_NE(DecapsulationKey::Generate().EncapsulationKey(), DecapsulationKey::Generate().EncapsulationKey());
}

// Sets coefficient `index` of the first polynomial of an encoded key.
void SetCoefficient(Bytes& ek, int index, std::uint16_t value) {
  // Two 12-bit coefficients share three bytes. Index 255 starts at 255 / 2 * 3 = 381, so it ends
  // in byte 383, the last of the first polynomial's 384.
  std::uint8_t* p = ek.data() + index / 2 * 3;
  if (index % 2 == 0) {
    p[0] = static_cast<std::uint8_t>(value);
    p[1] = static_cast<std::uint8_t>((p[1] & 0xf0) | (value >> 8));
  } else {
    // The odd coefficient takes the upper half of the middle byte, and the mask keeps its even
    // neighbour's bits. 3329 is 0xd01: the middle byte's upper half becomes 1 and the last byte
    // 0xd0.
    p[1] = static_cast<std::uint8_t>((p[1] & 0x0f) | (value << 4));
    p[2] = static_cast<std::uint8_t>(value >> 4);
  }
}

TEST(MlKem, EncapsulationKeyModulusAndLengthChecks) {
  const Bytes good = DecapsulationKey::FromSeed(Bytes(kSeedSize, 1))->EncapsulationKey();
  struct Case {
    int index;
    std::uint16_t value;
    bool accepted;
  };
  // With q = 3329, 3328 is the largest reduced value and 3329 the first refused; 4095 is the most
  // that 12 bits hold. Index 255 proves that the check reaches the polynomial's end, and the zero
  // at 254 that a changed key alone is not refused.
  for (const Case& c :
       {Case{0, 3328, true}, Case{0, 3329, false}, Case{1, 4095, false}, Case{255, 3329, false}, Case{254, 0, true}}) {
    Bytes ek = good;
    SetCoefficient(ek, c.index, c.value);
    EXPECT_EQ(Encapsulate(ek).has_value(), c.accepted) << c.index << "=" << c.value;
  }
  EXPECT_FALSE(Encapsulate(ByteView(good).first(kEncapsulationKeySize - 1)));
  Bytes longer = good;
  longer.push_back(0);
  EXPECT_FALSE(Encapsulate(longer));
  // One byte short, and then d without z: neither makes a seed.
  EXPECT_FALSE(DecapsulationKey::FromSeed(Bytes(kSeedSize - 1)));
  EXPECT_FALSE(DecapsulationKey::FromSeed(Bytes(32)).has_value());
  EXPECT_FALSE(DecapsulationKey::Generate().Decapsulate(Bytes(kCiphertextSize - 1)));
}

TEST(MlKem, NttProductEqualsTheSchoolbookProduct) {
  std::mt19937 rng(3);
  for (int round = 0; round < 20; ++round) {
    std::uint16_t f[256], g[256], h[256];
    std::int64_t want[256] = {};
    for (int i = 0; i < 256; ++i) {
      f[i] = static_cast<std::uint16_t>(rng() % 3329);
      g[i] = static_cast<std::uint16_t>(rng() % 3329);
    }
    // Multiplication in Z_q[X]/(X^256 + 1).
    for (int i = 0; i < 256; ++i) {
      for (int j = 0; j < 256; ++j) {
        // 64 bits are needed: 256 products of up to 3328 * 3328 add up to about 2.8 billion, more
        // than a signed 32-bit sum can hold.
        const std::int64_t p = std::int64_t{f[i]} * g[j];
        if (i + j < 256) {
          want[i + j] += p;
        } else {
          // X^256 equals -1 in this ring, so a product past the top wraps round with its sign
          // turned: i + j = 300 is subtracted from coefficient 44.
          want[i + j - 256] -= p;
        }
      }
    }
    // The transforms overwrite their input, so the expected product has to be worked out before
    // this.
    internal::Ntt(f);
    internal::Ntt(g);
    internal::MultiplyNtts(f, g, h);
    internal::InverseNtt(h);
    for (int i = 0; i < 256; ++i) {
      // The remainder of a negative number is negative in C++: -1 % 3329 is -1, adding 3329 gives
      // 3328, and the second remainder brings sums that were not negative back into range. The
      // result must be fully reduced to match.
      ASSERT_EQ(h[i], ((want[i] % 3329) + 3329) % 3329) << "coefficient " << i;
    }
  }
}

TEST(MlKem, InverseNttUndoesNtt) {
  std::uint16_t f[256], g[256];
  for (int i = 0; i < 256; ++i) f[i] = g[i] = static_cast<std::uint16_t>((i * 37 + 11) % 3329);
  // The round trip must give back the exact values, so a scale factor left over by either
  // transform would show.
  internal::Ntt(f);
  internal::InverseNtt(f);
  for (int i = 0; i < 256; ++i) ASSERT_EQ(f[i], g[i]);
}

}  // namespace
}  // namespace harlix::component::tls::mlkem
