#include "Harlix/component/tls/mlkem.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>

namespace harlix::component::tls::mlkem {
namespace {

constexpr int kN = 256;
constexpr std::uint32_t kQ = 3329;
constexpr int kK = 3;
constexpr int kEta = 2;  // eta1 and eta2 of ML-KEM-768
constexpr int kDu = 10;
constexpr int kDv = 4;
constexpr std::size_t kPolyBytes = 384;
constexpr std::size_t kPkeKeySize = kPolyBytes * kK;  // encoded t or s
constexpr std::size_t kCiphertextUSize = 32 * kDu * kK;

using internal::Poly;
using Vec = Poly[kK];

// 17^BitRev7(i) mod q, and 17^(2 BitRev7(i) + 1) mod q for the base-case
// products, computed once.
struct Zetas {
  std::uint16_t ntt[128];
  std::uint16_t gamma[128];
  Zetas() {
    auto pow17 = [](unsigned e) {
      std::uint32_t r = 1;
      for (unsigned i = 0; i < e; ++i) r = r * 17 % kQ;
      return static_cast<std::uint16_t>(r);
    };
    for (unsigned i = 0; i < 128; ++i) {
      unsigned rev = 0;
      for (int b = 0; b < 7; ++b) rev |= ((i >> b) & 1) << (6 - b);
      ntt[i] = pow17(rev);
      gamma[i] = pow17(2 * rev + 1);
    }
  }
};
const Zetas& Z() {
  static const Zetas z;
  return z;
}

// Division by the constant q compiles to a multiplication, so these run in
// the same time for every value.
std::uint16_t Reduce(std::uint32_t x) { return static_cast<std::uint16_t>(x % kQ); }
// q added back when `t` went below zero (its top bit set), without a branch.
std::uint16_t AddBackQ(std::uint32_t t) { return static_cast<std::uint16_t>(t + (kQ & (0u - (t >> 31)))); }
// Sums and differences of reduced values stay within one q of the range,
// so one conditional correction reduces them: cheaper than a division in
// the transforms' butterflies.
std::uint16_t Add(std::uint16_t a, std::uint16_t b) { return AddBackQ(std::uint32_t{a} + b - kQ); }
std::uint16_t Sub(std::uint16_t a, std::uint16_t b) { return AddBackQ(std::uint32_t{a} - b); }
std::uint16_t Mul(std::uint16_t a, std::uint16_t b) { return Reduce(std::uint32_t{a} * b); }

// H, G and J of FIPS 203.
void H(ByteView in, std::uint8_t out[32]) { DigestInto(Fetched(ossl::Md::kSha3_256), {in}, out, 32); }
void G(std::initializer_list<ByteView> in, std::uint8_t out[64]) {
  DigestInto(Fetched(ossl::Md::kSha3_512), in, out, 64);
}
void J(ByteView z, ByteView c, std::uint8_t out[32]) { DigestInto(Fetched(ossl::Md::kShake256), {z, c}, out, 32); }

// Coefficients with a centred binomial distribution from PRF(seed, n).
void SampleCbd(const std::uint8_t seed[32], std::uint8_t n, Poly f) {
  std::uint8_t buf[64 * kEta];
  DigestInto(Fetched(ossl::Md::kShake256), {ByteView(seed, 32), ByteView(&n, 1)}, buf, sizeof buf);
  for (int i = 0; i < kN; ++i) {
    // Four bits per coefficient: two for x, two for y.
    const unsigned bits = (buf[i / 2] >> (4 * (i % 2))) & 0xf;
    const unsigned x = (bits & 1) + ((bits >> 1) & 1);
    const unsigned y = ((bits >> 2) & 1) + ((bits >> 3) & 1);
    f[i] = Reduce(x + kQ - y);
  }
}

// A uniform polynomial in NTT form from SHAKE128(rho, j, i) by rejection.
// libcrypto's SHAKE squeezes once, so the output is asked for again, longer,
// in the rare case the first length does not hold enough accepted values;
// its prefix is the same, so the result is too.
void SampleNtt(const std::uint8_t rho[32], std::uint8_t j, std::uint8_t i, Poly a) {
  const std::uint8_t idx[2] = {j, i};
  std::uint8_t first[168 * 4];
  Bytes longer;
  for (std::size_t len = sizeof first;; len *= 2) {
    std::uint8_t* buf = first;
    if (len > sizeof first) {
      longer.resize(len);
      buf = longer.data();
    }
    DigestInto(Fetched(ossl::Md::kShake128), {ByteView(rho, 32), ByteView(idx, 2)}, buf, len);
    int n = 0;
    for (std::size_t at = 0; at + 3 <= len && n < kN; at += 3) {
      const std::uint16_t d1 = static_cast<std::uint16_t>(buf[at] | (buf[at + 1] & 0xf) << 8);
      const std::uint16_t d2 = static_cast<std::uint16_t>(buf[at + 1] >> 4 | buf[at + 2] << 4);
      if (d1 < kQ) a[n++] = d1;
      if (d2 < kQ && n < kN) a[n++] = d2;
    }
    if (n == kN) return;
  }
}

// ByteEncode_d and ByteDecode_d for d below 12: d bits per coefficient,
// least significant first.
void Encode(const Poly f, int d, std::uint8_t* out) {
  std::memset(out, 0, 32 * static_cast<std::size_t>(d));
  int bit = 0;
  for (int i = 0; i < kN; ++i) {
    for (int b = 0; b < d; ++b, ++bit) out[bit / 8] |= static_cast<std::uint8_t>(((f[i] >> b) & 1) << (bit % 8));
  }
}
void Decode(const std::uint8_t* in, int d, Poly f) {
  int bit = 0;
  for (int i = 0; i < kN; ++i) {
    std::uint16_t v = 0;
    for (int b = 0; b < d; ++b, ++bit) v |= static_cast<std::uint16_t>(((in[bit / 8] >> (bit % 8)) & 1) << b);
    f[i] = v;
  }
}

void Encode12(const Poly f, std::uint8_t* out) {
  for (int i = 0; i < kN; i += 2) {
    out[0] = static_cast<std::uint8_t>(f[i]);
    out[1] = static_cast<std::uint8_t>(f[i] >> 8 | f[i + 1] << 4);
    out[2] = static_cast<std::uint8_t>(f[i + 1] >> 4);
    out += 3;
  }
}
// Twelve bits per coefficient; false when one is q or above.
bool Decode12(const std::uint8_t* in, Poly f) {
  std::uint16_t bad = 0;
  for (int i = 0; i < kN; i += 2) {
    f[i] = static_cast<std::uint16_t>(in[0] | (in[1] & 0xf) << 8);
    f[i + 1] = static_cast<std::uint16_t>(in[1] >> 4 | in[2] << 4);
    bad |= static_cast<std::uint16_t>(f[i] >= kQ) | static_cast<std::uint16_t>(f[i + 1] >= kQ);
    in += 3;
  }
  return bad == 0;
}

std::uint16_t Compress(std::uint16_t x, int d) {
  return static_cast<std::uint16_t>(((std::uint32_t{x} << d) + kQ / 2) / kQ & ((1u << d) - 1));
}
std::uint16_t Decompress(std::uint16_t y, int d) {
  return static_cast<std::uint16_t>((std::uint32_t{y} * kQ + (1u << (d - 1))) >> d);
}

// A, or its transpose, from rho.
void ExpandA(const std::uint8_t rho[32], bool transposed, Poly a[kK][kK]) {
  for (int i = 0; i < kK; ++i) {
    for (int j = 0; j < kK; ++j) {
      const auto r = static_cast<std::uint8_t>(transposed ? i : j);
      const auto c = static_cast<std::uint8_t>(transposed ? j : i);
      SampleNtt(rho, r, c, a[i][j]);
    }
  }
}

// out = sum over j of m[j] * v[j], all in NTT form.
void Dot(const Poly m[kK], const Vec v, Poly out) {
  std::memset(out, 0, sizeof(Poly));
  Poly t;
  for (int j = 0; j < kK; ++j) {
    internal::MultiplyNtts(m[j], v[j], t);
    for (int n = 0; n < kN; ++n) out[n] = Add(out[n], t[n]);
  }
}

// K-PKE.KeyGen: the encryption key (t, rho) and the decryption key s.
void PkeKeyGen(const std::uint8_t d[32], Variant variant, std::uint8_t ek[kEncapsulationKeySize],
               std::uint8_t dk[kPkeKeySize]) {
  std::uint8_t rho_sigma[64];
  const std::uint8_t k = kK;
  // FIPS 203 binds the module rank into the seed; round 3 did not.
  G({ByteView(d, 32), variant == Variant::kMlKem ? ByteView(&k, 1) : ByteView()}, rho_sigma);
  const std::uint8_t* rho = rho_sigma;
  const std::uint8_t* sigma = rho_sigma + 32;
  Poly a[kK][kK];
  ExpandA(rho, false, a);
  Vec s, e, t;
  std::uint8_t n = 0;
  for (auto& p : s) SampleCbd(sigma, n++, p);
  for (auto& p : e) SampleCbd(sigma, n++, p);
  for (int i = 0; i < kK; ++i) {
    internal::Ntt(s[i]);
    internal::Ntt(e[i]);
  }
  for (int i = 0; i < kK; ++i) {
    Dot(a[i], s, t[i]);
    for (int m = 0; m < kN; ++m) t[i][m] = Add(t[i][m], e[i][m]);
    Encode12(t[i], ek + kPolyBytes * static_cast<std::size_t>(i));
    Encode12(s[i], dk + kPolyBytes * static_cast<std::size_t>(i));
  }
  std::memcpy(ek + kPkeKeySize, rho, 32);
  OPENSSL_cleanse(rho_sigma, sizeof rho_sigma);
  OPENSSL_cleanse(s, sizeof s);
  OPENSSL_cleanse(e, sizeof e);
}

// K-PKE.Encrypt of the 32-byte message m with randomness r; the key's
// coefficients are taken as given (Encapsulate checks them first).
void PkeEncrypt(const std::uint8_t* ek, const std::uint8_t m[32], const std::uint8_t r[32],
                std::uint8_t c[kCiphertextSize]) {
  Vec t, y, e1, u;
  Poly e2, v, mu;
  for (int i = 0; i < kK; ++i) Decode12(ek + kPolyBytes * static_cast<std::size_t>(i), t[i]);
  Poly at[kK][kK];
  ExpandA(ek + kPkeKeySize, true, at);
  std::uint8_t n = 0;
  for (auto& p : y) SampleCbd(r, n++, p);
  for (auto& p : e1) SampleCbd(r, n++, p);
  SampleCbd(r, n, e2);
  for (auto& p : y) internal::Ntt(p);
  for (int i = 0; i < kK; ++i) {
    Dot(at[i], y, u[i]);
    internal::InverseNtt(u[i]);
    for (int k = 0; k < kN; ++k) u[i][k] = Compress(Add(u[i][k], e1[i][k]), kDu);
    Encode(u[i], kDu, c + 32 * kDu * i);
  }
  Dot(t, y, v);
  internal::InverseNtt(v);
  Decode(m, 1, mu);
  for (int k = 0; k < kN; ++k) v[k] = Compress(Add(Add(v[k], e2[k]), Decompress(mu[k], 1)), kDv);
  Encode(v, kDv, c + kCiphertextUSize);
  OPENSSL_cleanse(y, sizeof y);
  OPENSSL_cleanse(e1, sizeof e1);
  OPENSSL_cleanse(e2, sizeof e2);
  OPENSSL_cleanse(mu, sizeof mu);
}

// K-PKE.Decrypt: the message of ciphertext c under s.
void PkeDecrypt(const std::uint8_t* dk, const std::uint8_t* c, std::uint8_t m[32]) {
  Vec s, u;
  Poly v, w;
  for (int i = 0; i < kK; ++i) {
    Decode12(dk + kPolyBytes * static_cast<std::size_t>(i), s[i]);
    Decode(c + 32 * kDu * i, kDu, u[i]);
    for (auto& x : u[i]) x = Decompress(x, kDu);
    internal::Ntt(u[i]);
  }
  Decode(c + kCiphertextUSize, kDv, v);
  Dot(s, u, w);
  internal::InverseNtt(w);
  for (int k = 0; k < kN; ++k) w[k] = Compress(Sub(Decompress(v[k], kDv), w[k]), 1);
  Encode(w, 1, m);
  OPENSSL_cleanse(s, sizeof s);
  OPENSSL_cleanse(w, sizeof w);
}

// The modulus check of an encapsulation key: every coefficient below q.
bool ValidEncapsulationKey(ByteView ek) {
  if (ek.size() != kEncapsulationKeySize) return false;
  Poly p;
  bool ok = true;
  for (int i = 0; i < kK; ++i) ok &= Decode12(ek.data() + kPolyBytes * static_cast<std::size_t>(i), p);
  return ok;
}

}  // namespace

namespace internal {

void Ntt(Poly f) {
  const Zetas& z = Z();
  int i = 1;
  for (int len = 128; len >= 2; len /= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      const std::uint16_t zeta = z.ntt[i++];
      for (int j = start; j < start + len; ++j) {
        const std::uint16_t t = Mul(zeta, f[j + len]);
        f[j + len] = Sub(f[j], t);
        f[j] = Add(f[j], t);
      }
    }
  }
}

void InverseNtt(Poly f) {
  const Zetas& z = Z();
  int i = 127;
  for (int len = 2; len <= 128; len *= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      const std::uint16_t zeta = z.ntt[i--];
      for (int j = start; j < start + len; ++j) {
        const std::uint16_t t = f[j];
        f[j] = Add(t, f[j + len]);
        f[j + len] = Mul(zeta, Sub(f[j + len], t));
      }
    }
  }
  for (int j = 0; j < kN; ++j) f[j] = Mul(f[j], 3303);  // 128^-1 mod q
}

