/*
 * Wraps libcrypto for a TLS stack: hashing and key derivation, a cipher suite table, record
 * protection, key agreement and certificate parsing. A suite number goes through LookupSuite to
 * get key sizes and digests, the Hash methods turn shared secrets into traffic keys, and a
 * RecordCipher made from those keys seals or opens records one after another. Each RecordCipher
 * carries a sequence number and a reusable cipher context, so records must pass through it in
 * order. Key shares come from KeyShare on the offering side and AnswerKeyShare on the answering
 * side, both ending in the same Derive step. Certificates are parsed once and then shared through
 * a small process-wide cache.
 */
#include "Harlix/component/tls/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <mutex>
#include <utility>

#include "Harlix/common/errors/format.h"
#include "Harlix/component/ca/ossl.h"
#include "Harlix/component/tls/mlkem.h"

namespace harlix::component::tls {

std::size_t Hash::Size() const { return static_cast<std::size_t>(EVP_MD_get_size(md_)); }

Bytes Hash::Digest(ByteView data) const {
  Bytes out(Size());
  DigestInto(md_, {data}, out.data(), out.size());
  return out;
}

void Hash::HmacInto(ByteView key, std::initializer_list<ByteView> data, std::uint8_t* out) const {
  ossl::HmacInto(md_, key, data, out);
}

Bytes Hash::Hmac(ByteView key, ByteView data) const {
  Bytes out(Size());
  HmacInto(key, {data}, out.data());
  return out;
}

Bytes Hash::Extract(ByteView salt, ByteView ikm) const {
  Bytes out(Size());
  ossl::HkdfExtract(md_, salt, ikm, out.data());
  return out;
}

Bytes Hash::Expand(ByteView prk, ByteView info, std::size_t length) const {
  Bytes out(length);
  ossl::HkdfExpand(md_, prk, info, out);
  return out;
}

// Example: label "key", an empty context and length 16 give 00 10, 09, "tls13 key", 00, which is
// 13 bytes of info. The length goes out as two bytes, so it has to be below 65536.
Bytes Hash::ExpandLabel(ByteView secret, std::string_view label, ByteView context, std::size_t length) const {
  // HkdfLabel: the length, the "tls13 "-prefixed label and the context,
  // each of the last two after its one-byte length.
  static constexpr std::string_view kPrefix = "tls13 ";
  // Sized for the largest case: two length bytes, then two strings of at most 255 bytes, each
  // after its length byte. The two cuts below keep the copies inside it: the label to 249 bytes,
  // leaving room for the 6-byte prefix, and the context to 255.
  std::uint8_t info[2 + 1 + 255 + 1 + 255];
  label = label.substr(0, 255 - kPrefix.size());
  context = context.first(std::min<std::size_t>(context.size(), 255));
  std::uint8_t* p = info;
  *p++ = static_cast<std::uint8_t>(length >> 8);
  *p++ = static_cast<std::uint8_t>(length);
  *p++ = static_cast<std::uint8_t>(kPrefix.size() + label.size());
  p = std::copy(kPrefix.begin(), kPrefix.end(), p);
  p = std::copy(label.begin(), label.end(), p);
  *p++ = static_cast<std::uint8_t>(context.size());
  p = std::copy(context.begin(), context.end(), p);
  return Expand(secret, ByteView(info, static_cast<std::size_t>(p - info)), length);
}

// The TLS 1.2 PRF: output blocks are HMAC(secret, A(i) + label + seed), where A(1) = HMAC(secret,
// label + seed) and A(i+1) = HMAC(secret, A(i)). With SHA-256 and length 48 the loop runs twice,
// giving 32 bytes and then the first 16 of the second block.
Bytes Hash::Prf12(ByteView secret, std::string_view label, ByteView seed, std::size_t length) const {
  const ByteView label_bytes(reinterpret_cast<const std::uint8_t*>(label.data()), label.size());
  const std::size_t size = Size();
  Bytes out(length);
  std::uint8_t a[EVP_MAX_MD_SIZE], chunk[EVP_MAX_MD_SIZE];
  HmacInto(secret, {label_bytes, seed}, a);  // A(1)
  for (std::size_t at = 0; at < length; at += size) {
    HmacInto(secret, {ByteView(a, size), label_bytes, seed}, chunk);
    std::memcpy(out.data() + at, chunk, std::min(size, length - at));
    // Steps A(i) to A(i+1) in the same buffer; this has to follow the output block, which still
    // needs the old value.
    HmacInto(secret, {ByteView(a, size)}, a);
  }
  // Both buffers hold values derived from the secret, and the last chunk may contain bytes beyond
  // those handed out.
  OPENSSL_cleanse(a, sizeof a);
  OPENSSL_cleanse(chunk, sizeof chunk);
  return out;
}

// Takes the raw transcript bytes, not their hash: the hashing happens here, and an empty
// transcript becomes the digest of no data. The result is one digest long, so it can serve as the
// secret of a further ExpandLabel.
Bytes Hash::DeriveSecret(ByteView secret, std::string_view label, ByteView transcript) const {
  return ExpandLabel(secret, label, Digest(transcript), Size());
}

// Fills `info` and returns true for a suite in the table; for an unknown suite it returns false
// and leaves `info` untouched.
bool LookupSuite(std::uint16_t suite, SuiteInfo* info) {
  constexpr int kRsa = EVP_PKEY_RSA, kEc = EVP_PKEY_EC;
  struct Row {
    std::uint16_t suite;
    std::size_t key_len;
    // The digest for key derivation, which is separate from the record MAC below: the CBC suites
    // with a SHA-1 MAC still have SHA-256 here.
    const EVP_MD* (*md)();
    bool tls13;
    const EVP_MD* (*mac)();  // null for the AEAD suites
    bool rsa_key_exchange;
    // The certificate key type the suite demands; 0 for the TLS 1.3 suites, which leave that to
    // the signature algorithms.
    int key_type;
  };
  static const Row kRows[] = {
      {kAes128GcmSha256, 16, EVP_sha256, true, nullptr, false, 0},
      {kAes256GcmSha384, 32, EVP_sha384, true, nullptr, false, 0},
      {kChacha20Poly1305Sha256, 32, EVP_sha256, true, nullptr, false, 0},
      {kEcdheEcdsaAes128Gcm, 16, EVP_sha256, false, nullptr, false, kEc},
      {kEcdheRsaAes128Gcm, 16, EVP_sha256, false, nullptr, false, kRsa},
      {kEcdheEcdsaAes256Gcm, 32, EVP_sha384, false, nullptr, false, kEc},
      {kEcdheRsaAes256Gcm, 32, EVP_sha384, false, nullptr, false, kRsa},
      {kEcdheEcdsaChacha20, 32, EVP_sha256, false, nullptr, false, kEc},
      {kEcdheRsaChacha20, 32, EVP_sha256, false, nullptr, false, kRsa},
      {kEcdheEcdsaAes128CbcSha, 16, EVP_sha256, false, EVP_sha1, false, kEc},
      {kEcdheEcdsaAes256CbcSha, 32, EVP_sha256, false, EVP_sha1, false, kEc},
      {kEcdheRsaAes128CbcSha, 16, EVP_sha256, false, EVP_sha1, false, kRsa},
      {kEcdheRsaAes256CbcSha, 32, EVP_sha256, false, EVP_sha1, false, kRsa},
      {kEcdheEcdsaAes128CbcSha256, 16, EVP_sha256, false, EVP_sha256, false, kEc},
      {kEcdheEcdsaAes256CbcSha384, 32, EVP_sha384, false, EVP_sha384, false, kEc},
      {kEcdheRsaAes128CbcSha256, 16, EVP_sha256, false, EVP_sha256, false, kRsa},
      {kEcdheRsaAes256CbcSha384, 32, EVP_sha384, false, EVP_sha384, false, kRsa},
      {kRsaAes128GcmSha256, 16, EVP_sha256, false, nullptr, true, kRsa},
      {kRsaAes256GcmSha384, 32, EVP_sha384, false, nullptr, true, kRsa},
      {kRsaAes128CbcSha, 16, EVP_sha256, false, EVP_sha1, true, kRsa},
      {kRsaAes256CbcSha, 32, EVP_sha256, false, EVP_sha1, true, kRsa},
      {kRsaAes128CbcSha256, 16, EVP_sha256, false, EVP_sha256, true, kRsa},
      {kRsaAes256CbcSha256, 32, EVP_sha256, false, EVP_sha256, true, kRsa},
      {kEcdheEcdsa3DesEdeCbcSha, 24, EVP_sha256, false, EVP_sha1, false, kEc},
      {kEcdheRsa3DesEdeCbcSha, 24, EVP_sha256, false, EVP_sha1, false, kRsa},
      {kRsa3DesEdeCbcSha, 24, EVP_sha256, false, EVP_sha1, true, kRsa},
  };
  // The digest getters are called for the matching row alone, and a null `mac` getter is passed on
  // as a null digest, which is how NewCbc recognises an AEAD suite.
  for (const Row& r : kRows) {
    if (r.suite == suite) {
      *info = {r.key_len, Fetched(r.md()), r.tls13, r.mac ? Fetched(r.mac()) : nullptr, r.rsa_key_exchange, r.key_type};
      return true;
    }
  }
  return false;
}

// Builds an AEAD cipher. The suite number only tells ChaCha20 from AES-GCM; the AES variant
// follows from the key length, so the key must have the suite's size. Nonce reads 4 bytes of
// `implicit_iv` for TLS 1.2 GCM and 12 bytes otherwise, and the caller has to supply that many.
Result<std::unique_ptr<RecordCipher>> RecordCipher::New(std::uint16_t suite, ByteView key, ByteView implicit_iv,
                                                        bool tls12) {
  std::unique_ptr<RecordCipher> c(new RecordCipher());
  const bool chacha = suite == kChacha20Poly1305Sha256 || suite == kEcdheEcdsaChacha20 || suite == kEcdheRsaChacha20;
  if (chacha) {
    c->cipher_ = Fetched(ossl::Cipher::kChacha20Poly1305);
  } else {
    c->cipher_ = Fetched(key.size() == 16 ? ossl::Cipher::kAes128Gcm : ossl::Cipher::kAes256Gcm);
  }
  // TLS 1.2 GCM sends 8 nonce bytes in each record. ChaCha20 in TLS 1.2 already works as TLS 1.3
  // does, with a nonce derived from the sequence number and nothing sent.
  c->explicit_nonce_ = tls12 && !chacha;
  c->key_.assign(key.begin(), key.end());
  c->iv_.assign(implicit_iv.begin(), implicit_iv.end());
  c->ctx_ = EVP_CIPHER_CTX_new();
  if (c->ctx_ == nullptr) return Fail(Error::New("tls: cannot create cipher"));
  return c;
}

// Builds a MAC-then-encrypt cipher for a TLS 1.2 CBC suite. No IV is taken, because each record
// carries its own; a non-null mac_md_ is what later steers the other methods to their CBC paths.
Result<std::unique_ptr<RecordCipher>> RecordCipher::NewCbc(std::uint16_t suite, ByteView key, ByteView mac_key) {
  SuiteInfo info{};
  if (!LookupSuite(suite, &info) || info.mac == nullptr) return Fail(Error::New("tls: not a CBC cipher suite"));
  std::unique_ptr<RecordCipher> c(new RecordCipher());
  // The only 24-byte key is triple DES's (rare enough to be looked up on
  // each use, from the default provider).
  c->cipher_ = key.size() == 24   ? EVP_des_ede3_cbc()
               : key.size() == 16 ? Fetched(ossl::Cipher::kAes128Cbc)
                                  : Fetched(ossl::Cipher::kAes256Cbc);
  // The choice above treats any length other than 24 and 16 as AES-256, so a 20-byte key, say, is
  // turned away here rather than read past its end.
  if (EVP_CIPHER_get_key_length(c->cipher_) != static_cast<int>(key.size()) ||
      static_cast<std::size_t>(EVP_MD_get_size(info.mac)) != mac_key.size()) {
    return Fail(Error::New("tls: bad CBC key sizes"));
  }
  c->mac_md_ = info.mac;
  c->key_.assign(key.begin(), key.end());
  c->mac_key_.assign(mac_key.begin(), mac_key.end());
  c->ctx_ = EVP_CIPHER_CTX_new();
  if (c->ctx_ == nullptr) return Fail(Error::New("tls: cannot create cipher"));
  return c;
}

// The free functions accept null, so an object whose set-up stopped half-way, or whose MAC context
// was never needed, goes through the same path.
RecordCipher::~RecordCipher() {
  EVP_CIPHER_CTX_free(ctx_);
  EVP_MAC_CTX_free(mac_ctx_);
  OPENSSL_cleanse(key_.data(), key_.size());
  OPENSSL_cleanse(iv_.data(), iv_.size());
  OPENSSL_cleanse(mac_key_.data(), mac_key_.size());
}

// The cipher's block size, which is also the IV length in CBC mode: 16 for AES and 8 for triple
// DES.
std::size_t RecordCipher::Block() const { return static_cast<std::size_t>(EVP_CIPHER_get_block_size(cipher_)); }

// An upper bound for CBC, exact for AEAD. AES-CBC with SHA-1 gives 2 * 16 + 20 = 52.
std::size_t RecordCipher::Overhead() const {
  // CBC: the IV, the MAC and at most a whole block of padding.
  if (mac_md_ != nullptr) return 2 * Block() + static_cast<std::size_t>(EVP_MD_get_size(mac_md_));
  // The 16-byte tag, plus the 8 nonce bytes when they travel in the record.
  return explicit_nonce_ ? 24 : 16;
}

// How far into a sealed record the ciphertext starts, which is also where the plaintext lies after
// OpenInPlace. For CBC that prefix is the IV, one block long.
std::size_t RecordCipher::ExplicitNonce() const {
  if (mac_md_ != nullptr) return Block();
  return explicit_nonce_ ? 8 : 0;
}

// The exact size Seal writes for `plain` bytes, counting any trailer as part of them.
std::size_t RecordCipher::SealedSize(std::size_t plain) const {
  if (mac_md_ == nullptr) return plain + Overhead();
  // The IV, then the plaintext and its MAC padded to the next whole block
  // (at least one byte: the padding's length).
  const std::size_t block = Block();
  // With AES and SHA-1, 100 bytes of plaintext make 120 with the MAC, rounded up to 128, plus the
  // IV: 144. 108 bytes make exactly 128 with the MAC and still gain a whole block of padding, for
  // 160.
  return block + ((plain + static_cast<std::size_t>(EVP_MD_get_size(mac_md_))) / block + 1) * block;
}

// Decrypts over the ciphertext and returns the plaintext's length; the plaintext itself starts
// ExplicitNonce() bytes into `sealed`.
Result<std::size_t> RecordCipher::OpenInPlace(ByteView aad, std::span<std::uint8_t> sealed) {
  if (mac_md_ != nullptr) return OpenCbc(aad, sealed);
  // Also keeps the subtraction in the return value from wrapping below zero.
  if (sealed.size() < Overhead()) return Fail(Error::New("tls: bad record MAC"));
  // With an empty head the whole plaintext goes to the tail, which is set to the ciphertext's own
  // address: libcrypto allows input and output to be the same buffer, but not to overlap partly.
  if (Error e = Open(aad, sealed, {}, sealed.data() + ExplicitNonce())) return Fail(e);
  return sealed.size() - Overhead();
}

void RecordCipher::Nonce(std::uint8_t out[12]) const {
  if (explicit_nonce_) {
    // Four bytes of salt, then the sequence number as the explicit part.
    std::memcpy(out, iv_.data(), 4);
    for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<std::uint8_t>(seq_ >> (56 - 8 * i));
    return;
  }
  // The TLS 1.3 form: the 8-byte big-endian sequence number is XORed into the last 8 of the 12 IV
  // bytes. Sequence 0 gives the IV itself, and sequence 1 changes just the lowest bit of the last
  // byte.
  std::memcpy(out, iv_.data(), 12);
  for (int i = 0; i < 8; ++i) out[4 + i] ^= static_cast<std::uint8_t>(seq_ >> (56 - 8 * i));
}

// Writes the explicit nonce if there is one, the encryption of `plain` followed by `trailer` as
// one message, and the tag. `out` must have room for SealedSize of both lengths together. The CBC
// path has no trailer and refuses one.
Error RecordCipher::Seal(ByteView aad, ByteView plain, ByteView trailer, std::uint8_t* out) {
  if (mac_md_ != nullptr) {
    if (!trailer.empty()) return Error::New("tls: record sealing failed");
    return SealCbc(aad, plain, out);
  }
  std::uint8_t nonce[12];
  Nonce(nonce);
  if (explicit_nonce_) {
    // Just the sequence part is sent; the first four bytes are the salt, which the peer has from
    // the key derivation.
    std::memcpy(out, nonce + 4, 8);
    out += 8;
  }
  // keyed_ says what the context is set up for: 1 for sealing, 2 for opening. When it already
  // matches, null cipher and key arguments keep the expanded key and load only the new nonce; a
  // change of direction passes both again.
  const bool keyed = keyed_ == 1;
  keyed_ = 1;
  int len = 0;
  bool ok = EVP_EncryptInit_ex(ctx_, keyed ? nullptr : cipher_, nullptr, keyed ? nullptr : key_.data(), nonce) == 1 &&
            EVP_EncryptUpdate(ctx_, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1;
  // An empty part is skipped: an update without output is taken as more
  // additional data.
  for (ByteView part : {plain, trailer}) {
    if (ok && !part.empty()) {
      ok = EVP_EncryptUpdate(ctx_, out, &len, part.data(), static_cast<int>(part.size())) == 1;
      out += len;
    }
  }
  // These modes hold back no output, so Final writes nothing and `out` already points to where the
  // tag belongs.
  if (!ok || EVP_EncryptFinal_ex(ctx_, out, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, 16, out) != 1) {
    return Error::New("tls: record sealing failed");
  }
  // The next record's nonce is built from this counter. Repeating a nonce under the same key would
  // break both GCM and ChaCha20-Poly1305.
  ++seq_;
  return {};
}

// Decrypts one AEAD record into two places: the first head.size() plaintext bytes go to `head`,
// the rest to `tail`. Both are written before the tag is checked, so their contents count only
// when no error comes back.
Error RecordCipher::Open(ByteView aad, ByteView sealed, std::span<std::uint8_t> head, std::uint8_t* tail) {
  if (mac_md_ != nullptr) return Error::New("tls: CBC records open in place");
  std::uint8_t nonce[12];
  Nonce(nonce);
  if (explicit_nonce_) {
    if (sealed.size() < 8) return Error::New("tls: bad record MAC");
    // The nonce's last 8 bytes come from the record, not from seq_, since the sender is free to
    // choose them; the salt stays ours.
    std::memcpy(nonce + 4, sealed.data(), 8);
    sealed = sealed.subspan(8);
  }
  if (sealed.size() < 16) return Error::New("tls: bad record MAC");
  const std::size_t n = sealed.size() - 16;
  // A 100-byte plaintext with a 30-byte head puts 30 bytes there and 70 in the tail; a plaintext
  // of 20 bytes fits in the head and leaves the tail unused.
  const std::size_t h = std::min(head.size(), n);
  int len = 0;
  // A writable copy, because the control call takes a non-const pointer and Final below is given
  // the same array as its output, into which these modes write nothing.
  std::uint8_t tag[16];
  std::memcpy(tag, sealed.data() + n, 16);
  const bool keyed = keyed_ == 2;
  keyed_ = 2;
  bool ok = EVP_DecryptInit_ex(ctx_, keyed ? nullptr : cipher_, nullptr, keyed ? nullptr : key_.data(), nonce) == 1 &&
            EVP_DecryptUpdate(ctx_, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1;
  // Empty parts are skipped here too, so a null head never reaches libcrypto as a missing output
  // buffer.
  if (ok && h > 0) ok = EVP_DecryptUpdate(ctx_, head.data(), &len, sealed.data(), static_cast<int>(h)) == 1;
  if (ok && n > h) ok = EVP_DecryptUpdate(ctx_, tail, &len, sealed.data() + h, static_cast<int>(n - h)) == 1;
  if (!ok || EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, 16, tag) != 1 ||
      EVP_DecryptFinal_ex(ctx_, tag, &len) != 1) {
    return Error::New("tls: bad record MAC");
  }
  ++seq_;
  return {};
}

namespace {

// Branch-free comparisons: all ones when true, zero when false.
std::size_t MaskFromTopBit(std::size_t a) { return std::size_t{0} - (a >> (sizeof(a) * 8 - 1)); }
// The top bit of the inner expression is the borrow of a - b, corrected for operands whose own top
// bits differ. For 3 and 5 it is set, giving all ones; for 5 and 3 or for equal values it is
// clear.
std::size_t MaskLess(std::size_t a, std::size_t b) { return MaskFromTopBit(a ^ ((a ^ b) | ((a - b) ^ b))); }
// For 0 both ~a and a - 1 are all ones, so the top bit is set. A nonzero value clears it in one of
// the two: 4 gives ~4 & 3 = 3.
std::size_t MaskZero(std::size_t a) { return MaskFromTopBit(~a & (a - 1)); }
std::size_t MaskEqual(std::size_t a, std::size_t b) { return MaskZero(a ^ b); }

}  // namespace

// HMAC over the record header and then the data, for both CBC directions. `out` must have
// EVP_MAX_MD_SIZE bytes, the room promised to libcrypto, even though shorter digests fill less.
Error RecordCipher::Mac(ByteView header, ByteView data, std::uint8_t* out) {
  const bool first = mac_ctx_ == nullptr;
  if (first) {
    EVP_MAC* mac = ossl::FetchedHmac();
    mac_ctx_ = mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr;
    if (mac_ctx_ == nullptr) return Error::New("tls: cannot create the record MAC");
  }
  // The const_cast is there for libcrypto's signature; the name is only read. A length of 0 makes
  // it measure the string itself.
  OSSL_PARAM params[2] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(EVP_MD_get0_name(mac_md_)), 0),
      OSSL_PARAM_construct_end()};
  std::size_t len = 0;
  // Later records keep the key set up by the first.
  if (EVP_MAC_init(mac_ctx_, first ? mac_key_.data() : nullptr, first ? mac_key_.size() : 0,
                   first ? params : nullptr) != 1 ||
      EVP_MAC_update(mac_ctx_, header.data(), header.size()) != 1 ||
      EVP_MAC_update(mac_ctx_, data.data(), data.size()) != 1 ||
      EVP_MAC_final(mac_ctx_, out, &len, EVP_MAX_MD_SIZE) != 1) {
    return Error::New("tls: record MAC failed");
  }
  return {};
}

