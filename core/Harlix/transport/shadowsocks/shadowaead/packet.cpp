/*
 * Seals and opens datagrams that each stand alone as salt, ciphertext and tag. Pack draws a random
 * salt, asks the cipher for the AEAD that belongs to it and seals once; Unpack reads the salt back
 * and reverses this. PacketConn runs both around a wrapped connection: writes are built in a
 * pooled block, while reads are opened inside the buffer they arrived in. No state passes from one
 * datagram to the next, so loss and reordering do no harm.
 */
#include "Harlix/transport/shadowsocks/shadowaead/packet.h"

#include <cstring>

#include "Harlix/common/ossl/random.h"
#include "Harlix/common/pool/alloc.h"

namespace harlix::transport::shadowsocks::shadowaead {
namespace {
// One fixed nonce is enough because each datagram's salt selects its own AEAD, which seals a
// single message.
constexpr std::uint8_t kZeroNonce[32] = {};
}

const Error& ErrShortBuffer() {
  static const Error e = Error::New("short buffer", ErrorKind::kInvalid);
  return e;
}
const Error& ErrShortPacket() {
  static const Error e = Error::New("short packet", ErrorKind::kInvalid);
  return e;
}

Result<std::span<std::byte>> Pack(std::span<std::byte> dst, std::span<const std::byte> plain, const Cipher& cipher) {
  const size_t salt_size = cipher.SaltSize();
  // Checked before any byte moves. With a 32-byte salt and a 16-byte tag, 100 bytes of plaintext
  // need 148.
  if (dst.size() < salt_size + plain.size() + kTagSize) return Fail(ErrShortBuffer());
  // The plaintext may sit where the salt goes; move it clear first.
  if (plain.data() != dst.data() + salt_size && !plain.empty()) {
    std::memmove(dst.data() + salt_size, plain.data(), plain.size());
  }
  // The salt is written after the move above, as it would otherwise overwrite plaintext lying at
  // the front of `dst`.
  auto* salt = reinterpret_cast<std::uint8_t*>(dst.data());
  if (!common::ossl::RandomBytes(std::span(salt, salt_size))) return Fail(Error::New("random source failed"));
  auto aead = cipher.Encrypter(std::span(salt, salt_size));
  if (!aead.has_value()) return Fail(aead.error());
  std::byte* body = dst.data() + salt_size;
  (*aead)->Seal(kZeroNonce, std::span<const std::byte>(body, plain.size()), body);
  return dst.first(salt_size + plain.size() + kTagSize);
}

Result<std::span<std::byte>> Unpack(std::span<std::byte> dst, std::span<const std::byte> pkt, const Cipher& cipher) {
  const size_t salt_size = cipher.SaltSize();
  if (pkt.size() < salt_size) return Fail(ErrShortPacket());
  auto aead = cipher.Decrypter(std::span(reinterpret_cast<const std::uint8_t*>(pkt.data()), salt_size));
  if (!aead.has_value()) return Fail(aead.error());
  if (pkt.size() < salt_size + kTagSize) return Fail(ErrShortPacket());
  // The earlier check keeps this from wrapping below zero. A 148-byte packet with a 32-byte salt
  // and 16-byte tag gives 100.
  const size_t len = pkt.size() - salt_size - kTagSize;
  if (dst.size() < len) return Fail(ErrShortBuffer());
  if (!(*aead)->Open(kZeroNonce, pkt.subspan(salt_size), dst.data())) return Fail(ErrAuthentication());
  return dst.first(len);
}

Task<Result<std::pair<size_t, net::SocketAddr>>> PacketConn::ReadFrom(std::span<std::byte> buf) {
  auto r = co_await pc_->ReadFrom(buf);
  if (!r.has_value()) co_return r;
  const size_t salt_size = cipher_->SaltSize();
  const std::span<std::byte> pkt = buf.first(r->first);
  // Opens in place, right behind the salt. A packet no longer than the salt gets an empty target,
  // which Unpack leaves untouched as it returns "short packet".
  auto plain = Unpack(pkt.size() > salt_size ? pkt.subspan(salt_size) : std::span<std::byte>(), pkt, *cipher_);
  if (!plain.has_value()) co_return Fail(plain.error());
  // The plaintext starts one salt length into `buf` and the caller expects it at the front; the
  // ranges can overlap, hence memmove. `buf` must have room for salt and tag too, since the whole
  // datagram is received into it.
  std::memmove(buf.data(), plain->data(), plain->size());
  co_return std::pair{plain->size(), std::move(r->second)};
}

Task<Result<size_t>> PacketConn::WriteTo(std::span<const std::byte> buf, const net::SocketAddr& addr) {
  common::pool::Bytes block = common::pool::Get(common::pool::kMaxBlock);
  // A payload that does not fit the block together with salt and tag fails here with "short
  // buffer", and nothing is sent.
  auto pkt = Pack(block.block(), buf, *cipher_);
  if (!pkt.has_value()) {
    common::pool::Put(std::move(block));
    co_return Fail(pkt.error());
  }
  auto w = co_await pc_->WriteTo(*pkt, addr);
  // The block goes back only after the write has finished, because `*pkt` points into it.
  common::pool::Put(std::move(block));
  if (!w.has_value()) co_return Fail(w.error());
  // Reports the plaintext size, not the larger size that went out.
  co_return buf.size();
}

Task<net::packet::WaitReadResult> PacketConn::WaitReadFrom() {
  auto r = co_await pc_->WaitReadFrom();
  // A datagram that came together with an error is still delivered.
  if (r.data.empty()) co_return r;
  const size_t salt_size = cipher_->SaltSize();
  auto plain = Unpack(r.data.size() > salt_size ? r.data.subspan(salt_size) : std::span<std::byte>(), r.data, *cipher_);
  if (!plain.has_value()) {
    // The buffer is released here and the result carries a null `put`, so the caller cannot
    // release it a second time. An error that came with the datagram wins over the one from
    // Unpack.
    if (r.put) r.put();
    co_return net::packet::WaitReadResult{{}, nullptr, std::move(r.addr), r.err ? r.err : plain.error()};
  }
  // Narrows the view to the plaintext inside the same buffer, so the original `put` still releases
  // it.
  r.data = *plain;
  co_return r;
}

}  // namespace harlix::transport::shadowsocks::shadowaead