void MultiplyNtts(const Poly f, const Poly g, Poly out) {
  const Zetas& z = Z();
  for (int i = 0; i < 128; ++i) {
    const std::uint16_t a0 = f[2 * i], a1 = f[2 * i + 1], b0 = g[2 * i], b1 = g[2 * i + 1];
    out[2 * i] = Add(Mul(a0, b0), Mul(Mul(a1, b1), z.gamma[i]));
    out[2 * i + 1] = Add(Mul(a0, b1), Mul(a1, b0));
  }
}

}  // namespace internal

Result<DecapsulationKey> DecapsulationKey::FromSeed(ByteView seed, Variant variant) {
  if (seed.size() != kSeedSize) return Fail(Error::New("mlkem: invalid seed length"));
  DecapsulationKey key;
  key.variant_ = variant;
  key.dk_.resize(kDecapsulationKeySize);
  key.ek_.resize(kEncapsulationKeySize);
  PkeKeyGen(seed.data(), variant, key.ek_.data(), key.dk_.data());
  std::uint8_t* at = key.dk_.data() + kPkeKeySize;
  std::memcpy(at, key.ek_.data(), kEncapsulationKeySize);
  at += kEncapsulationKeySize;
  H(key.ek_, at);
  std::memcpy(at + 32, seed.data() + 32, 32);
  return key;
}