// Writes a random IV and then the encryption of plaintext, MAC and padding. `aad` is the 13-byte
// MAC header, already holding the plaintext's length; it is authenticated but not written out.
Error RecordCipher::SealCbc(ByteView aad, ByteView plain, std::uint8_t* out) {
  const std::size_t block = Block();
  const auto mac_len = static_cast<std::size_t>(EVP_MD_get_size(mac_md_));
  // After the plaintext: its MAC, and padding to a whole block: each
  // padding byte, and the length byte after them, holds the padding's
  // length.
  std::uint8_t tail[EVP_MAX_MD_SIZE + 256];
  if (Error e = Mac(aad, plain, tail)) return e;
  // With 16-byte blocks, 100 bytes of plaintext and a 20-byte MAC: 120 % 16 = 8, so pad is 7.
  // Eight bytes of value 7 follow, seven of padding and the length byte, bringing the body to 128.
  // If the data ends one byte short of a block, pad is 0 and the length byte stands alone.
  const std::size_t pad = block - 1 - (plain.size() + mac_len) % block;
  std::memset(tail + mac_len, static_cast<int>(pad), pad + 1);
  const std::size_t tail_len = mac_len + pad + 1;
  // CBC needs an IV that can't be predicted for each record; a repeated one would reveal when two
  // records begin alike.
  const Bytes iv = RandomBytes(block);
  std::memcpy(out, iv.data(), block);
  std::uint8_t* const body = out + block;
  int len = 0;
  int more = 0;
  const bool keyed = keyed_ == 1;
  keyed_ = 1;
  // libcrypto's own padding is switched off because the TLS padding is already in the tail. As the
  // input is then a whole number of blocks, the updates emit everything and no Final call is
  // needed.
  bool ok =
      EVP_EncryptInit_ex(ctx_, keyed ? nullptr : cipher_, nullptr, keyed ? nullptr : key_.data(), iv.data()) == 1 &&
      EVP_CIPHER_CTX_set_padding(ctx_, 0) == 1;
  // An empty plaintext is skipped: the cipher buffers a partial block and
  // hands it out with the next part.
  if (ok && !plain.empty()) ok = EVP_EncryptUpdate(ctx_, body, &len, plain.data(), static_cast<int>(plain.size())) == 1;
  // For the 100-byte example the first update emits 96 bytes and keeps 4, and this one emits the
  // remaining 32. The sum is checked so that a short write is reported instead of sent.
  ok = ok && EVP_EncryptUpdate(ctx_, body + len, &more, tail, static_cast<int>(tail_len)) == 1 &&
       static_cast<std::size_t>(len + more) == plain.size() + tail_len;
  OPENSSL_cleanse(tail, sizeof tail);
  if (!ok) return Error::New("tls: record sealing failed");
  ++seq_;
  return {};
}

