/*
 * Wraps OpenSSL, zlib and Crypto++ behind small functions on byte vectors and spans, and adds a
 * seedable xorshift generator. Two random sources stay apart: RandBytes draws from OpenSSL, while
 * Uniform and UniformReal share a per-thread Mersenne Twister. RC4 and XorShift128Plus carry state
 * from call to call, so they need their key or seed first and then calls in stream order.
 */
#include "Harlix/transport/shadowsocksr/tools/tools.h"

// Must stand before the include: the CryptoPP::Weak namespace used for ARC4 below exists only with
// it.
#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <crypto++/arc4.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <zlib.h>

#include <cstring>
#include <random>

namespace harlix::transport::shadowsocksr::tools {
namespace {

Bytes Hmac(const EVP_MD* md, View key, View data) {
  // Room for the largest digest, then cut to the length reported: 16 bytes for MD5, 20 for SHA-1.
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned n = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &n);
  out.resize(n);
  return out;
}

Bytes Digest(const EVP_MD* md, View data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr);
  out.resize(n);
  return out;
}

std::mt19937_64& Generator() {
  // One engine per thread needs no lock; it is seeded once, at the thread's first draw.
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return gen;
}

}  // namespace

Bytes HmacMD5(View key, View data) { return Hmac(EVP_md5(), key, data); }
Bytes HmacSHA1(View key, View data) { return Hmac(EVP_sha1(), key, data); }
Bytes MD5Sum(View data) { return Digest(EVP_md5(), data); }
Bytes SHA1Sum(View data) { return Digest(EVP_sha1(), data); }

std::uint32_t Crc32(View data) {
  return static_cast<std::uint32_t>(::crc32(0, data.data(), static_cast<uInt>(data.size())));
}
std::uint32_t Adler32(View data) {
  // Adler-32 starts from 1, unlike the CRC above, so empty input gives 1.
  return static_cast<std::uint32_t>(::adler32(1, data.data(), static_cast<uInt>(data.size())));
}

std::string Base64(View data) {
  // The extra byte holds the NUL that EVP_EncodeBlock writes but does not count. Five input bytes
  // reserve 9 characters and keep 8.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

void RandBytes(std::span<std::uint8_t> out) {
  if (!out.empty() && RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    // The system source failing leaves no safe fallback for keys and tags.
    std::abort();
  }
}
Bytes RandBytes(size_t n) {
  Bytes b(n);
  RandBytes(b);
  return b;
}

std::int64_t Uniform(std::int64_t lo, std::int64_t hi) {
  // Both bounds are included, and lo must not exceed hi.
  return std::uniform_int_distribution<std::int64_t>(lo, hi)(Generator());
}

// Dropping 11 of 64 bits leaves 53, which a double holds exactly, so the largest result is 1 -
// 2^-53 and never 1.
double UniformReal() { return static_cast<double>(Generator()() >> 11) * 0x1.0p-53; }

void PutLE16(Bytes& out, std::uint16_t v) {
  out.push_back(std::uint8_t(v));
  out.push_back(std::uint8_t(v >> 8));
}
void PutLE32(Bytes& out, std::uint32_t v) {
  // The low half goes first: 0x12345678 is written as 78 56 34 12.
  PutLE16(out, std::uint16_t(v));
  PutLE16(out, std::uint16_t(v >> 16));
}
void PutBE16(Bytes& out, std::uint16_t v) {
  out.push_back(std::uint8_t(v >> 8));
  out.push_back(std::uint8_t(v));
}
void PutBE32(Bytes& out, std::uint32_t v) {
  PutBE16(out, std::uint16_t(v >> 16));
  PutBE16(out, std::uint16_t(v));
}

// Defined here to keep Crypto++ out of the header. The destructor and moves are defaulted below it
// because unique_ptr needs the complete type.
struct RC4::State {
  CryptoPP::Weak::ARC4 rc4;
};
RC4::RC4() : s_(std::make_unique<State>()) {}
RC4::~RC4() = default;
RC4::RC4(RC4&&) noexcept = default;
RC4& RC4::operator=(RC4&&) noexcept = default;
void RC4::SetKey(View key) { s_->rc4.SetKey(key.data(), key.size()); }
// The keystream runs on between calls, so data must pass through in the order it was or will be
// sent.
void RC4::XOR(std::uint8_t* dst, View src) {
  if (!src.empty()) s_->rc4.ProcessData(dst, src.data(), src.size());
}

std::uint64_t XorShift128Plus::Next() {
  // The old second word becomes the first, and the result adds it to the new second word, wrapping
  // at 64 bits.
  std::uint64_t x = s_[0];
  const std::uint64_t y = s_[1];
  s_[0] = y;
  x ^= x << 23;
  x ^= y ^ (x >> 17) ^ (y >> 26);
  s_[1] = x;
  return x + y;
}

void XorShift128Plus::InitFromBin(View bin) {
  std::uint8_t full[16] = {};
  // Longer seeds are cut at 16 bytes and shorter ones keep zeros at the end.
  std::memcpy(full, bin.data(), std::min<size_t>(bin.size(), 16));
  s_[0] = LE64(full);
  s_[1] = LE64(full + 8);
}

void XorShift128Plus::InitFromBinAndLength(View bin, int length) {
  std::uint8_t full[16] = {};
  std::memcpy(full, bin.data(), std::min<size_t>(bin.size(), 16));
  // Only the low 16 bits of the length count: 1300 puts 0x14 and 0x05 here.
  full[0] = std::uint8_t(length);
  full[1] = std::uint8_t(length >> 8);
  InitFromBin(full);
  for (int i = 0; i < 4; ++i) Next();
}

}  // namespace harlix::transport::shadowsocksr::tools
