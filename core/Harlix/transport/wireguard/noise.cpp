/*
 * Builds and checks the WireGuard handshake messages and supplies the hashing, key derivation,
 * encryption and encoding they rest on. The initiator calls CreateInitiation and later
 * ConsumeResponse with the same state; the responder passes the state from ConsumeInitiation on to
 * CreateResponse. Along the way public values are mixed into a running hash and shared secrets
 * into a chaining key, and both sides must do this in the same order, because each sealed field is
 * authenticated against the hash so far. The final chaining key gives two transport keys, which
 * one side uses in the opposite roles to the other. OpenSSL does the cryptography except for
 * XChaCha20-Poly1305, which comes from libsodium.
 */
#include "Harlix/transport/wireguard/noise.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sodium.h>

#include <chrono>
#include <cstring>
#include <memory>

namespace harlix::transport::wireguard {
namespace {

// Both strings feed the starting hash, so changing a single byte makes every handshake with other
// implementations fail.
constexpr std::string_view kConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr std::string_view kIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";
// Different labels give unrelated keys from the same public key.
constexpr std::string_view kLabelMac1 = "mac1----";
constexpr std::string_view kLabelCookie = "cookie--";

// Gives a view, not a copy: the string or key has to outlive its use.
Bytes B(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }
Bytes B(const Key& k) { return {k.data(), k.size()}; }

// These deleters let unique_ptr release the OpenSSL objects on each return path, the early
// failures included.
struct EvpMacFree {
  void operator()(EVP_MAC* m) const { EVP_MAC_free(m); }
};
struct EvpMacCtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};
struct EvpCipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct EvpPkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct EvpPkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;

EVP_MAC* Blake2sMac() {
  // Fetching by name is slow, so it happens once, and the initialisation of a function-local
  // static is thread-safe. The static keeps ownership, so callers must not free the result.
  static std::unique_ptr<EVP_MAC, EvpMacFree> mac(EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr));
  return mac.get();
}

// The new hash covers the old one followed by `data`. It is computed in full before `h` is
// overwritten, so reading `h` through a view is fine.
void MixHash(Key& h, Bytes data) { h = Hash({B(h), data}); }

// Four zero bytes, then the counter in little-endian order: counter 1 sets byte 4 to 1 and leaves
// the rest zero.
std::array<std::uint8_t, 12> Nonce(std::uint64_t counter) {
  std::array<std::uint8_t, 12> n{};
  Store64(n.data() + 4, counter);
  return n;
}

// Sealing writes in.size() + kTagLen bytes to `out`, opening writes in.size() - kTagLen. When
// opening, `in` must hold at least a tag, or the subtraction wraps around; Open checks this. After
// a failed open `out` may already hold unverified plaintext, so it must not be used.
bool Aead(bool seal, const Key& key, std::uint64_t counter, Bytes in, Bytes aad, std::uint8_t* out) {
  // One context per thread, set up afresh for each message: allocating one
  // per packet showed in the transport path.
  thread_local std::unique_ptr<EVP_CIPHER_CTX, EvpCipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  auto nonce = Nonce(counter);
  // The length without the tag: opening the 48-byte sealed public key gives 32.
  size_t body = seal ? in.size() : in.size() - kTagLen;
  int len = 0;
  if (!EVP_CipherInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data(), seal ? 1 : 0))
    return false;
  // A null output pointer tells OpenSSL that these bytes are additional data, authenticated but
  // not encrypted.
  if (!aad.empty() && !EVP_CipherUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())))
    return false;
  // Skipped for an empty payload, such as the one in the handshake response, where only the tag
  // matters.
  if (body > 0 && !EVP_CipherUpdate(ctx.get(), out, &len, in.data(), static_cast<int>(body))) return false;
  // The expected tag has to be set before the final call, which compares it.
  if (!seal &&
      !EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kTagLen, const_cast<std::uint8_t*>(in.data() + body)))
    return false;
  // Produces no more output with this cipher; when opening, a wrong tag makes it fail.
  if (EVP_CipherFinal_ex(ctx.get(), out + body, &len) <= 0) return false;
  if (seal) return EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kTagLen, out + body) > 0;
  return true;
}

}  // namespace

