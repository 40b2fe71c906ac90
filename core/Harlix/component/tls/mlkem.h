// ML-KEM-768 (FIPS 203): the lattice key-encapsulation mechanism behind the
// hybrid X25519MLKEM768 key share and VLESS encryption's key agreement, on
// libcrypto's SHA3 and SHAKE; and Kyber768 as the round-3 submission had it,
// behind the older X25519Kyber768Draft00 share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "Harlix/component/tls/crypto.h"

namespace harlix::component::tls::mlkem {

inline constexpr std::size_t kEncapsulationKeySize = 1184;
inline constexpr std::size_t kDecapsulationKeySize = 2400;
inline constexpr std::size_t kCiphertextSize = 1088;
inline constexpr std::size_t kSharedKeySize = 32;
inline constexpr std::size_t kSeedSize = 64;  // d and z of the key generation

// The same lattice scheme with other hashing around it: round-3 Kyber
// derives its key pair from d alone, hashes the drawn message first and
// passes the key through SHAKE-256 with the ciphertext's hash (also when
// rejecting).
enum class Variant { kMlKem, kKyber };

// A decapsulation key and the encapsulation key that goes with it.
class DecapsulationKey {
 public:
  // The key of a 64-byte seed (d followed by z); an error for another length.
  static Result<DecapsulationKey> FromSeed(ByteView seed, Variant variant = Variant::kMlKem);
  // A fresh key from the system's random source.
  static DecapsulationKey Generate(Variant variant = Variant::kMlKem);
  DecapsulationKey(DecapsulationKey&&) noexcept = default;
  DecapsulationKey& operator=(DecapsulationKey&&) noexcept = default;
  ~DecapsulationKey();

  const Bytes& EncapsulationKey() const { return ek_; }
  // The shared key of `ciphertext`. A ciphertext that was not made for this
  // key gives a pseudo-random key derived from the key's secret z (implicit
  // rejection), never an error; only a wrong length is one.
  Result<Bytes> Decapsulate(ByteView ciphertext) const;

 private:
  DecapsulationKey() = default;
  Bytes dk_;  // the FIPS 203 encoding: s, ek, H(ek), z (round-3 Kyber's too)
  Bytes ek_;
  Variant variant_ = Variant::kMlKem;
};

// The shared key and the ciphertext for `encapsulation_key`. An error for a
// key of the wrong length or whose coefficients are not reduced modulo q.
Result<std::pair<Bytes, Bytes>> Encapsulate(ByteView encapsulation_key, Variant variant = Variant::kMlKem);
// The same with the 32-byte message m given instead of drawn.
Result<std::pair<Bytes, Bytes>> EncapsulateWith(ByteView encapsulation_key, ByteView m,
                                                Variant variant = Variant::kMlKem);

// The polynomial arithmetic underneath, for checking against plain
// arithmetic: coefficients modulo q = 3329.
namespace internal {
using Poly = std::uint16_t[256];
void Ntt(Poly f);
void InverseNtt(Poly f);
// The product of two polynomials in NTT form.
void MultiplyNtts(const Poly f, const Poly g, Poly out);
}  // namespace internal

}  // namespace harlix::component::tls::mlkem
