/*
 * Turns a method name and a Base64 key into the object that supplies all keyed operations of the
 * 2022 methods. New looks the method up in a table, decodes and checks the key, and stores the
 * AEAD makers. From then on SessionAead derives a subkey for each salt or session id, while
 * datagrams use either an AEAD under the key itself or AES header blocks, depending on the method.
 * The object does not change after New, and its clock decides whether a header's time is
 * acceptable.
 */
#include "Harlix/transport/shadowsocks/shadowaead_2022/cipher.h"

#include <crypto++/aes.h>
#include <sodium.h>

#include <cstring>

#include "Harlix/common/ossl/random.h"
#include "Harlix/ntp/clock.h"
#include "Harlix/transport/shadowsocks/blake3/blake3.h"

namespace harlix::transport::shadowsocks::shadowaead_2022 {
namespace {

// BLAKE3's context string separates these subkeys from other uses of the same key. Both ends must
// use it byte for byte, or they derive different subkeys.
constexpr std::string_view kSessionSubkey = "shadowsocks 2022 session subkey";

Result<shadowaead::AeadPtr> XChacha20(std::span<const std::uint8_t> key) {
  return shadowaead::NewXChacha20Poly1305(key);
}
// Fixes the round count at 8 so that the function fits the one-argument MakeAead type used in the
// table.
Result<shadowaead::AeadPtr> XChacha8(std::span<const std::uint8_t> key) {
  return shadowaead::NewXChachaPoly1305WithRounds(key, 8);
}

struct Row {
  std::string_view name;
  // Also the length of the salt and of the derived subkey.
  size_t key_size;
  shadowaead::MakeAead make;
  shadowaead::MakeAead make_udp;  // null: AES header and the stream AEAD
};

const Row kRows[] = {
    {"2022-blake3-aes-128-gcm", 16, shadowaead::NewAESGCM, nullptr},
    {"2022-blake3-aes-256-gcm", 32, shadowaead::NewAESGCM, nullptr},
    {"2022-blake3-aes-128-ccm", 16, shadowaead::NewAESCCM, nullptr},
    {"2022-blake3-aes-256-ccm", 32, shadowaead::NewAESCCM, nullptr},
    {"2022-blake3-chacha20-poly1305", 32, shadowaead::NewChacha20Poly1305, XChacha20},
    {"2022-blake3-chacha8-poly1305", 32, shadowaead::NewChacha8Poly1305, XChacha8},
};

Error Static(const char* text) { return Error::New(text, ErrorKind::kInvalid); }

}  // namespace

const Error& ErrBadHeaderType() {
  static const Error e = Static("bad header type");
  return e;
}
const Error& ErrBadTimestamp() {
  static const Error e = Static("bad timestamp");
  return e;
}
const Error& ErrBadRequestSalt() {
  static const Error e = Static("bad request salt");
  return e;
}
const Error& ErrBadRequest() {
  static const Error e = Static("bad request header");
  return e;
}
const Error& ErrPacketReplayed() {
  static const Error e = Static("packet replayed");
  return e;
}

Error RandomBytes(std::span<std::uint8_t> out) {
  // An empty span succeeds without asking the random source.
  if (!out.empty() && !common::ossl::RandomBytes(out)) {
    return Error::New("random source failed");
  }
  return Error();
}

// The AES block cipher under the key, for the datagram headers; Crypto++'s
// block objects process blocks through const calls, so one pair serves
// every task.
struct Cipher::Blocks {
  CryptoPP::AES::Encryption enc;
  CryptoPP::AES::Decryption dec;
};

Cipher::~Cipher() {
  if (!psk_.empty()) sodium_memzero(psk_.data(), psk_.size());
}

Result<CipherPtr> Cipher::New(std::string_view method, std::string_view password, Clock now) {
  const Row* row = nullptr;
  for (const Row& r : kRows) {
    if (r.name == method) row = &r;
  }
  if (!row) return Fail(Error::New("unknown method: " + std::string(method)));
  if (password.find(':') != std::string_view::npos) {
    return Fail(Error::New("identity headers (several keys) are not supported", ErrorKind::kUnsupported));
  }
  if (sodium_init() < 0) return Fail(Error::New("libsodium initialisation failed"));
  // Base64 text is longer than what it encodes, so the password's length is room enough: 24
  // characters decode to 16 bytes.
  std::vector<std::uint8_t> key(password.size());
  size_t len = 0;
  // With no ignore list and no end pointer, whitespace or trailing characters make the decoding
  // fail instead of being skipped.
  if (sodium_base642bin(key.data(), key.size(), password.data(), password.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return Fail(Error::New("bad key: the password is not Base64", ErrorKind::kInvalid));
  }
  key.resize(len);
  // The decoded size has to match exactly; a 32-byte key for an aes-128 method is refused, not
  // cut.
  if (len != row->key_size) {
    return Fail(Error::New("bad key: need " + std::to_string(row->key_size) + " bytes, got " + std::to_string(len),
                           ErrorKind::kInvalid));
  }
  // The constructor is private, so std::make_shared cannot reach it.
  std::shared_ptr<Cipher> c(new Cipher());
  c->method_ = std::string(method);
  c->psk_ = std::move(key);
  c->make_ = row->make;
  c->make_udp_ = row->make_udp;
  c->xchacha_udp_ = row->make_udp != nullptr;
  // Only the AES methods get block ciphers. For the others `blocks_` stays null, so EncryptHeader
  // and DecryptHeader may be called only when XChachaDatagrams() is false.
  if (!c->xchacha_udp_) {
    c->blocks_ = std::make_unique<Blocks>();
    c->blocks_->enc.SetKey(c->psk_.data(), c->psk_.size());
    c->blocks_->dec.SetKey(c->psk_.data(), c->psk_.size());
  }
  c->now_ = now ? std::move(now) : Clock(ntp::Now);
  return CipherPtr(std::move(c));
}

Result<shadowaead::AeadPtr> Cipher::SessionAead(std::span<const std::uint8_t> salt) const {
  // BLAKE3 key derivation over the key followed by the salt.
  std::uint8_t material[64 + 8];
  // The buffer holds 72 bytes, which bounds key plus salt: a 32-byte key with a 32-byte salt takes
  // 64, a 16-byte key with an 8-byte session id 24.
  std::memcpy(material, psk_.data(), psk_.size());
  std::memcpy(material + psk_.size(), salt.data(), salt.size());
  std::uint8_t subkey[32];
  // The subkey is as long as the key, so the method's own maker accepts it.
  blake3::DeriveKey(kSessionSubkey, std::span(material, psk_.size() + salt.size()), std::span(subkey, psk_.size()));
  auto aead = make_(std::span(subkey, psk_.size()));
  // The AEAD has been made by now, so the subkey and the key copy can be wiped from the stack.
  sodium_memzero(subkey, sizeof(subkey));
  sodium_memzero(material, sizeof(material));
  return aead;
}

// `make_udp_` is null for the AES methods; call this only when XChachaDatagrams() is true.
Result<shadowaead::AeadPtr> Cipher::DatagramAead() const { return make_udp_(psk_); }

void Cipher::EncryptHeader(const std::uint8_t in[16], std::uint8_t out[16]) const {
  blocks_->enc.ProcessBlock(in, out);
}
void Cipher::DecryptHeader(const std::uint8_t in[16], std::uint8_t out[16]) const {
  blocks_->dec.ProcessBlock(in, out);
}

std::int64_t Cipher::Unix() const {
  return std::chrono::duration_cast<std::chrono::seconds>(now_().time_since_epoch()).count();
}

bool Cipher::FreshTime(std::int64_t t) const {
  // The limit is the same for past and future: 30 seconds either way passes, 31 is refused.
  const std::int64_t d = Unix() - t;
  return d <= kMaxTimeDifference && d >= -kMaxTimeDifference;
}

}  // namespace harlix::transport::shadowsocks::shadowaead_2022