// Assembled byte by byte, so it reads little-endian on any host and needs no alignment. The casts
// come before the shifts because a byte promoted to int could overflow when shifted by 24.
std::uint32_t Load32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
std::uint64_t Load64(const std::uint8_t* p) { return std::uint64_t(Load32(p)) | std::uint64_t(Load32(p + 4)) << 32; }
void Store32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void Store64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The parts are hashed as one stream with no separators, so moving a byte from one part to the
// next wouldn't change the result.
Key Hash(std::initializer_list<Bytes> parts) {
  Key out{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_blake2s256(), nullptr);
  for (Bytes p : parts) EVP_DigestUpdate(ctx, p.data(), p.size());
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, out.data(), &len);
  EVP_MD_CTX_free(ctx);
  return out;
}

Mac16 Mac(Bytes key, Bytes data) {
  Mac16 out{};
  std::unique_ptr<EVP_MAC_CTX, EvpMacCtxFree> ctx(EVP_MAC_CTX_new(Blake2sMac()));
  // BLAKE2s mixes the output length into its state, so a 16-byte MAC is not the first half of a
  // 32-byte one. `params` points at `size`, which must live until the init call.
  size_t size = out.size();
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_construct_end()};
  EVP_MAC_init(ctx.get(), key.data(), key.size(), params);
  EVP_MAC_update(ctx.get(), data.data(), data.size());
  size_t len = 0;
  EVP_MAC_final(ctx.get(), out.data(), &len, out.size());
  return out;
}

Key Hmac(const Key& key, std::initializer_list<Bytes> parts) {
  // HMAC over BLAKE2s's 64-byte block, the 32-byte key padded with zeros.
  std::array<std::uint8_t, 64> ipad{}, opad{};
  for (size_t i = 0; i < 64; ++i) {
    std::uint8_t k = i < key.size() ? key[i] : 0;
    ipad[i] = k ^ 0x36;
    opad[i] = k ^ 0x5c;
  }
  Key inner{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_blake2s256(), nullptr);
  EVP_DigestUpdate(ctx, ipad.data(), ipad.size());
  for (Bytes p : parts) EVP_DigestUpdate(ctx, p.data(), p.size());
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, inner.data(), &len);
  EVP_MD_CTX_free(ctx);
  // The outer pass of HMAC: the other pad followed by the inner digest.
  Key out = Hash({Bytes(opad.data(), opad.size()), B(inner)});
  // The pads reveal the key by a simple XOR. Unlike memset, OPENSSL_cleanse isn't optimised away.
  OPENSSL_cleanse(ipad.data(), ipad.size());
  OPENSSL_cleanse(opad.data(), opad.size());
  return out;
}

// HKDF: `t0` is extracted from the input, then each output is an HMAC of the previous one and its
// number, as in out[1] = Hmac(t0, out[0] followed by 2). `n` must be 1 to 3; outputs beyond `n`
// stay zero, and out[0] is computed in any case.
std::array<Key, 3> Kdf(const Key& chaining_key, Bytes input, int n) {
  std::array<Key, 3> out{};
  Key t0 = Hmac(chaining_key, {input});
  const std::uint8_t one = 1;
  out[0] = Hmac(t0, {Bytes(&one, 1)});
  for (int i = 1; i < n; ++i) {
    const std::uint8_t idx = static_cast<std::uint8_t>(i + 1);
    out[i] = Hmac(t0, {B(out[i - 1]), Bytes(&idx, 1)});
  }
  OPENSSL_cleanse(t0.data(), t0.size());
  return out;
}

void RandomBytes(std::span<std::uint8_t> out) { RAND_bytes(out.data(), static_cast<int>(out.size())); }

Key GeneratePrivateKey() {
  Key k{};
  RandomBytes(k);
  // X25519 clamping: clears the low three bits, which makes the scalar a multiple of 8, then
  // clears the top bit and sets the one below it.
  k[0] &= 248;
  k[31] = (k[31] & 127) | 64;
  return k;
}

// Gives an all-zero key when OpenSSL doesn't accept the private key.
Key PublicKey(const Key& private_key) {
  Key out{};
  PkeyPtr pk(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size()));
  size_t len = out.size();
  if (pk) EVP_PKEY_get_raw_public_key(pk.get(), out.data(), &len);
  return out;
}