// Decrypts in place and returns the plaintext's length; the plaintext starts one block into
// `sealed`.
Result<std::size_t> RecordCipher::OpenCbc(ByteView aad, std::span<std::uint8_t> sealed) {
  const std::size_t block = Block();
  const auto mac_len = static_cast<std::size_t>(EVP_MD_get_size(mac_md_));
  // One error for bad sizes, padding and MAC alike: a peer who could tell a padding failure from a
  // MAC failure could use that to decrypt records piece by piece.
  const auto bad = [] { return Fail(Error::New("tls: bad record MAC")); };
  // The IV and at least the blocks a MAC and one padding byte fill; the
  // record's length is public, so this check may return early.
  const std::size_t least = block + (mac_len + 1 + block - 1) / block * block;
  // For AES with SHA-1 the minimum is 16 + 32 = 48, as 20 MAC bytes and one length byte need two
  // blocks. That minimum also keeps the subtractions further down from wrapping. The 13 header
  // bytes are the sequence number (8), type (1), version (2) and length (2).
  if (sealed.size() < least || sealed.size() % block != 0 || aad.size() != 13) return bad();
  // The body is decrypted where it lies; the IV before it is copied in by
  // the cipher's set-up.
  const std::span<std::uint8_t> plain = sealed.subspan(block);
  const std::size_t n = plain.size();
  int len = 0;
  const bool keyed = keyed_ == 2;
  keyed_ = 2;
  // With padding left on, libcrypto would hold back the last block and `len` would fall short of
  // n.
  if (EVP_DecryptInit_ex(ctx_, keyed ? nullptr : cipher_, nullptr, keyed ? nullptr : key_.data(), sealed.data()) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx_, 0) != 1 ||
      EVP_DecryptUpdate(ctx_, plain.data(), &len, plain.data(), static_cast<int>(n)) != 1 ||
      static_cast<std::size_t>(len) != n) {
    return bad();
  }
  // From here on nothing branches on the decrypted bytes: the padding is
  // checked over the most it can cover, a bad one counts as none (so the
  // MAC is still computed over nearly the whole record), and the hash is
  // fed the bytes the padding took so every record of one length costs
  // about the same.
  std::size_t pad = plain[n - 1];
  // All ones when the claimed padding, its length byte and the MAC fit in the record. With n = 64
  // and a 20-byte MAC, a pad of 43 still fits and 44 does not.
  std::size_t good = ~MaskLess(n, pad + 1 + mac_len);
  // A length byte of at most 255 plus the byte itself spans 256 bytes, so nothing further back
  // needs checking.
  const std::size_t checked = std::min<std::size_t>(256, n);
  for (std::size_t i = 0; i < checked; ++i) {
    // Counts i from the record's end. Positions 0 to pad must hold the value pad; a mismatch
    // further back is masked out, though it is still read and compared.
    const std::size_t in_padding = MaskLess(i, pad + 1);
    good &= ~(in_padding & ~MaskEqual(plain[n - 1 - i], pad));
  }
  // Bad padding becomes 0, which keeps data_len within the record; `good` stays zero, so the
  // record is refused at the end whatever the MAC says.
  pad &= good;
  const std::size_t data_len = n - mac_len - 1 - pad;
  std::uint8_t header[13];
  // The sender computed the MAC with the plaintext's length in the header, which is known only now
  // that the padding is off, so the last two bytes are replaced.
  std::memcpy(header, aad.data(), sizeof header);
  header[11] = static_cast<std::uint8_t>(data_len >> 8);
  header[12] = static_cast<std::uint8_t>(data_len);
  std::uint8_t expected[EVP_MAX_MD_SIZE];
  if (Error e = Mac(ByteView(header, sizeof header), ByteView(plain.data(), data_len), expected)) return Fail(e);
  {
    static const std::uint8_t kFiller[256] = {};
    std::uint8_t sink[EVP_MAX_MD_SIZE];
    // data_len + pad equals n - mac_len - 1 whatever the padding: 43 bytes in total for n = 64 and
    // a 20-byte MAC. Hashing `pad` filler bytes evens out the work, and the digest is thrown away.
    DigestInto(mac_md_, {ByteView(kFiller, pad)}, sink, sizeof sink);
  }
  // The received MAC sits at a secret offset: every place it may start is
  // read, the right one kept.
  std::uint8_t received[EVP_MAX_MD_SIZE] = {};
  // Where the MAC starts if there is no padding; with the largest padding it starts 255 bytes
  // earlier, or at 0 in a short record. Reading mac_len bytes from `last` ends just before the
  // length byte.
  const std::size_t last = n - mac_len - 1;
  const std::size_t first = last >= 255 ? last - 255 : 0;
  for (std::size_t at = first; at <= last; ++at) {
    // 0xFF at the true offset and 0 elsewhere, so ORing all candidates together leaves the
    // received MAC.
    const auto take = static_cast<std::uint8_t>(MaskEqual(at, data_len));
    for (std::size_t j = 0; j < mac_len; ++j) received[j] |= static_cast<std::uint8_t>(plain[at + j] & take);
  }
  // Padding and MAC results are joined before anything is decided, so both must hold.
  good &= MaskZero(static_cast<std::size_t>(CRYPTO_memcmp(received, expected, mac_len)));
  OPENSSL_cleanse(expected, sizeof expected);
  if (good == 0) {
    // Clears the unauthenticated plaintext from the caller's buffer, where it was decrypted.
    OPENSSL_cleanse(plain.data(), plain.size());
    return bad();
  }
  ++seq_;
  return data_len;
}

