#include "Harlix/transport/hysteria/obfs.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "Harlix/log/log.h"

namespace harlix::transport::hysteria {
namespace {

// Hashes the key followed by the salt. Both sides must use this order, or their streams differ.
std::array<std::byte, 32> KeyStream(std::span<const std::byte> key, std::span<const std::byte> salt) {
  // The digest input is built in storage of its own; the key is never written.
  std::vector<std::byte> input(key.begin(), key.end());
  input.insert(input.end(), salt.begin(), salt.end());
  std::array<std::byte, 32> digest{};
  unsigned int len = 0;
  EVP_Digest(input.data(), input.size(), reinterpret_cast<unsigned char*>(digest.data()), &len, EVP_sha256(), nullptr);
  return digest;
}

void Xor(std::span<const std::byte> in, std::span<std::byte> out, const std::array<std::byte, 32>& ks) {
  // The 32-byte stream repeats, so byte 32 uses the same mask byte as byte 0. Applying the same
  // stream again restores the input.
  for (size_t i = 0; i < in.size(); ++i) out[i] = in[i] ^ ks[i % ks.size()];
}

}  // namespace

void RandomBytes(std::span<std::byte> out) {
  RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(out.size()));
}

size_t DummyObfuscator::Obfuscate(std::span<const std::byte> in, std::span<std::byte> out) {
  const size_t n = std::min(in.size(), out.size());
  if (n > 0) std::memcpy(out.data(), in.data(), n);  // an empty span may hold no pointer
  return n;
}

size_t DummyObfuscator::Deobfuscate(std::span<const std::byte> in, std::span<std::byte> out) {
  if (out.size() < in.size()) return 0;
  if (!in.empty()) std::memcpy(out.data(), in.data(), in.size());  // an empty span may hold no pointer
  return in.size();
}

// Writes the salt in clear and then the masked payload, so the receiver can rebuild the stream: 4
// bytes in give 20 out. Returns 0 without writing when the output is too small.
size_t XPlusObfuscator::ObfuscateWithSalt(std::span<const std::byte, kSaltLen> salt, std::span<const std::byte> in,
                                          std::span<std::byte> out) const {
  if (out.size() < in.size() + kSaltLen) return 0;
  std::memcpy(out.data(), salt.data(), kSaltLen);
  Xor(in, out.subspan(kSaltLen), KeyStream(key_, salt));
  return in.size() + kSaltLen;
}

size_t XPlusObfuscator::Obfuscate(std::span<const std::byte> in, std::span<std::byte> out) {
  std::array<std::byte, kSaltLen> salt{};
  RandomBytes(salt);
  return ObfuscateWithSalt(salt, in, out);
}

size_t XPlusObfuscator::Deobfuscate(std::span<const std::byte> in, std::span<std::byte> out) {
  // At least one byte must follow the salt: 16 bytes of input give 0, 17 give 1. The first test
  // also keeps the subtraction from wrapping.
  if (in.size() <= kSaltLen || out.size() < in.size() - kSaltLen) return 0;
  Xor(in.subspan(kSaltLen), out, KeyStream(key_, in.first(kSaltLen)));
  return in.size() - kSaltLen;
}

ObfsUDPConn::ObfsUDPConn(net::NetPacketConnPtr orig, ObfuscatorPtr obfs)
    : orig_(std::move(orig)), obfs_(std::move(obfs)), read_buf_(kObfsBufferSize), write_buf_(kObfsBufferSize) {}

Task<Result<std::pair<size_t, net::SocketAddr>>> ObfsUDPConn::ReadFrom(std::span<std::byte> buf) {
  // The lock is held across the await because read_buf_ is shared by all readers.
  auto guard = co_await read_mu_.Lock();
  for (;;) {
    auto r = co_await orig_->ReadFrom(read_buf_);
    if (!r.has_value()) co_return Fail(r.error());
    const size_t skip = HeaderSize();
    // A packet no longer than the header is handed on as an empty packet.
    if (r->first <= skip) co_return std::pair<size_t, net::SocketAddr>(0, r->second);
    const size_t n = obfs_->Deobfuscate(std::span(read_buf_).subspan(skip, r->first - skip), buf);
    // A result of 0 means the packet could not be unmasked or did not fit in buf; it is dropped
    // and the next one is read.
    if (n > 0) co_return std::pair<size_t, net::SocketAddr>(n, r->second);
  }
}

Task<Result<size_t>> ObfsUDPConn::WriteTo(std::span<const std::byte> buf, const net::SocketAddr& addr) {
  // Covers write_buf_ and the header's running number until the send is done, so concurrent writes
  // cannot mix their packets.
  auto guard = co_await write_mu_.Lock();
  const size_t head = HeaderSize();
  // XPlus adds 16 bytes; nothing may be written past the buffer.
  if (buf.size() + head + XPlusObfuscator::kSaltLen > write_buf_.size()) {
    co_return Fail(Error::New("packet too large"));
  }
  WriteHeader(std::span(write_buf_).first(head));
  const size_t n = obfs_->Obfuscate(buf, std::span(write_buf_).subspan(head));
  auto w = co_await orig_->WriteTo(std::span(write_buf_).first(head + n), addr);
  if (!w.has_value()) co_return Fail(w.error());
  // Reports the payload size alone, so the caller does not see the added header and salt.
  co_return buf.size();
}

ObfsWeChatUDPConn::ObfsWeChatUDPConn(net::NetPacketConnPtr orig, ObfuscatorPtr obfs)
    : ObfsUDPConn(std::move(orig), std::move(obfs)) {
  std::array<std::byte, 2> r{};
  RandomBytes(r);
  sn_ = (static_cast<std::uint32_t>(r[0]) << 8) | static_cast<std::uint32_t>(r[1]);
  log::Infoln("new wechat");
}

void ObfsWeChatUDPConn::WriteHeader(std::span<std::byte> out) {
  static constexpr std::uint8_t kTail[] = {0x00, 0x10, 0x11, 0x18, 0x30, 0x22, 0x30};
  out[0] = std::byte{0xA1};
  out[1] = std::byte{0x08};
  // Stores the number with its high byte first: 0x1234 becomes 00 00 12 34. The header takes 2 + 4
  // + 7 = 13 bytes, which out must hold.
  for (int i = 0; i < 4; ++i) out[2 + i] = static_cast<std::byte>(sn_ >> (24 - 8 * i));
  for (size_t i = 0; i < sizeof(kTail); ++i) out[6 + i] = static_cast<std::byte>(kTail[i]);
  ++sn_;
}

}  // namespace harlix::transport::hysteria