DecapsulationKey DecapsulationKey::Generate(Variant variant) {
  Bytes seed = RandomBytes(kSeedSize);
  auto key = FromSeed(seed, variant);
  OPENSSL_cleanse(seed.data(), seed.size());
  return std::move(*key);
}

DecapsulationKey::~DecapsulationKey() { OPENSSL_cleanse(dk_.data(), dk_.size()); }

Result<Bytes> DecapsulationKey::Decapsulate(ByteView ciphertext) const {
  if (ciphertext.size() != kCiphertextSize) return Fail(Error::New("mlkem: invalid ciphertext length"));
  const std::uint8_t* ek = dk_.data() + kPkeKeySize;
  const std::uint8_t* h = ek + kEncapsulationKeySize;
  const std::uint8_t* z = h + 32;
  std::uint8_t m[32], kr[64], rejection[32];
  PkeDecrypt(dk_.data(), ciphertext.data(), m);
  G({ByteView(m, 32), ByteView(h, 32)}, kr);
  if (variant_ == Variant::kKyber) {
    // Both candidates through SHAKE-256 with H(c): K = KDF(K' || H(c)),
    // rejection KDF(z || H(c)).
    std::uint8_t hc[32];
    H(ciphertext, hc);
    std::uint8_t k[32];
    J(ByteView(z, 32), ByteView(hc, 32), rejection);
    J(ByteView(kr, 32), ByteView(hc, 32), k);
    std::memcpy(kr, k, 32);
    OPENSSL_cleanse(k, sizeof k);
  } else {
    J(ByteView(z, 32), ciphertext, rejection);
  }
  Bytes again(kCiphertextSize);
  PkeEncrypt(ek, m, kr + 32, again.data());
  // All ones when the ciphertext re-encrypts to itself, else zero; the key
  // is picked without a branch on it.
  const std::uint8_t same =
      static_cast<std::uint8_t>(CRYPTO_memcmp(again.data(), ciphertext.data(), kCiphertextSize) == 0 ? 0xff : 0);
  Bytes key(kSharedKeySize);
  for (std::size_t i = 0; i < kSharedKeySize; ++i) {
    key[i] = static_cast<std::uint8_t>((kr[i] & same) | (rejection[i] & ~same));
  }
  OPENSSL_cleanse(m, sizeof m);
  OPENSSL_cleanse(kr, sizeof kr);
  OPENSSL_cleanse(rejection, sizeof rejection);
  return key;
}