// Must list the same groups KeyShare::Generate accepts; a group added to one has to be added to
// the other.
bool CanGenerate(std::uint16_t group) {
  return group == kX25519 || group == kP256 || group == kP384 || group == kP521 || group == kX25519MLKEM768 ||
         group == kX25519Kyber768Draft00;
}

namespace {

constexpr std::size_t kX25519Size = 32;

// The X25519 public key of the 32 bytes `raw`, made through a per-thread
// context that holds libcrypto's X25519 key management (looked up once).
EVP_PKEY* X25519PublicKey(ByteView raw) {
  // Kept per thread because a key context must not be used by two threads at once. If the set-up
  // fails, the null is kept as well, and later calls on that thread return null.
  thread_local const std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx = [] {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> c(
        EVP_PKEY_CTX_new_from_name(nullptr, "X25519", nullptr), &EVP_PKEY_CTX_free);
    if (c && EVP_PKEY_fromdata_init(c.get()) != 1) c.reset();
    return c;
  }();
  if (!ctx) return nullptr;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<std::uint8_t*>(raw.data()), raw.size()),
      OSSL_PARAM_construct_end()};
  EVP_PKEY* key = nullptr;
  // Each call creates a new key object that the caller owns; the context itself stays usable for
  // the next one.
  if (EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params) != 1) return nullptr;
  return key;
}