// Gives nothing on any failure, and the callers then abandon the handshake message.
std::optional<Key> Dh(const Key& private_key, const Key& public_key) {
  PkeyPtr priv(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size()));
  PkeyPtr pub(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, public_key.data(), public_key.size()));
  if (!priv || !pub) return std::nullopt;
  std::unique_ptr<EVP_PKEY_CTX, EvpPkeyCtxFree> ctx(EVP_PKEY_CTX_new(priv.get(), nullptr));
  Key out{};
  size_t len = out.size();
  // OpenSSL refuses an all-zero result itself.
  if (EVP_PKEY_derive_init(ctx.get()) <= 0 || EVP_PKEY_derive_set_peer(ctx.get(), pub.get()) <= 0 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) <= 0 || len != out.size())
    return std::nullopt;
  return out;
}

void Seal(const Key& key, std::uint64_t counter, Bytes plaintext, Bytes aad, std::uint8_t* out) {
  Aead(true, key, counter, plaintext, aad, out);
}

bool Open(const Key& key, std::uint64_t counter, Bytes ciphertext, Bytes aad, std::uint8_t* out) {
  if (ciphertext.size() < kTagLen) return false;
  return Aead(false, key, counter, ciphertext, aad, out);
}

// The nonce is 24 bytes long, enough to be drawn at random instead of counted.
void XSeal(const Key& key, Bytes nonce24, Bytes plaintext, Bytes aad, std::uint8_t* out) {
  unsigned long long len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out, &len, plaintext.data(), plaintext.size(), aad.data(), aad.size(),
                                             nullptr, nonce24.data(), key.data());
}

bool XOpen(const Key& key, Bytes nonce24, Bytes ciphertext, Bytes aad, std::uint8_t* out) {
  unsigned long long len = 0;
  return crypto_aead_xchacha20poly1305_ietf_decrypt(out, &len, nullptr, ciphertext.data(), ciphertext.size(),
                                                    aad.data(), aad.size(), nonce24.data(), key.data()) == 0;
}

std::array<std::uint8_t, kTimestampLen> Tai64nNow() {
  using namespace std::chrono;
  auto now = system_clock::now().time_since_epoch();
  auto secs = duration_cast<seconds>(now);
  auto nanos = duration_cast<nanoseconds>(now - secs);
  std::array<std::uint8_t, kTimestampLen> out{};
  // The TAI64 label of the Unix epoch, 2^62 plus 10 seconds, to which the Unix time is added.
  std::uint64_t s = 0x400000000000000aULL + static_cast<std::uint64_t>(secs.count());
  // Big-endian, so that comparing two arrays byte by byte, as NextTimestamp does, compares the
  // times.
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(s >> (56 - 8 * i));
  // Nanoseconds rounded down to a multiple of 2^24 so that the timestamp
  // tells nothing finer than about 16 ms about the clock.
  std::uint32_t ns = static_cast<std::uint32_t>(nanos.count()) & ~0xffffffu;
  for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<std::uint8_t>(ns >> (24 - 8 * i));
  return out;
}

// The result is greater than `last` even when the rounded clock hasn't moved on or was set back.
// The responder can therefore tell a new initiation from a repeated one.
std::array<std::uint8_t, kTimestampLen> NextTimestamp(const std::array<std::uint8_t, kTimestampLen>& last) {
  auto now = Tai64nNow();
  if (now > last) return now;
  auto next = last;
  // Adds one to the whole array as a big-endian number; the condition does the work and goes on to
  // the next byte only on a carry, so an ending of 00 ff becomes 01 00.
  for (int i = kTimestampLen - 1; i >= 0 && ++next[i] == 0; --i) {
  }
  return next;
}

const NoiseStart& InitialNoise() {
  // These values are the same for each handshake, so they are computed once.
  static const NoiseStart start = [] {
    NoiseStart s;
    s.chaining_key = Hash({B(kConstruction)});
    s.hash = Hash({B(s.chaining_key), B(kIdentifier)});
    return s;
  }();
  return start;
}

Key Mac1Key(const Key& static_public) { return Hash({B(kLabelMac1), B(static_public)}); }
Key CookieKey(const Key& static_public) { return Hash({B(kLabelCookie), B(static_public)}); }

