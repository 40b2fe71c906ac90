/*
 * Builds the byte blocks and draws the lengths that protocol plug-ins put into their packets. Ids
 * come out of AuthData under a mutex, PutAuthData lays them behind the current time, and
 * PutEncryptedData enciphers that layout plus two 16-bit values under a key made from the user
 * key. ParseUser yields such a user key together with a user id. The writers append to the
 * caller's buffer, so the order of calls is the order on the wire.
 */
#include "Harlix/transport/shadowsocksr/protocol/shared.h"

#include <openssl/evp.h>

#include <charconv>
#include <chrono>
#include <cmath>

#include "Harlix/log/log.h"
#include "Harlix/ntp/clock.h"
#include "Harlix/transport/shadowsocks/core/cipher.h"

namespace harlix::transport::shadowsocksr::protocol {

namespace tl = shadowsocksr::tools;

AuthIds AuthData::Next() {
  std::lock_guard lock(mu_);
  // An id of 0 marks a fresh object. 0xFF000000 still passes and goes out as 0xFF000001; the call
  // after that draws a new client id and start.
  if (ids_.connection_id == 0 || ids_.connection_id > 0xFF000000u) {
    tl::RandBytes(ids_.client_id);
    std::uint8_t r[4];
    tl::RandBytes(r);
    // The start keeps 24 random bits, so the first id announced lies between 1 and 0x1000000, far
    // from the limit.
    ids_.connection_id = tl::LE32(r) & 0xFFFFFFu;
  }
  ++ids_.connection_id;
  return ids_;
}

void AuthData::Set(const AuthIds& ids) {
  std::lock_guard lock(mu_);
  ids_ = ids;
}

int HeadSize(View data, int fallback) {
  if (data.size() < 2) return fallback;
  // Only the low three bits select the address type. The sizes are type byte, address and two-byte
  // port: 1+4+2 for IPv4, 1+16+2 for IPv6.
  switch (data[0] & 7) {
    case 1:
      return 7;
    case 3:
      // Type, length byte, name and port: an 11-byte host name gives 15.
      return 4 + data[1];
    case 4:
      return 19;
    default:
      return fallback;
  }
}

size_t FirstPacketLength(View data) {
  // Adds 0 to 31 random bytes to the head and caps at the data: 100 bytes starting with an IPv4
  // address give 7 to 38.
  return std::min<size_t>(data.size(), static_cast<size_t>(HeadSize(data) + tl::Uniform(0, 31)));
}

namespace {
std::uint32_t UnixNow() {
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(ntp::Now().time_since_epoch()).count());
}
}  // namespace

void PutAuthData(Bytes& out, const AuthIds& ids) {
  tl::PutLE32(out, UnixNow());
  out.insert(out.end(), ids.client_id, ids.client_id + 4);
  tl::PutLE32(out, ids.connection_id);
}

Error PutEncryptedData(Bytes& out, View user_key, std::string_view salt, const AuthIds& ids, std::uint16_t a,
                       std::uint16_t b) {
  // PutAuthData's 12 bytes and the two 16-bit values make exactly one AES block. That is why
  // padding can be off; with it on, a second block would come out.
  Bytes block;
  PutAuthData(block, ids);
  tl::PutLE16(block, a);
  tl::PutLE16(block, b);
  const std::vector<std::uint8_t> key = shadowsocks::core::Kdf(tl::Base64(user_key) + std::string(salt), 16);
  std::uint8_t iv[16] = {};
  std::uint8_t enc[32];
  int n = 0, m = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const bool ok = ctx && EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key.data(), iv) == 1 &&
                  EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
                  EVP_EncryptUpdate(ctx, enc, &n, block.data(), static_cast<int>(block.size())) == 1 &&
                  EVP_EncryptFinal_ex(ctx, enc + n, &m) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) {
    log::Warnln("New cipher error: %s", std::string("AES-128-CBC"));
    return Error::New("aes-128-cbc cipher failed");
  }
  // Appending comes last, so a cipher error leaves the caller's buffer as it was.
  out.insert(out.end(), enc, enc + 16);
  return Error();
}

void PackRandData(Bytes& out, int r, bool big_endian) {
  // The length field counts the whole block, itself included. For r = 200 that is 0xFF, then 203,
  // then 200 bytes; for r = 127 it is the single byte 128, so the short form cannot be mistaken
  // for the 0xFF marker.
  if (r > 127) {
    out.push_back(0xFF);
    const auto v = static_cast<std::uint16_t>(r + 3);
    if (big_endian) {
      tl::PutBE16(out, v);
    } else {
      tl::PutLE16(out, v);
    }
  } else {
    out.push_back(static_cast<std::uint8_t>(r + 1));
  }
  tl::Append(out, tl::RandBytes(static_cast<size_t>(r)));
}

int TrapezoidRandom(int max, double d) {
  const double s = tl::UniformReal();
  double v = s;
  // Solves d*v*v + (1-d)*v = s for v, the inverse of the distribution function. A d near zero
  // would divide by zero, and there v = s already holds. With d = -0.3, s = 0.5 and max = 1000, v
  // is about 0.427 and the result 426.
  if (std::fabs(d) > 1e-6) {
    const double a = 1 - d;
    v = (std::sqrt(a * a + 4 * d * s) - a) / (2 * d);
  }
  return static_cast<int>(max * v);
}

UserData ParseUser(const Base& base, std::string_view name, Bytes (*hash)(View)) {
  UserData user;
  const size_t colon = base.Param.find(':');
  if (colon != std::string::npos) {
    const std::string_view number = std::string_view(base.Param).substr(0, colon);
    std::string_view key = std::string_view(base.Param).substr(colon + 1);
    // The key ends at a second colon, so "1:abc:def" gives "abc"; without one the rest is taken
    // whole.
    key = key.substr(0, key.find(':'));
    std::uint32_t id = 0;
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), id);
    // The number must be used up to its last character and fit 32 bits, so "12a" and "-1" are both
    // refused.
    if (ec == std::errc() && end == number.data() + number.size() && !number.empty()) {
      user.user_id[0] = std::uint8_t(id);
      user.user_id[1] = std::uint8_t(id >> 8);
      user.user_id[2] = std::uint8_t(id >> 16);
      user.user_id[3] = std::uint8_t(id >> 24);
      user.user_key = hash ? hash(tl::AsView(key)) : Bytes(key.begin(), key.end());
    } else {
      log::Warnln("Wrong protocol-param for %s, only digits are expected before ':'", std::string(name));
    }
  }
  // Reached without a colon, after a malformed number, or when the key came out empty. In the last
  // case the random id replaces the parsed one.
  if (user.user_key.empty()) {
    user.user_key = base.Key;
    tl::RandBytes(user.user_id);
  }
  return user;
}

}  // namespace harlix::transport::shadowsocksr::protocol