// The secret of `mine` with the raw or encoded public key `peer`.
Result<Bytes> Derive(EVP_PKEY* mine, ByteView peer) {
  ca::PKeyPtr theirs;
  // X25519 keys are bare 32-byte strings. The NIST curves use an encoded point, which can be
  // decoded only once the new key has our key's curve parameters.
  if (EVP_PKEY_get_id(mine) == EVP_PKEY_X25519) {
    if (peer.size() != kX25519Size) return Fail(Error::New("tls: invalid server key share"));
    theirs.reset(X25519PublicKey(peer));
  } else {
    theirs.reset(EVP_PKEY_new());
    if (theirs && (EVP_PKEY_copy_parameters(theirs.get(), mine) != 1 ||
                   EVP_PKEY_set1_encoded_public_key(theirs.get(), peer.data(), peer.size()) != 1)) {
      theirs.reset();
    }
  }
  if (!theirs) return Fail(Error::New("tls: invalid server key share"));
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(mine, nullptr);
  Bytes secret;
  std::size_t len = 0;
  // The derive call without a buffer asks for the secret's size; the second call fills it in and
  // may report a shorter length, hence the second resize.
  bool ok = ctx != nullptr && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, theirs.get()) == 1 &&
            EVP_PKEY_derive(ctx, nullptr, &len) == 1;
  if (ok) {
    secret.resize(len);
    ok = EVP_PKEY_derive(ctx, secret.data(), &len) == 1;
    secret.resize(len);
  }
  EVP_PKEY_CTX_free(ctx);
  if (!ok) return Fail(Error::New("tls: invalid server key share"));
  // An all-zero X25519 result means the peer sent a low-order point.
  if (EVP_PKEY_get_id(mine) == EVP_PKEY_X25519) {
    // All bytes are ORed together without an early exit, so the timing does not depend on the
    // secret.
    std::uint8_t acc = 0;
    for (auto b : secret) acc |= b;
    if (acc == 0) return Fail(Error::New("tls: invalid server key share"));
  }
  return secret;
}