// Layout: type at 0, sender index at 4, ephemeral key at 8, sealed static key at 40, sealed
// timestamp at 88. The two MACs from 116 on stay zero for the caller to fill in. After false,
// neither `msg` nor `st` is usable.
bool CreateInitiation(const StaticIdentity& local, const Key& remote_static, const Timestamp& ts, std::uint32_t sender,
                      std::span<std::uint8_t, kInitiationSize> msg, HandshakeState& st) {
  std::fill(msg.begin(), msg.end(), 0);
  st = HandshakeState{};
  st.local_index = sender;
  st.chaining_key = InitialNoise().chaining_key;
  st.hash = InitialNoise().hash;
  // Ties the handshake to this responder: with another static key the hashes differ and nothing
  // opens.
  MixHash(st.hash, B(remote_static));
  st.ephemeral_private = GeneratePrivateKey();
  Key ephemeral_public = PublicKey(st.ephemeral_private);
  msg[0] = kTypeInitiation;
  Store32(msg.data() + 4, sender);
  std::memcpy(msg.data() + 8, ephemeral_public.data(), kKeyLen);
  st.chaining_key = Kdf(st.chaining_key, B(ephemeral_public), 1)[0];
  MixHash(st.hash, B(ephemeral_public));
  auto es = Dh(st.ephemeral_private, remote_static);
  if (!es) return false;
  auto k = Kdf(st.chaining_key, B(*es), 2);
  st.chaining_key = k[0];
  // Counter 0 is no nonce reuse, as each derived key seals just one field. The hash before this
  // field serves as additional data, and the ciphertext is mixed in afterwards.
  Seal(k[1], 0, B(local.public_key), B(st.hash), msg.data() + 40);
  MixHash(st.hash, Bytes(msg.data() + 40, kKeyLen + kTagLen));
  // Static with static: only the holder of the local private key or of the responder's can compute
  // it, which authenticates the timestamp.
  auto ss = Dh(local.private_key, remote_static);
  if (!ss) return false;
  k = Kdf(st.chaining_key, B(*ss), 2);
  st.chaining_key = k[0];
  Seal(k[1], 0, Bytes(ts.data(), ts.size()), B(st.hash), msg.data() + 88);
  MixHash(st.hash, Bytes(msg.data() + 88, kTimestampLen + kTagLen));
  return true;
}

// Repeats the steps of CreateInitiation from the other side and fails at the first field that
// doesn't open. Whether the initiator is a known peer and the timestamp is newer than the last is
// left to the caller, as are the MACs.
std::optional<ConsumedInitiation> ConsumeInitiation(const StaticIdentity& local,
                                                    std::span<const std::uint8_t, kInitiationSize> msg) {
  ConsumedInitiation out;
  HandshakeState& st = out.state;
  st.remote_index = Load32(msg.data() + 4);
  st.chaining_key = InitialNoise().chaining_key;
  st.hash = InitialNoise().hash;
  MixHash(st.hash, B(local.public_key));
  std::memcpy(st.remote_ephemeral.data(), msg.data() + 8, kKeyLen);
  st.chaining_key = Kdf(st.chaining_key, B(st.remote_ephemeral), 1)[0];
  MixHash(st.hash, B(st.remote_ephemeral));
  // The same secret the sender got from its ephemeral private key and our public key.
  auto es = Dh(local.private_key, st.remote_ephemeral);
  if (!es) return std::nullopt;
  auto k = Kdf(st.chaining_key, B(*es), 2);
  st.chaining_key = k[0];
  if (!Open(k[1], 0, Bytes(msg.data() + 40, kKeyLen + kTagLen), B(st.hash), out.initiator_static.data()))
    return std::nullopt;
  MixHash(st.hash, Bytes(msg.data() + 40, kKeyLen + kTagLen));
  // Possible only now, since the initiator's static key was itself sealed.
  auto ss = Dh(local.private_key, out.initiator_static);
  if (!ss) return std::nullopt;
  k = Kdf(st.chaining_key, B(*ss), 2);
  st.chaining_key = k[0];
  if (!Open(k[1], 0, Bytes(msg.data() + 88, kTimestampLen + kTagLen), B(st.hash), out.timestamp.data()))
    return std::nullopt;
  MixHash(st.hash, Bytes(msg.data() + 88, kTimestampLen + kTagLen));
  return out;
}

namespace {

// The pre-shared-key step both sides run over the response: mixes the key
// into the chain and gives the key that seals the empty payload.
Key MixPsk(HandshakeState& st, const Key& psk) {
  // The outputs are, in order, the next chaining key, a value for the hash and the sealing key.
  auto k = Kdf(st.chaining_key, B(psk), 3);
  st.chaining_key = k[0];
  MixHash(st.hash, B(k[1]));
  return k[2];
}

}  // namespace

