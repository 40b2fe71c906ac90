/*
 * Implements HPKE in base mode with the X25519 KEM and HKDF-SHA256 on top of OpenSSL. SetupBaseS
 * and SetupBaseR reach the same Diffie-Hellman result from opposite keys, SharedSecret hashes it
 * together with both public values, and KeySchedule derives the AEAD key and base nonce of a
 * Context. Seal and Open then number their messages with the context's counter, so the receiver
 * must open messages in the order they were sealed. Buffers holding intermediate secrets are wiped
 * as soon as the next value has been derived.
 */
#include "Harlix/component/ech/hpke.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <string_view>

#include "Harlix/common/ossl/fetched.h"

namespace harlix::component::ech {
namespace {

namespace ossl = common::ossl;

// The SHA-256 output size, then the nonce and tag sizes shared by the three AEADs, then the size
// of an X25519 key, public or private, and of its shared result.
constexpr std::size_t kHashLen = 32;
constexpr std::size_t kNonceLen = 12;
constexpr std::size_t kTagLen = 16;
constexpr std::size_t kX25519Len = 32;

void Append(Bytes& to, ByteView b) { to.insert(to.end(), b.begin(), b.end()); }
void Append(Bytes& to, std::string_view s) { to.insert(to.end(), s.begin(), s.end()); }
void Put16(Bytes& to, std::size_t v) {
  to.push_back(static_cast<std::uint8_t>(v >> 8));
  to.push_back(static_cast<std::uint8_t>(v));
}

const EVP_MD* Sha256() { return ossl::Fetched(ossl::Md::kSha256); }

Bytes Extract(ByteView salt, ByteView ikm) {
  // Sized beforehand because HkdfExtract gets a bare pointer and writes a full hash there.
  Bytes prk(kHashLen);
  ossl::HkdfExtract(Sha256(), salt, ikm, prk.data());
  return prk;
}

Bytes Expand(ByteView prk, ByteView info, std::size_t length) {
  Bytes out(length);
  ossl::HkdfExpand(Sha256(), prk, info, out);
  return out;
}

// The labelled forms bind every derived value to the suite that made it.
Bytes LabeledExtract(ByteView suite_id, ByteView salt, std::string_view label, ByteView ikm) {
  Bytes labeled;
  Append(labeled, std::string_view("HPKE-v1"));
  Append(labeled, suite_id);
  Append(labeled, label);
  Append(labeled, ikm);
  Bytes prk = Extract(salt, labeled);
  // The input may be a Diffie-Hellman result, and this buffer holds a copy of it.
  OPENSSL_cleanse(labeled.data(), labeled.size());
  return prk;
}

Bytes LabeledExpand(ByteView suite_id, ByteView prk, std::string_view label, ByteView info, std::size_t length) {
  Bytes labeled;
  // The length is part of the hashed input, so asking for 16 or 32 bytes gives unrelated outputs
  // and not a prefix of one another. For 16 bytes the input starts 00 10, then "HPKE-v1".
  Put16(labeled, length);
  Append(labeled, std::string_view("HPKE-v1"));
  Append(labeled, suite_id);
  Append(labeled, label);
  Append(labeled, info);
  return Expand(prk, labeled, length);
}

const EVP_CIPHER* Cipher(std::uint16_t aead) {
  switch (aead) {
    case kAeadAes128Gcm:
      return ossl::Fetched(ossl::Cipher::kAes128Gcm);
    case kAeadAes256Gcm:
      return ossl::Fetched(ossl::Cipher::kAes256Gcm);
    case kAeadChaCha20Poly1305:
      return ossl::Fetched(ossl::Cipher::kChacha20Poly1305);
    // The null result for an unknown id is what SupportedSuite tests for.
    default:
      return nullptr;
  }
}

// Answers 32 for unknown ids too, so it has meaning only after SupportedSuite has accepted the
// suite, as in KeySchedule.
std::size_t KeyLength(std::uint16_t aead) { return aead == kAeadAes128Gcm ? 16 : 32; }

// The caller owns the returned key and must free it. A wrong length gives null here, which Dh and
// PublicKeyOf report as an invalid key.
EVP_PKEY* RawKey(ByteView raw, bool is_private) {
  if (raw.size() != kX25519Len) return nullptr;
  return is_private ? EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, raw.data(), raw.size())
                    : EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, raw.data(), raw.size());
}