// A fresh key of X25519 or of the named curve: each thread keeps one
// initialised generation context per kind, so a key share costs the key's
// arithmetic only, not a lookup of the algorithm by name.
EVP_PKEY* GenerateKey(std::uint16_t group) {
  struct Contexts {
    EVP_PKEY_CTX* ctx[4] = {};
    ~Contexts() {
      for (EVP_PKEY_CTX* c : ctx) EVP_PKEY_CTX_free(c);
    }
  };
  // The position in this table is also the index into Contexts::ctx, which the assertion below
  // keeps at the same size. A null name marks X25519, which has no curve to choose.
  static constexpr std::pair<std::uint16_t, const char*> kKinds[] = {
      {kX25519, nullptr}, {kP256, "P-256"}, {kP384, "P-384"}, {kP521, "P-521"}};
  static_assert(std::size(kKinds) == std::size(decltype(Contexts::ctx){}));
  thread_local Contexts contexts;
  for (std::size_t i = 0; i < std::size(kKinds); ++i) {
    if (kKinds[i].first != group) continue;
    EVP_PKEY_CTX*& ctx = contexts.ctx[i];
    // Filled on a thread's first use of the kind. A failed set-up leaves the slot null, so the
    // next call tries again.
    if (ctx == nullptr) {
      ctx = EVP_PKEY_CTX_new_from_name(nullptr, kKinds[i].second == nullptr ? "X25519" : "EC", nullptr);
      if (ctx != nullptr &&
          (EVP_PKEY_keygen_init(ctx) != 1 ||
           (kKinds[i].second != nullptr && EVP_PKEY_CTX_set_group_name(ctx, kKinds[i].second) != 1))) {
        EVP_PKEY_CTX_free(ctx);
        ctx = nullptr;
      }
      if (ctx == nullptr) return nullptr;
    }
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_generate(ctx, &key) != 1) return nullptr;
    return key;
  }
  return nullptr;
}