// Needs the state from ConsumeInitiation, whose remote index and ephemeral key it uses. Layout:
// type at 0, sender index at 4, receiver index at 8, ephemeral key at 12, tag of the empty payload
// at 44, then the MACs, left zero for the caller.
std::optional<SessionKeys> CreateResponse(HandshakeState& st, const Key& initiator_static, const Key& psk,
                                          std::uint32_t sender, std::span<std::uint8_t, kResponseSize> msg) {
  std::fill(msg.begin(), msg.end(), 0);
  st.local_index = sender;
  st.ephemeral_private = GeneratePrivateKey();
  Key ephemeral_public = PublicKey(st.ephemeral_private);
  msg[0] = kTypeResponse;
  Store32(msg.data() + 4, sender);
  Store32(msg.data() + 8, st.remote_index);
  std::memcpy(msg.data() + 12, ephemeral_public.data(), kKeyLen);
  st.chaining_key = Kdf(st.chaining_key, B(ephemeral_public), 1)[0];
  MixHash(st.hash, B(ephemeral_public));
  auto ee = Dh(st.ephemeral_private, st.remote_ephemeral);
  // Only the real initiator can arrive at this secret too, because it takes its static private
  // key.
  auto se = Dh(st.ephemeral_private, initiator_static);
  if (!ee || !se) return std::nullopt;
  st.chaining_key = Kdf(st.chaining_key, B(*ee), 1)[0];
  st.chaining_key = Kdf(st.chaining_key, B(*se), 1)[0];
  Key key = MixPsk(st, psk);
  Seal(key, 0, {}, B(st.hash), msg.data() + 44);
  MixHash(st.hash, Bytes(msg.data() + 44, kTagLen));
  auto t = Kdf(st.chaining_key, {}, 2);
  // t[0] protects what the initiator sends, so the responder receives with it; ConsumeResponse
  // assigns the two the other way round.
  return SessionKeys{.send = t[1], .recv = t[0]};
}

// `st` has to be the state CreateInitiation filled in. The receiver index in the message isn't
// compared here, so the caller must have picked the state by it.
std::optional<SessionKeys> ConsumeResponse(const StaticIdentity& local, const Key& psk, HandshakeState& st,
                                           std::span<const std::uint8_t, kResponseSize> msg) {
  HandshakeState s = st;  // the state is kept unchanged when the response is bad
  s.remote_index = Load32(msg.data() + 4);
  std::memcpy(s.remote_ephemeral.data(), msg.data() + 12, kKeyLen);
  s.chaining_key = Kdf(s.chaining_key, B(s.remote_ephemeral), 1)[0];
  MixHash(s.hash, B(s.remote_ephemeral));
  auto ee = Dh(s.ephemeral_private, s.remote_ephemeral);
  auto se = Dh(local.private_key, s.remote_ephemeral);
  if (!ee || !se) return std::nullopt;
  s.chaining_key = Kdf(s.chaining_key, B(*ee), 1)[0];
  s.chaining_key = Kdf(s.chaining_key, B(*se), 1)[0];
  Key key = MixPsk(s, psk);
  // The payload is empty and nothing is written; this just gives Open a valid pointer.
  std::uint8_t none[1];
  if (!Open(key, 0, Bytes(msg.data() + 44, kTagLen), B(s.hash), none)) return std::nullopt;
  MixHash(s.hash, Bytes(msg.data() + 44, kTagLen));
  // Reached only once the tag has been verified, so after a forged response the genuine one can
  // still be consumed.
  st = s;
  auto t = Kdf(st.chaining_key, {}, 2);
  return SessionKeys{.send = t[0], .recv = t[1]};
}

std::string KeyToHex(const Key& k) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(64);
  for (std::uint8_t b : k) {
    s.push_back(kDigits[b >> 4]);
    s.push_back(kDigits[b & 15]);
  }
  return s;
}

// Takes exactly 64 digits in either case, with no prefix or spaces, and gives nothing for other
// input.
std::optional<Key> KeyFromHex(std::string_view hex) {
  if (hex.size() != 64) return std::nullopt;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Key k{};
  for (size_t i = 0; i < 32; ++i) {
    int hi = digit(hex[2 * i]), lo = digit(hex[2 * i + 1]);
    // Checked before the digits are combined, as -1 would otherwise end up in the key byte.
    if (hi < 0 || lo < 0) return std::nullopt;
    // "5a" gives 5 << 4 | 10 = 90.
    k[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return k;
}

}  // namespace harlix::transport::wireguard
