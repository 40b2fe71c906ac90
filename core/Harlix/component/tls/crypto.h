// The primitives of the TLS engine on libcrypto: transcript hashes, HKDF and
// the TLS 1.3 key schedule's labels, record AEADs and the key-share groups.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "Harlix/common/errors/error.h"
#include "Harlix/common/ossl/fetched.h"
#include "Harlix/component/ca/ossl.h"

namespace harlix::component::tls {

namespace mlkem {
class DecapsulationKey;
}

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// The engine's algorithms come from the process-wide table of fetched
// ones; digests run on the calling thread's context.
using common::ossl::DigestInto;
using common::ossl::Fetched;
namespace ossl = common::ossl;

// The hash of a cipher suite (SHA-256 or SHA-384).
class Hash {
 public:
  explicit Hash(const EVP_MD* md) : md_(Fetched(md)) {}
  std::size_t Size() const;
  Bytes Digest(ByteView data) const;
  Bytes Hmac(ByteView key, ByteView data) const;
  // The HMAC of the concatenation of `data` into `out` (Size() bytes).
  void HmacInto(ByteView key, std::initializer_list<ByteView> data, std::uint8_t* out) const;
  Bytes Extract(ByteView salt, ByteView ikm) const;
  Bytes Expand(ByteView prk, ByteView info, std::size_t length) const;
  // HKDF-Expand-Label with the "tls13 " prefix.
  Bytes ExpandLabel(ByteView secret, std::string_view label, ByteView context, std::size_t length) const;
  // The TLS 1.2 pseudo-random function (P_hash over label and seed).
  Bytes Prf12(ByteView secret, std::string_view label, ByteView seed, std::size_t length) const;
  // Derive-Secret over the hash of `transcript`.
  Bytes DeriveSecret(ByteView secret, std::string_view label, ByteView transcript) const;
  const EVP_MD* Md() const { return md_; }

 private:
  const EVP_MD* md_;
};

// Cipher-suite numbers the engine can run.
enum CipherSuite : std::uint16_t {
  kAes128GcmSha256 = 0x1301,
  kAes256GcmSha384 = 0x1302,
  kChacha20Poly1305Sha256 = 0x1303,
  kEcdheEcdsaAes128Gcm = 0xc02b,
  kEcdheRsaAes128Gcm = 0xc02f,
  kEcdheEcdsaAes256Gcm = 0xc02c,
  kEcdheRsaAes256Gcm = 0xc030,
  kEcdheEcdsaChacha20 = 0xcca9,
  kEcdheRsaChacha20 = 0xcca8,
  // TLS 1.2 suites with CBC records and an HMAC, and those with RSA key
  // exchange (the server's certificate key encrypts the premaster secret).
  kEcdheEcdsaAes128CbcSha = 0xc009,
  kEcdheEcdsaAes256CbcSha = 0xc00a,
  kEcdheRsaAes128CbcSha = 0xc013,
  kEcdheRsaAes256CbcSha = 0xc014,
  kEcdheEcdsaAes128CbcSha256 = 0xc023,
  kEcdheEcdsaAes256CbcSha384 = 0xc024,
  kEcdheRsaAes128CbcSha256 = 0xc027,
  kEcdheRsaAes256CbcSha384 = 0xc028,
  kRsaAes128GcmSha256 = 0x009c,
  kRsaAes256GcmSha384 = 0x009d,
  kRsaAes128CbcSha = 0x002f,
  kRsaAes256CbcSha = 0x0035,
  kRsaAes128CbcSha256 = 0x003c,
  kRsaAes256CbcSha256 = 0x003d,
  // Triple DES in CBC mode, which Safari's hellos still offer.
  kEcdheEcdsa3DesEdeCbcSha = 0xc008,
  kEcdheRsa3DesEdeCbcSha = 0xc012,
  kRsa3DesEdeCbcSha = 0x000a,
};

// One direction of record protection: an AEAD key, its IV and the sequence
// number that makes each record's nonce; or, for the TLS 1.2 CBC suites, a
// block cipher key and an HMAC key (MAC, then encrypt, a fresh IV in each
// record).
class RecordCipher {
 public:
  // `implicit_iv` holds the 12-byte TLS 1.3 IV, or for TLS 1.2 GCM the
  // 4-byte salt (the explicit part then travels in each record).
  static Result<std::unique_ptr<RecordCipher>> New(std::uint16_t suite, ByteView key, ByteView implicit_iv, bool tls12);
  // A CBC suite's direction: `key` for the block cipher, `mac_key` for its
  // HMAC.
  static Result<std::unique_ptr<RecordCipher>> NewCbc(std::uint16_t suite, ByteView key, ByteView mac_key);
  ~RecordCipher();
  // Seals `plain` followed by `trailer` with `aad` into `out`, which has
  // room for SealedSize() of both: for TLS 1.2 GCM the explicit nonce
  // first, then the ciphertext and the tag; for CBC (no trailer) the
  // record's IV, then the plaintext, its MAC and the padding encrypted.
  Error Seal(ByteView aad, ByteView plain, ByteView trailer, std::uint8_t* out);
  // Opens the AEAD record `sealed` with `aad`. Its plaintext (Overhead()
  // bytes fewer) goes to `head` as far as that reaches and the rest to
  // `tail`, which may be where that part's ciphertext lies (opening in
  // place). Nothing written is to be trusted unless the call succeeds. A
  // CBC record's plaintext length is known only once it is opened: it
  // opens with OpenInPlace.
  Error Open(ByteView aad, ByteView sealed, std::span<std::uint8_t> head, std::uint8_t* tail);
  // Opens `sealed` with `aad` where it lies: the plaintext's length, the
  // plaintext at ExplicitNonce() bytes into `sealed`. For CBC the last two
  // bytes of `aad` (the length) stand for the plaintext's length, whatever
  // they hold; a bad padding and a bad MAC fail alike, after the same work.
  Result<std::size_t> OpenInPlace(ByteView aad, std::span<std::uint8_t> sealed);
  // The bytes a record of `plain` plaintext bytes takes sealed.
  std::size_t SealedSize(std::size_t plain) const;
  // Bytes a sealed record adds to its plaintext (for CBC at most).
  std::size_t Overhead() const;
  // The bytes a sealed record carries before its ciphertext: TLS 1.2 GCM's
  // explicit nonce, CBC's IV.
  std::size_t ExplicitNonce() const;
  bool Cbc() const { return mac_md_ != nullptr; }
  std::uint64_t Sequence() const { return seq_; }