// Returns a new key owned by the caller and puts its 32-byte public half in `public_key`; on
// failure it returns null and leaves that argument alone.
EVP_PKEY* NewX25519(Bytes& public_key) {
  EVP_PKEY* key = GenerateKey(kX25519);
  if (key == nullptr) return nullptr;
  public_key.resize(kX25519Size);
  std::size_t len = kX25519Size;
  EVP_PKEY_get_raw_public_key(key, public_key.data(), &len);
  return key;
}

}  // namespace

KeyShare::~KeyShare() { EVP_PKEY_free(key_); }

// Makes the private keys and the public bytes to send. The hybrid groups hold an X25519 key in
// key_ and a KEM key in kem_; the others use key_ alone.
Result<std::unique_ptr<KeyShare>> KeyShare::Generate(std::uint16_t group) {
  std::unique_ptr<KeyShare> s(new KeyShare());
  s->group_ = group;
  if (group == kX25519 || group == kX25519MLKEM768 || group == kX25519Kyber768Draft00) {
    Bytes x25519_public;
    s->key_ = NewX25519(x25519_public);
    if (s->key_ == nullptr) return Fail(Error::New("tls: key generation failed"));
    // This has to run before the X25519 key is appended below, since the standard order is ML-KEM
    // first: 1184 + 32 = 1216 bytes. The Kyber draft's KEM key is appended afterwards instead.
    if (group == kX25519MLKEM768) {
      s->kem_ = std::make_unique<mlkem::DecapsulationKey>(mlkem::DecapsulationKey::Generate());
      s->public_ = s->kem_->EncapsulationKey();
    }
    s->public_.insert(s->public_.end(), x25519_public.begin(), x25519_public.end());
    if (group == kX25519Kyber768Draft00) {
      // The draft puts the X25519 key first, then round-3 Kyber768's.
      s->kem_ = std::make_unique<mlkem::DecapsulationKey>(mlkem::DecapsulationKey::Generate(mlkem::Variant::kKyber));
      const Bytes& ek = s->kem_->EncapsulationKey();
      s->public_.insert(s->public_.end(), ek.begin(), ek.end());
    }
    return s;
  }
  if (group != kP256 && group != kP384 && group != kP521) {
    return Fail(Errorf("tls: key share of group %d is not supported", int(group)));
  }
  s->key_ = GenerateKey(group);
  if (s->key_ == nullptr) return Fail(Error::New("tls: key generation failed"));
  unsigned char* pub = nullptr;
  // The encoded point, allocated by libcrypto and therefore released with OPENSSL_free once
  // copied; an uncompressed P-256 point takes 1 + 32 + 32 = 65 bytes.
  const std::size_t len = EVP_PKEY_get1_encoded_public_key(s->key_, &pub);
  s->public_.assign(pub, pub + len);
  OPENSSL_free(pub);
  return s;
}

// Computes the shared secret from the peer's answer. For a hybrid group the answer is a KEM
// ciphertext and an X25519 key, and the two secrets are joined in the same order as the shares;
// both sides must keep that order or their keys differ.
Result<Bytes> KeyShare::Agree(ByteView peer) const {
  if (group_ == kX25519Kyber768Draft00) {
    // X25519 first in the answer and in the secret.
    if (peer.size() != kX25519Size + mlkem::kCiphertextSize) return Fail(Error::New("tls: invalid server key share"));
    auto classic = Derive(key_, peer.first(kX25519Size));
    if (!classic) return classic;
    auto kem = kem_->Decapsulate(peer.subspan(kX25519Size));
    if (!kem) return Fail(Error::New("tls: invalid server key share"));
    classic->insert(classic->end(), kem->begin(), kem->end());
    // The KEM secret now lives in the joined result, so this separate copy is wiped.
    OPENSSL_cleanse(kem->data(), kem->size());
    return classic;
  }
  if (group_ != kX25519MLKEM768) return Derive(key_, peer);
  // The exact length is checked before splitting, so both slices below stay inside the answer.
  if (peer.size() != mlkem::kCiphertextSize + kX25519Size) return Fail(Error::New("tls: invalid server key share"));
  auto kem = kem_->Decapsulate(peer.first(mlkem::kCiphertextSize));
  if (!kem) return Fail(Error::New("tls: invalid server key share"));
  auto classic = Derive(key_, peer.subspan(mlkem::kCiphertextSize));
  if (!classic) return classic;
  kem->insert(kem->end(), classic->begin(), classic->end());
  OPENSSL_cleanse(classic->data(), classic->size());
  return kem;
}

// Uses only the X25519 half of a share, so a hybrid key can also agree with a peer that answers
// with a plain 32-byte X25519 key. Derive checks that length.
Result<Bytes> KeyShare::AgreeX25519(ByteView peer) const {
  if (group_ != kX25519 && group_ != kX25519MLKEM768 && group_ != kX25519Kyber768Draft00) {
    return Fail(Error::New("tls: no X25519 key in the share"));
  }
  return Derive(key_, peer);
}

