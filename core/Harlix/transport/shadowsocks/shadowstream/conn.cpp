/*
 * Carries the stream ciphers over real connections, in a byte-stream form and a datagram form.
 * Conn keeps one keystream per direction for its whole life: the first read consumes the peer's
 * IV, the first send emits its own, and later bytes continue the same keystream. The datagram
 * functions start afresh for each packet, with the IV at its front, so loss and reordering do no
 * harm. PacketConn wraps them around another packet connection and borrows pool memory for
 * sending.
 */
#include "Harlix/transport/shadowsocks/shadowstream/conn.h"

#include <algorithm>
#include <cstring>

#include "Harlix/common/ossl/random.h"
#include "Harlix/common/pool/alloc.h"

namespace harlix::transport::shadowsocks::shadowstream {
namespace {
namespace pool = common::pool;
// Largest single write made by Send. An IV and prefix sharing the first block must fit in it
// together.
constexpr size_t kBlock = 65536;
}  // namespace

const Error& ErrShortBuffer() {
  static const Error e = Error::New("short buffer", ErrorKind::kInvalid);
  return e;
}
const Error& ErrShortPacket() {
  static const Error e = Error::New("short packet", ErrorKind::kInvalid);
  return e;
}

Result<std::span<const std::uint8_t>> Conn::ObtainWriteIV() {
  // A full-length vector marks the IV as made. It is assigned only after the random source
  // succeeds, so a failed call leaves nothing behind and the next one tries again.
  if (write_iv_.size() == cipher_->IVSize()) return std::span<const std::uint8_t>(write_iv_);
  std::vector<std::uint8_t> iv(cipher_->IVSize());
  if (!common::ossl::RandomBytes(iv)) return Fail(Error::New("random source failed"));
  write_iv_ = std::move(iv);
  return std::span<const std::uint8_t>(write_iv_);
}

// Takes the IV off the wire, so the next byte on the connection is ciphertext. It belongs to the
// reading task; the returned span views read_iv_ and lasts as long as the Conn.
Task<Result<std::span<const std::uint8_t>>> Conn::ObtainReadIV() {
  if (read_iv_.size() == cipher_->IVSize()) co_return std::span<const std::uint8_t>(read_iv_);
  std::vector<std::uint8_t> iv(cipher_->IVSize());
  if (Error e = co_await net::ReadFull(*conn_, std::as_writable_bytes(std::span(iv)))) co_return Fail(e);
  read_iv_ = std::move(iv);
  co_return std::span<const std::uint8_t>(read_iv_);
}

Task<Result<size_t>> Conn::Read(std::span<std::byte> buf) {
  if (buf.empty()) co_return 0;
  if (!r_) {
    auto iv = co_await ObtainReadIV();
    if (!iv.has_value()) co_return Fail(iv.error());
    auto s = cipher_->Decrypter(*iv);
    if (!s.has_value()) co_return Fail(s.error());
    r_ = std::move(*s);
  }
  auto n = co_await conn_->Read(buf);
  if (!n.has_value()) co_return n;
  // The keystream must advance by exactly the bytes received: a 10 byte read into a 4096 byte
  // buffer moves it by 10.
  r_->XORKeyStream(buf.data(), buf.first(*n));
  co_return *n;
}

// Sends a pending IV or prefix without waiting for data, and touches nothing when neither is
// pending.
Task<Error> Conn::Flush() {
  if (iv_sent_ && prefix_.empty()) co_return Error();
  auto r = co_await Send({});
  co_return r.has_value() ? Error() : r.error();
}

Task<Result<size_t>> Conn::Write(std::span<const std::byte> buf) {
  if (buf.empty()) co_return 0;
  co_return co_await Send(buf);
}

// Builds the write keystream on first use, then sends IV, prefix and data in that order. With
// 70000 bytes, a 16 byte IV and no prefix, the writes are 16, 65536 and 4464 bytes when the IV has
// its own write, or 65536 and 4480 when it shares the first block.
Task<Result<size_t>> Conn::Send(std::span<const std::byte> buf) {
  if (!w_) {
    auto iv = ObtainWriteIV();
    if (!iv.has_value()) co_return Fail(iv.error());
    auto s = cipher_->Encrypter(*iv);
    if (!s.has_value()) co_return Fail(s.error());
    w_ = std::move(*s);
  }
  if (!iv_sent_ && iv_own_write_) {
    if (Error e = co_await net::WriteAll(*conn_, std::as_bytes(std::span(write_iv_)))) co_return Fail(e);
    iv_sent_ = true;
  }
  pool::Bytes block = pool::Get(kBlock);
  size_t done = 0;
  // Forces one pass through the loop even for an empty buf, which is how Flush gets its bytes out.
  bool flush = !iv_sent_ || !prefix_.empty();
  while (done < buf.size() || flush) {
    size_t pos = 0;
    // The IV goes out unciphered, since the peer needs it to start its keystream.
    if (!iv_sent_) {
      std::memcpy(block.data(), write_iv_.data(), write_iv_.size());
      pos = write_iv_.size();
    }
    // The prefix uses the keystream ahead of the data, so the peer sees one continuous plaintext.
    // Clearing it makes it go out once.
    if (!prefix_.empty()) {
      w_->XORKeyStream(block.data() + pos, prefix_);
      pos += prefix_.size();
      prefix_.clear();
    }
    const size_t take = std::min(buf.size() - done, kBlock - pos);
    w_->XORKeyStream(block.data() + pos, buf.subspan(done, take));
    pos += take;
    done += take;
    flush = false;
    if (Error e = co_await net::WriteAll(*conn_, std::span<const std::byte>(block.data(), pos))) {
      pool::Put(std::move(block));
      co_return Fail(e);
    }
    iv_sent_ = true;
  }
  pool::Put(std::move(block));
  co_return done;
}

Result<std::span<std::byte>> Pack(std::span<std::byte> dst, std::span<const std::byte> plain, const Cipher& cipher) {
  const size_t iv_size = cipher.IVSize();
  if (dst.size() < iv_size + plain.size()) return Fail(ErrShortBuffer());
  // Move the payload before writing the IV: plain may lie inside dst, even at its start, where the
  // IV would overwrite it.
  if (!plain.empty() && plain.data() != dst.data() + iv_size)
    std::memmove(dst.data() + iv_size, plain.data(), plain.size());
  auto* iv = reinterpret_cast<std::uint8_t*>(dst.data());
  if (!common::ossl::RandomBytes(std::span(iv, iv_size))) return Fail(Error::New("random source failed"));
  auto s = cipher.Encrypter(std::span(iv, iv_size));
  if (!s.has_value()) return Fail(s.error());
  (*s)->XORKeyStream(dst.data() + iv_size, std::span<const std::byte>(dst.data() + iv_size, plain.size()));
  return dst.first(iv_size + plain.size());
}

// The result is a view into pkt just past the IV, so it lives only as long as that buffer. A
// packet holding just an IV gives an empty body.
Result<std::span<std::byte>> UnpackInplace(std::span<std::byte> pkt, const Cipher& cipher) {
  const size_t iv_size = cipher.IVSize();
  if (pkt.size() < iv_size) return Fail(ErrShortPacket());
  auto s = cipher.Decrypter(std::span(reinterpret_cast<const std::uint8_t*>(pkt.data()), iv_size));
  if (!s.has_value()) return Fail(s.error());
  std::span<std::byte> body = pkt.subspan(iv_size);
  (*s)->XORKeyStream(body.data(), body);
  return body;
}

Task<Result<std::pair<size_t, net::SocketAddr>>> PacketConn::ReadFrom(std::span<std::byte> buf) {
  auto r = co_await pc_->ReadFrom(buf);
  if (!r.has_value()) co_return r;
  // buf receives the IV too, so it needs room for IVSize() bytes beyond the payload.
  auto plain = UnpackInplace(buf.first(r->first), *cipher_);
  if (!plain.has_value()) co_return Fail(plain.error());
  // Closes the gap left by the IV; the two ranges can overlap, hence memmove.
  std::memmove(buf.data(), plain->data(), plain->size());
  co_return std::pair{plain->size(), std::move(r->second)};
}

Task<Result<size_t>> PacketConn::WriteTo(std::span<const std::byte> buf, const net::SocketAddr& addr) {
  pool::Bytes block = pool::Get(pool::kMaxBlock);
  auto pkt = Pack(block.block(), buf, *cipher_);
  if (!pkt.has_value()) {
    pool::Put(std::move(block));
    co_return Fail(pkt.error());
  }
  // pkt views the pool block, so the block goes back only after this send has finished.
  auto w = co_await pc_->WriteTo(*pkt, addr);
  pool::Put(std::move(block));
  if (!w.has_value()) co_return Fail(w.error());
  // Reports the payload size, without the IV.
  co_return buf.size();
}

Task<net::packet::WaitReadResult> PacketConn::WaitReadFrom() {
  auto r = co_await pc_->WaitReadFrom();
  // A datagram that came together with an error is still delivered.
  if (r.data.empty()) co_return r;
  auto plain = UnpackInplace(r.data, *cipher_);
  if (!plain.has_value()) {
    // Release the buffer here, because the result below carries no put callback for the caller to
    // run.
    if (r.put) r.put();
    // An error that arrived with the datagram takes precedence over the unpacking error.
    co_return net::packet::WaitReadResult{{}, nullptr, std::move(r.addr), r.err ? r.err : plain.error()};
  }
  // Only the view shrinks; put stays with the result, so the caller still releases the underlying
  // buffer.
  r.data = *plain;
  co_return r;
}

}  // namespace harlix::transport::shadowsocks::shadowstream