 private:
  RecordCipher() = default;
  void Nonce(std::uint8_t out[12]) const;
  Error SealCbc(ByteView aad, ByteView plain, std::uint8_t* out);
  Result<std::size_t> OpenCbc(ByteView aad, std::span<std::uint8_t> sealed);
  std::size_t Block() const;
  // The record HMAC of `header` and `data` into `out`.
  Error Mac(ByteView header, ByteView data, std::uint8_t* out);

  const EVP_CIPHER* cipher_ = nullptr;
  EVP_CIPHER_CTX* ctx_ = nullptr;
  Bytes key_;
  Bytes iv_;
  bool explicit_nonce_ = false;  // TLS 1.2 AES-GCM
  std::uint64_t seq_ = 0;
  // The direction the context's key schedule was set up for (1 sealing,
  // 2 opening); later records of that direction only set their nonce.
  int keyed_ = 0;
  const EVP_MD* mac_md_ = nullptr;  // CBC: the record MAC's hash
  Bytes mac_key_;
  EVP_MAC_CTX* mac_ctx_ = nullptr;
};

// The key length and hash of a cipher suite; false when the engine does not
// run it.
struct SuiteInfo {
  std::size_t key_len;
  const EVP_MD* md;
  bool tls13;
  const EVP_MD* mac = nullptr;  // CBC suites: the record MAC's hash
  bool rsa_key_exchange = false;
  // The server's certificate key the suite needs (TLS 1.2): 0 for any,
  // EVP_PKEY_RSA or EVP_PKEY_EC.
  int key_type = 0;
};
bool LookupSuite(std::uint16_t suite, SuiteInfo* info);

// Named groups of key shares.
enum Group : std::uint16_t {
  kP256 = 0x0017,
  kP384 = 0x0018,
  kP521 = 0x0019,
  kX25519 = 0x001d,
  kFfdhe2048 = 0x0100,
  kFfdhe3072 = 0x0101,
  kX25519MLKEM768 = 0x11ec,
  kX25519Kyber768Draft00 = 0x6399,
};

// A client's ephemeral key for one group.
class KeyShare {
 public:
  // An error for a group the engine cannot make a share of.
  static Result<std::unique_ptr<KeyShare>> Generate(std::uint16_t group);
  ~KeyShare();
  std::uint16_t Group() const { return group_; }
  // The key_exchange bytes sent to the server.
  const Bytes& Public() const { return public_; }
  // The shared secret with the server's share.
  Result<Bytes> Agree(ByteView peer) const;
  // The X25519 secret with `peer`, for a share of X25519 or of the hybrid
  // X25519MLKEM768 (its X25519 part); an error for other groups.
  Result<Bytes> AgreeX25519(ByteView peer) const;

 private:
  KeyShare() = default;
  std::uint16_t group_ = 0;
  EVP_PKEY* key_ = nullptr;  // the X25519 or elliptic-curve key
  std::unique_ptr<mlkem::DecapsulationKey> kem_;
  Bytes public_;
};
bool CanGenerate(std::uint16_t group);

// A server's answer to a client's key share of `group`: the server's own
// share and the shared secret. For X25519MLKEM768 the client's share is the
// ML-KEM-768 encapsulation key and an X25519 key, the answer the ciphertext
// and an X25519 key, and the secret the ML-KEM key followed by the X25519
// secret.
struct ServerKeyShare {
  Bytes share;
  Bytes secret;
};
Result<ServerKeyShare> AnswerKeyShare(std::uint16_t group, ByteView client_share);
// The X25519 secret of the raw private key `private_key` with `peer`; an
// error for a malformed key or a low-order peer point.
Result<Bytes> X25519(ByteView private_key, ByteView peer);

// The certificate of the DER bytes `der`, parsed; null when they do not
// hold exactly one certificate. Parsing a certificate's public key is the
// dearest step of libcrypto's reader, and a client meets the same few
// servers' certificates over and over: the last certificates parsed are
// kept, keyed by their whole encoding, and handed out again (libcrypto's
// certificates are safe to share between threads for reading).
ca::X509Ptr ParseCertificate(ByteView der);

// Random bytes from the system's generator.
Bytes RandomBytes(std::size_t n);

// Constant-time comparison of two byte strings of the same length.
bool Equal(ByteView a, ByteView b);

}  // namespace harlix::component::tls