Result<std::pair<Bytes, Bytes>> EncapsulateWith(ByteView encapsulation_key, ByteView m, Variant variant) {
  if (!ValidEncapsulationKey(encapsulation_key)) return Fail(Error::New("mlkem: invalid encapsulation key"));
  if (m.size() != 32) return Fail(Error::New("mlkem: invalid message length"));
  std::uint8_t h[32], kr[64], hashed[32];
  // Round 3 never used the drawn message as it is.
  if (variant == Variant::kKyber) {
    H(m, hashed);
    m = ByteView(hashed, 32);
  }
  H(encapsulation_key, h);
  G({m, ByteView(h, 32)}, kr);
  Bytes c(kCiphertextSize);
  PkeEncrypt(encapsulation_key.data(), m.data(), kr + 32, c.data());
  if (variant == Variant::kKyber) {
    std::uint8_t hc[32], k[32];
    H(c, hc);
    J(ByteView(kr, 32), ByteView(hc, 32), k);
    std::memcpy(kr, k, 32);
    OPENSSL_cleanse(k, sizeof k);
  }
  Bytes key(kr, kr + kSharedKeySize);
  OPENSSL_cleanse(kr, sizeof kr);
  OPENSSL_cleanse(hashed, sizeof hashed);
  return std::pair{std::move(key), std::move(c)};
}

Result<std::pair<Bytes, Bytes>> Encapsulate(ByteView encapsulation_key, Variant variant) {
  Bytes m = RandomBytes(32);
  auto out = EncapsulateWith(encapsulation_key, m, variant);
  OPENSSL_cleanse(m.data(), m.size());
  return out;
}

}  // namespace harlix::component::tls::mlkem
