// The cryptography of a WireGuard device: Curve25519, BLAKE2s (hash, keyed
// MAC, HMAC and the derivation chain), ChaCha20-Poly1305 with the 64-bit
// counter nonce and XChaCha20-Poly1305 for cookies, and the Noise IKpsk2
// handshake's two messages built and consumed on both sides.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace harlix::transport::wireguard {

using Key = std::array<std::uint8_t, 32>;
using Mac16 = std::array<std::uint8_t, 16>;
using Bytes = std::span<const std::uint8_t>;

inline constexpr size_t kKeyLen = 32;
inline constexpr size_t kTagLen = 16;
inline constexpr size_t kTimestampLen = 12;

// Message types and sizes on the wire.
inline constexpr std::uint32_t kTypeInitiation = 1;
inline constexpr std::uint32_t kTypeResponse = 2;
inline constexpr std::uint32_t kTypeCookieReply = 3;
inline constexpr std::uint32_t kTypeTransport = 4;
inline constexpr size_t kInitiationSize = 148;
inline constexpr size_t kResponseSize = 92;
inline constexpr size_t kCookieReplySize = 64;
inline constexpr size_t kTransportHeaderSize = 16;
inline constexpr size_t kTransportMinSize = kTransportHeaderSize + kTagLen;

// BLAKE2s-256 of the parts, one after the other.
Key Hash(std::initializer_list<Bytes> parts);
// Keyed BLAKE2s with a 16-byte output.
Mac16 Mac(Bytes key, Bytes data);
// HMAC over BLAKE2s-256.
Key Hmac(const Key& key, std::initializer_list<Bytes> parts);
// The derivation chain: n (1 to 3) outputs from the chaining key and input.
std::array<Key, 3> Kdf(const Key& chaining_key, Bytes input, int n);

Key GeneratePrivateKey();
Key PublicKey(const Key& private_key);
// The shared secret; none when it would be all zeros (a low-order point).
std::optional<Key> Dh(const Key& private_key, const Key& public_key);

// ChaCha20-Poly1305 with the nonce 4 zero bytes then `counter` little-endian.
// Seal writes plaintext.size() + 16 bytes to `out`; Open writes
// ciphertext.size() - 16 and says whether the tag matched.
void Seal(const Key& key, std::uint64_t counter, Bytes plaintext, Bytes aad, std::uint8_t* out);
bool Open(const Key& key, std::uint64_t counter, Bytes ciphertext, Bytes aad, std::uint8_t* out);
// XChaCha20-Poly1305 with a 24-byte nonce (cookie replies).
void XSeal(const Key& key, Bytes nonce24, Bytes plaintext, Bytes aad, std::uint8_t* out);
bool XOpen(const Key& key, Bytes nonce24, Bytes ciphertext, Bytes aad, std::uint8_t* out);

// TAI64N of the wall clock now.
std::array<std::uint8_t, kTimestampLen> Tai64nNow();
// A timestamp later than `last`: now, or `last` plus one when the clock has
// not moved past it (two initiations within its granularity).
std::array<std::uint8_t, kTimestampLen> NextTimestamp(const std::array<std::uint8_t, kTimestampLen>& last);

void RandomBytes(std::span<std::uint8_t> out);

// The hash and chaining key every handshake starts from, and the mac1/cookie
// keys of a static public key.
struct NoiseStart {
  Key chaining_key;
  Key hash;
};
const NoiseStart& InitialNoise();
Key Mac1Key(const Key& static_public);
Key CookieKey(const Key& static_public);

// The state one side keeps between its two handshake messages.
struct HandshakeState {
  Key chaining_key{};
  Key hash{};
  Key ephemeral_private{};
  Key remote_ephemeral{};
  std::uint32_t local_index = 0;
  std::uint32_t remote_index = 0;
};

// Transport keys of a finished handshake.
struct SessionKeys {
  Key send{};
  Key recv{};
};

// The identity of this device and of one peer.
struct StaticIdentity {
  Key private_key{};
  Key public_key{};
};

using Timestamp = std::array<std::uint8_t, kTimestampLen>;

// Builds an initiation (148 bytes, without mac1/mac2, which the caller adds)
// into `msg`, carrying `timestamp`; fills `state`. False when a
// Diffie-Hellman result is zero.
bool CreateInitiation(const StaticIdentity& local, const Key& remote_static, const Timestamp& timestamp,
                      std::uint32_t sender, std::span<std::uint8_t, kInitiationSize> msg, HandshakeState& state);

// What the responder learns from an initiation.
struct ConsumedInitiation {
  Key initiator_static{};
  std::array<std::uint8_t, kTimestampLen> timestamp{};
  HandshakeState state;
};
// Reads an initiation addressed to `local` (mac1 already checked); none when
// it does not decrypt. The pre-shared key is mixed in later, in CreateResponse.
std::optional<ConsumedInitiation> ConsumeInitiation(const StaticIdentity& local,
                                                    std::span<const std::uint8_t, kInitiationSize> msg);

// Builds the response (without macs) from the responder's state and returns
// its transport keys.
std::optional<SessionKeys> CreateResponse(HandshakeState& state, const Key& initiator_static, const Key& psk,
                                          std::uint32_t sender, std::span<std::uint8_t, kResponseSize> msg);

// Reads a response to the initiation in `state`; the transport keys when it
// decrypts.
std::optional<SessionKeys> ConsumeResponse(const StaticIdentity& local, const Key& psk, HandshakeState& state,
                                           std::span<const std::uint8_t, kResponseSize> msg);

// Little-endian field access of the messages.
std::uint32_t Load32(const std::uint8_t* p);
std::uint64_t Load64(const std::uint8_t* p);
void Store32(std::uint8_t* p, std::uint32_t v);
void Store64(std::uint8_t* p, std::uint64_t v);

// Lower-case hexadecimal of a key and back (64 digits exactly).
std::string KeyToHex(const Key& k);
std::optional<Key> KeyFromHex(std::string_view hex);

}  // namespace harlix::transport::wireguard