// The answering side: takes the client's share and returns both the share to send back and the
// secret. For a hybrid group the reply holds a KEM ciphertext, not a KEM public key, beside a
// fresh X25519 key.
Result<ServerKeyShare> AnswerKeyShare(std::uint16_t group, ByteView client_share) {
  if (group == kX25519Kyber768Draft00) {
    // X25519 first, then round-3 Kyber768, in the shares and the secret.
    if (client_share.size() != kX25519Size + mlkem::kEncapsulationKeySize) {
      return Fail(Error::New("tls: invalid client key share"));
    }
    // The result's first part is the shared secret and its second the ciphertext, so they go to
    // `secret` and `share` respectively.
    auto kem = mlkem::Encapsulate(client_share.subspan(kX25519Size), mlkem::Variant::kKyber);
    if (!kem) return Fail(Error::New("tls: invalid client key share"));
    auto mine = KeyShare::Generate(kX25519);
    if (!mine) return Fail(mine.error());
    auto classic = (*mine)->Agree(client_share.first(kX25519Size));
    // Agree's own errors speak of the server's share; here the bad input is the client's, so the
    // message is replaced.
    if (!classic) return Fail(Error::New("tls: invalid client key share"));
    ServerKeyShare out{(*mine)->Public(), std::move(*classic)};
    out.share.insert(out.share.end(), kem->second.begin(), kem->second.end());
    out.secret.insert(out.secret.end(), kem->first.begin(), kem->first.end());
    OPENSSL_cleanse(kem->first.data(), kem->first.size());
    return out;
  }
  if (group == kX25519MLKEM768) {
    if (client_share.size() != mlkem::kEncapsulationKeySize + kX25519Size) {
      return Fail(Error::New("tls: invalid client key share"));
    }
    auto kem = mlkem::Encapsulate(client_share.first(mlkem::kEncapsulationKeySize));
    if (!kem) return Fail(Error::New("tls: invalid client key share"));
    // Starts both outputs with the KEM parts, so appending the X25519 parts below gives the order
    // KeyShare::Agree expects.
    ServerKeyShare out{std::move(kem->second), std::move(kem->first)};
    auto mine = KeyShare::Generate(kX25519);
    if (!mine) return Fail(mine.error());
    auto classic = (*mine)->Agree(client_share.subspan(mlkem::kEncapsulationKeySize));
    if (!classic) return Fail(Error::New("tls: invalid client key share"));
    out.share.insert(out.share.end(), (*mine)->Public().begin(), (*mine)->Public().end());
    out.secret.insert(out.secret.end(), classic->begin(), classic->end());
    OPENSSL_cleanse(classic->data(), classic->size());
    return out;
  }
  // The plain groups need no split: one fresh key pair serves both share and secret. An
  // unsupported group fails in Generate, whose error is passed on unchanged.
  auto mine = KeyShare::Generate(group);
  if (!mine) return Fail(mine.error());
  auto secret = (*mine)->Agree(client_share);
  if (!secret) return Fail(Error::New("tls: invalid client key share"));
  return ServerKeyShare{(*mine)->Public(), std::move(*secret)};
}

// Agreement with a caller-supplied raw private key instead of a generated one. The peer key's
// length and an all-zero result are checked in Derive.
Result<Bytes> X25519(ByteView private_key, ByteView peer) {
  if (private_key.size() != kX25519Size) return Fail(Error::New("x25519: invalid private key"));
  ca::PKeyPtr mine(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size()));
  if (!mine) return Fail(Error::New("x25519: invalid private key"));
  return Derive(mine.get(), peer);
}

namespace {

// The certificates parsed last, shared (each handed-out handle holds a
// reference), the least recently used one dropped for a new one.
class CertificateCache {
 public:
  // Compares the full encoding, so a hit means identical bytes. With at most 32 entries a linear
  // scan is enough.
  ca::X509Ptr Find(ByteView der) {
    std::lock_guard lock(mu_);
    for (Entry& e : entries_) {
      if (e.der.size() == der.size() && std::equal(der.begin(), der.end(), e.der.begin())) {
        e.used = ++clock_;
        // The returned handle gets a reference of its own, so it stays valid after the cache drops
        // the entry.
        X509_up_ref(e.cert.get());
        return ca::X509Ptr(e.cert.get());
      }
    }
    return nullptr;
  }
  void Add(ByteView der, X509* cert) {
    std::lock_guard lock(mu_);
    // Looked up again because the lock is not held while parsing: two threads can both miss in
    // Find and then add the same certificate.
    for (const Entry& e : entries_) {
      if (e.der.size() == der.size() && std::equal(der.begin(), der.end(), e.der.begin())) return;
    }
    // This reference belongs to the cache; the caller keeps the one it came with.
    X509_up_ref(cert);
    Entry fresh{Bytes(der.begin(), der.end()), ca::X509Ptr(cert), ++clock_};
    if (entries_.size() < kSize) {
      entries_.push_back(std::move(fresh));
      return;
    }
    // The smallest `used` value marks the entry untouched the longest. Assigning over it releases
    // the cache's reference to the old certificate.
    auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                   [](const Entry& a, const Entry& b) { return a.used < b.used; });
    *oldest = std::move(fresh);
  }

 private:
  static constexpr std::size_t kSize = 32;
  struct Entry {
    Bytes der;
    ca::X509Ptr cert;
    // The clock's value at the last hit or at insertion; the clock rises with each, so no two
    // entries tie.
    std::uint64_t used;
  };
  std::mutex mu_;
  std::vector<Entry> entries_;
  std::uint64_t clock_ = 0;
};

}  // namespace

ca::X509Ptr ParseCertificate(ByteView der) {
  // Never destroyed: it holds libcrypto objects, and libcrypto may be
  // cleaned up at exit first.
  static CertificateCache* const cache = new CertificateCache();
  if (der.empty()) return nullptr;
  // A hit returns the same X509 object other callers may hold, so it should be treated as
  // read-only.
  if (ca::X509Ptr hit = cache->Find(der)) return hit;
  const unsigned char* p = der.data();
  ca::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // d2i_X509 moves `p` past what it consumed; bytes left over after the certificate make the input
  // invalid, and nothing is cached.
  if (!cert || p != der.data() + der.size()) return nullptr;
  cache->Add(der, cert.get());
  return cert;
}

Bytes RandomBytes(std::size_t n) {
  Bytes out(n);
  RAND_bytes(out.data(), static_cast<int>(n));
  return out;
}

// Different lengths return at once, so a length is not kept secret; the contents are compared in
// constant time, which suits MACs and other secret values.
bool Equal(ByteView a, ByteView b) { return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0; }

}  // namespace harlix::component::tls