// X25519 of a raw private and public key; a low-order peer point (an
// all-zero result) is refused.
Result<Bytes> Dh(ByteView private_key, ByteView public_key) {
  EVP_PKEY* priv = RawKey(private_key, true);
  EVP_PKEY* peer = RawKey(public_key, false);
  EVP_PKEY_CTX* ctx = priv != nullptr ? EVP_PKEY_CTX_new(priv, nullptr) : nullptr;
  Bytes out(kX25519Len);
  std::size_t len = out.size();
  // The chain stops at the first failure, so a null key or context is not used. The free calls
  // below accept null, which lets success and failure share one cleanup.
  const bool ok = ctx != nullptr && peer != nullptr && EVP_PKEY_derive_init(ctx) == 1 &&
                  EVP_PKEY_derive_set_peer(ctx, peer) == 1 && EVP_PKEY_derive(ctx, out.data(), &len) == 1 &&
                  len == kX25519Len;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(peer);
  EVP_PKEY_free(priv);
  if (!ok) return Fail(Error::New("hpke: invalid X25519 key"));
  std::uint8_t acc = 0;
  // ORs the bytes together and tests once at the end, so the time taken does not depend on where a
  // nonzero byte stands.
  for (auto b : out) acc |= b;
  if (acc == 0) return Fail(Error::New("hpke: invalid X25519 key"));
  return out;
}

// Five bytes, "KEM" and the id. KeySchedule uses a ten-byte id starting with "HPKE", which keeps
// the values of the two stages apart.
Bytes KemSuiteId() {
  Bytes id;
  Append(id, std::string_view("KEM"));
  Put16(id, kKemX25519HkdfSha256);
  return id;
}

// `dh` is taken by value so that it can be wiped here; the callers move their result in and keep
// no copy. Both sides must pass the encapsulated key first and the receiver's public key second,
// or their secrets differ.
Bytes SharedSecret(Bytes dh, ByteView enc, ByteView pk_r) {
  const Bytes suite = KemSuiteId();
  Bytes context;
  Append(context, enc);
  Append(context, pk_r);
  Bytes prk = LabeledExtract(suite, {}, "eae_prk", dh);
  OPENSSL_cleanse(dh.data(), dh.size());
  Bytes secret = LabeledExpand(suite, prk, "shared_secret", context, kHashLen);
  OPENSSL_cleanse(prk.data(), prk.size());
  return secret;
}

Result<Context> KeySchedule(std::uint16_t kdf, std::uint16_t aead, Bytes shared_secret, ByteView info) {
  // Checked first because the key length and cipher chosen further on rely on a known AEAD.
  if (!SupportedSuite(kdf, aead)) return Fail(Error::New("hpke: unsupported cipher suite"));
  Bytes suite;
  Append(suite, std::string_view("HPKE"));
  Put16(suite, kKemX25519HkdfSha256);
  Put16(suite, kdf);
  Put16(suite, aead);
  // The context grows to 65 bytes: the mode byte and two 32-byte hashes. A different `info` on the
  // two sides changes the second hash, so their keys differ and Open fails.
  Bytes context = {0};  // base mode: no PSK
  Append(context, LabeledExtract(suite, {}, "psk_id_hash", {}));
  Append(context, LabeledExtract(suite, {}, "info_hash", info));
  // The shared secret goes in as the salt; the input keying material is the PSK, which is empty in
  // base mode.
  Bytes secret = LabeledExtract(suite, shared_secret, "secret", {});
  OPENSSL_cleanse(shared_secret.data(), shared_secret.size());
  Bytes key = LabeledExpand(suite, secret, "key", context, KeyLength(aead));
  Bytes nonce = LabeledExpand(suite, secret, "base_nonce", context, kNonceLen);
  OPENSSL_cleanse(secret.data(), secret.size());
  return Context(aead, std::move(key), std::move(nonce));
}

}  // namespace

bool SupportedSuite(std::uint16_t kdf, std::uint16_t aead) { return kdf == kKdfHkdfSha256 && Cipher(aead) != nullptr; }

Context::~Context() { OPENSSL_cleanse(key_.data(), key_.size()); }

// XORs the counter, big-endian, into the last 8 of the 12 nonce bytes. For counter 258 (0x0102),
// byte 11 is XORed with 2 and byte 10 with 1. The counter moves on with each call because a nonce
// must not be used twice with the same key.
Bytes Context::NextNonce() {
  Bytes nonce = base_nonce_;
  for (std::size_t i = 0; i < 8; ++i) nonce[kNonceLen - 1 - i] ^= static_cast<std::uint8_t>(seq_ >> (8 * i));
  ++seq_;
  return nonce;
}

Result<Bytes> Context::Seal(ByteView aad, ByteView plaintext) {
  const Bytes nonce = NextNonce();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out(plaintext.size() + kTagLen);
  int len = 0;
  int tail = 0;
  // The order of the calls matters: the cipher is chosen first, then the nonce length, and only
  // then are key and nonce loaded. The update with a null output feeds the additional data, which
  // must come before the plaintext. The tag can be read only after the final step and lands right
  // behind the ciphertext, which is as long as the plaintext.
  const bool ok = ctx != nullptr && EVP_EncryptInit_ex(ctx, Cipher(aead_), nullptr, nullptr, nullptr) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(kNonceLen), nullptr) == 1 &&
                  EVP_EncryptInit_ex(ctx, nullptr, nullptr, key_.data(), nonce.data()) == 1 &&
                  EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1 &&
                  EVP_EncryptUpdate(ctx, out.data(), &len, plaintext.data(), static_cast<int>(plaintext.size())) == 1 &&
                  EVP_EncryptFinal_ex(ctx, out.data() + len, &tail) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kTagLen, out.data() + plaintext.size()) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return Fail(Error::New("hpke: seal failed"));
  return out;
}

