// The primitives the ShadowsocksR plug-ins share: digests and HMACs, CRC-32
// and Adler-32, RC4, the xorshift128+ generator, Base64, little- and
// big-endian integers and the two random sources (cryptographic bytes,
// ordinary uniform integers).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace harlix::transport::shadowsocksr::tools {

using Bytes = std::vector<std::uint8_t>;
using View = std::span<const std::uint8_t>;

inline View AsView(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }
inline View AsView(std::span<const std::byte> s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

Bytes HmacMD5(View key, View data);
Bytes HmacSHA1(View key, View data);
Bytes MD5Sum(View data);
Bytes SHA1Sum(View data);
std::uint32_t Crc32(View data);
std::uint32_t Adler32(View data);
// Standard alphabet with padding.
std::string Base64(View data);

// Fills `out` from the system's cryptographic random source.
void RandBytes(std::span<std::uint8_t> out);
Bytes RandBytes(size_t n);
// An integer in [lo, hi], each equally likely, from the ordinary generator.
std::int64_t Uniform(std::int64_t lo, std::int64_t hi);
// A uniform real in [0, 1) with 53 random bits.
double UniformReal();

void PutLE16(Bytes& out, std::uint16_t v);
void PutLE32(Bytes& out, std::uint32_t v);
void PutBE16(Bytes& out, std::uint16_t v);
void PutBE32(Bytes& out, std::uint32_t v);
inline std::uint16_t LE16(const std::uint8_t* p) { return std::uint16_t(p[0] | p[1] << 8); }
inline std::uint32_t LE32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
inline std::uint64_t LE64(const std::uint8_t* p) { return LE32(p) | std::uint64_t(LE32(p + 4)) << 32; }
inline std::uint16_t BE16(const std::uint8_t* p) { return std::uint16_t(p[0] << 8 | p[1]); }
inline void Append(Bytes& out, View v) { out.insert(out.end(), v.begin(), v.end()); }

// An RC4 keystream; both directions of a connection use one each.
class RC4 {
 public:
  RC4();
  ~RC4();
  RC4(RC4&&) noexcept;
  RC4& operator=(RC4&&) noexcept;
  void SetKey(View key);
  // dst = src XOR keystream; dst may be src.
  void XOR(std::uint8_t* dst, View src);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// The xorshift128+ generator of the auth_chain plug-ins.
class XorShift128Plus {
 public:
  std::uint64_t Next();
  // s0, s1 from the first 16 bytes (zero-padded).
  void InitFromBin(View bin);
  // As InitFromBin with bytes 0 and 1 replaced by LE16(length), then four
  // results thrown away.
  void InitFromBinAndLength(View bin, int length);

 private:
  std::uint64_t s_[2] = {0, 0};
};

}  // namespace harlix::transport::shadowsocksr::tools
