// What the protocol plug-ins share: the per-proxy client and connection
// ids, the first-packet length, the enciphered authentication block, the
// padding block and the padding-length distribution.
#pragma once

#include <mutex>

#include "Harlix/transport/shadowsocksr/protocol/protocol.h"
#include "Harlix/transport/shadowsocksr/tools/tools.h"

namespace harlix::transport::shadowsocksr::protocol {

// The ids a connection announces.
struct AuthIds {
  std::uint8_t client_id[4] = {};
  std::uint32_t connection_id = 0;
};

// Per proxy, shared by its connections: each connection takes the next
// connection id; the client id is drawn anew when the ids run out.
class AuthData {
 public:
  AuthIds Next();
  // For tests: the state `Next` starts from.
  void Set(const AuthIds& ids);

 private:
  std::mutex mu_;
  AuthIds ids_;
};

// The user a protocol-param names.
struct UserData {
  Bytes user_key;
  std::uint8_t user_id[4] = {};
};

// The size of the SOCKS-form address `data` starts with (30 when unknown).
int HeadSize(View data, int fallback = 30);
// How many of the first data's bytes go into the first packet.
size_t FirstPacketLength(View data);
// LE32 time, client id, LE32 connection id.
void PutAuthData(Bytes& out, const AuthIds& ids);
// The 16-byte block (time, ids, LE16 a, LE16 b) under AES-128-CBC keyed
// with Kdf(Base64(user_key) ‖ salt).
Error PutEncryptedData(Bytes& out, View user_key, std::string_view salt, const AuthIds& ids, std::uint16_t a,
                       std::uint16_t b);
// The padding block for `r` bytes: r+1 and r random bytes, or above 127
// 0xFF, a 16-bit r+3 (big- or little-endian) and r random bytes.
void PackRandData(Bytes& out, int r, bool big_endian);
// A value in [0, max) more likely small than large for d < 0.
int TrapezoidRandom(int max, double d);
// Splits "number:key" into a user; the key through `hash` (identity when
// null). Falls back to the cipher key and a random id, with the warning
// naming `name` when the number is malformed.
UserData ParseUser(const Base& base, std::string_view name, Bytes (*hash)(View));

// The constructors behind the registry.
PluginPtr NewAuthSHA1V4(Base base);
PluginPtr NewAuthAES128(Base base, bool sha1);
PluginPtr NewAuthChain(Base base, bool b);

}  // namespace harlix::transport::shadowsocksr::protocol