Result<Bytes> Context::Open(ByteView aad, ByteView ciphertext) {
  // Refused before NextNonce runs, so a message too short to hold a tag leaves the counter alone.
  if (ciphertext.size() < kTagLen) return Fail(Error::New("hpke: message authentication failed"));
  const Bytes nonce = NextNonce();
  const std::size_t n = ciphertext.size() - kTagLen;
  Bytes tag(ciphertext.begin() + static_cast<std::ptrdiff_t>(n), ciphertext.end());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out(n);
  int len = 0;
  int tail = 0;
  // Mirrors Seal, except that the expected tag must be set before the final step, which is where
  // it is compared.
  const bool ok = ctx != nullptr && EVP_DecryptInit_ex(ctx, Cipher(aead_), nullptr, nullptr, nullptr) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(kNonceLen), nullptr) == 1 &&
                  EVP_DecryptInit_ex(ctx, nullptr, nullptr, key_.data(), nonce.data()) == 1 &&
                  EVP_DecryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1 &&
                  EVP_DecryptUpdate(ctx, out.data(), &len, ciphertext.data(), static_cast<int>(n)) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kTagLen, tag.data()) == 1 &&
                  EVP_DecryptFinal_ex(ctx, out.data() + len, &tail) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) {
    // The update has already written plaintext that failed authentication, so it is wiped and not
    // returned.
    OPENSSL_cleanse(out.data(), out.size());
    // The sequence number moves on only for messages that opened.
    --seq_;
    return Fail(Error::New("hpke: message authentication failed"));
  }
  return out;
}

Result<Sender> SetupBaseS(std::uint16_t kdf, std::uint16_t aead, ByteView pk_r, ByteView info, ByteView ephemeral) {
  Bytes sk_e;
  // A given ephemeral private key makes the result repeatable for the same inputs; an empty one
  // asks for a fresh pair.
  if (ephemeral.empty()) {
    auto pair = GenerateKeyPair();
    if (!pair) return Fail(pair.error());
    sk_e = std::move(pair->private_key);
  } else {
    sk_e.assign(ephemeral.begin(), ephemeral.end());
  }
  auto enc = PublicKeyOf(sk_e);
  // A failure of PublicKeyOf is carried into `dh` instead of returning at once, so the private key
  // is wiped on that path too.
  auto dh = enc ? Dh(sk_e, pk_r) : Result<Bytes>(Fail(enc.error()));
  OPENSSL_cleanse(sk_e.data(), sk_e.size());
  if (!dh) return Fail(dh.error());
  auto ctx = KeySchedule(kdf, aead, SharedSecret(std::move(*dh), *enc, pk_r), info);
  if (!ctx) return Fail(ctx.error());
  // The encapsulated key is moved out only now, since the shared secret above still read it. The
  // receiver needs it for SetupBaseR.
  return Sender{std::move(*enc), std::move(*ctx)};
}

Result<Context> SetupBaseR(std::uint16_t kdf, std::uint16_t aead, ByteView enc, ByteView sk_r, ByteView info) {
  // The sender hashed the receiver's public key into the shared secret, so it is derived again
  // here from the private key.
  auto pk_r = PublicKeyOf(sk_r);
  if (!pk_r) return Fail(pk_r.error());
  auto dh = Dh(sk_r, enc);
  if (!dh) return Fail(dh.error());
  return KeySchedule(kdf, aead, SharedSecret(std::move(*dh), enc, *pk_r), info);
}

Result<KeyPair> GenerateKeyPair() {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr);
  EVP_PKEY* key = nullptr;
  KeyPair pair{Bytes(kX25519Len), Bytes(kX25519Len)};
  // OpenSSL reads these as the buffer sizes and writes back the lengths used, so they must be set
  // before the calls.
  std::size_t priv_len = kX25519Len;
  std::size_t pub_len = kX25519Len;
  const bool ok = ctx != nullptr && EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_keygen(ctx, &key) == 1 &&
                  EVP_PKEY_get_raw_private_key(key, pair.private_key.data(), &priv_len) == 1 &&
                  EVP_PKEY_get_raw_public_key(key, pair.public_key.data(), &pub_len) == 1;
  EVP_PKEY_free(key);
  EVP_PKEY_CTX_free(ctx);
  if (!ok) return Fail(Error::New("hpke: key generation failed"));
  return pair;
}

Result<Bytes> PublicKeyOf(ByteView private_key) {
  EVP_PKEY* key = RawKey(private_key, true);
  Bytes out(kX25519Len);
  std::size_t len = out.size();
  // Needs no key generation: OpenSSL computes the public half when it loads a raw private key.
  const bool ok = key != nullptr && EVP_PKEY_get_raw_public_key(key, out.data(), &len) == 1;
  EVP_PKEY_free(key);
  if (!ok) return Fail(Error::New("hpke: invalid X25519 key"));
  return out;
}

}  // namespace harlix::component::ech
