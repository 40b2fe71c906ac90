/*
 * Turns a byte stream into a stream of sealed chunks and back. Read takes the peer's salt, builds
 * `dec_` from it, then opens a length and a payload by turns out of `raw_`, which Fill tops up
 * from the wrapped connection. Write and Flush meet in SealAndSend, which creates the salt and
 * `enc_` on first use and packs chunks into a pooled block; WriteZeroChunk flushes first and then
 * seals its marker itself. The two directions share the connection and the cipher but no nonce,
 * buffer or flag.
 */
#include "Harlix/transport/shadowsocks/shadowaead/conn.h"

#include <algorithm>
#include <cstring>

#include "Harlix/common/ossl/random.h"
#include "Harlix/common/pool/alloc.h"

namespace harlix::transport::shadowsocks::shadowaead {
namespace {

namespace pool = common::pool;

// Size of the read buffer and of one write block; a largest chunk with its tags must fit.
constexpr size_t kBlock = 65536;
constexpr size_t kLenSealed = 2 + kTagSize;

}  // namespace

const Error& ErrZeroChunk() {
  static const Error e = Error::New("zero chunk", ErrorKind::kInvalid);
  return e;
}

const Error& ErrReplayedSalt() {
  static const Error e = Error::New("salt replayed", ErrorKind::kInvalid);
  return e;
}

// The carry moves to the next byte when one wraps: FF 00 becomes 00 01. A counter of all FF bytes
// goes back to zero.
void Increment(std::span<std::uint8_t> nonce) {
  for (auto& b : nonce) {
    if (++b != 0) return;
  }
}

Conn::Conn(net::NetConnPtr conn, CipherPtr cipher, bool salt_own_write)
    : conn_(std::move(conn)), cipher_(std::move(cipher)), salt_own_write_(salt_own_write) {}

Conn::~Conn() {
  // Capacity is zero if no Read ever needed the buffer, and then there is nothing to give back.
  if (raw_.capacity()) pool::Put(std::move(raw_));
}

// Makes at least `need` bytes available from raw_begin_, and may read further into later chunks.
// `need` must not exceed the buffer's capacity.
Task<Error> Conn::Fill(size_t need) {
  if (!raw_.capacity()) raw_ = pool::Get(kBlock);
  while (raw_end_ - raw_begin_ < need) {
    // Unread bytes move to the front when the wanted range would pass the end of the buffer. This
    // shifts them, so pointers into raw_ are taken after Fill, not before.
    if (raw_begin_ + need > raw_.capacity()) {
      std::memmove(raw_.data(), raw_.data() + raw_begin_, raw_end_ - raw_begin_);
      raw_end_ -= raw_begin_;
      raw_begin_ = 0;
    }
    auto n = co_await conn_->Read(std::span(raw_.data() + raw_end_, raw_.capacity() - raw_end_));
    if (!n.has_value()) {
      // The end of the stream counts as clean just between chunks: leftover bytes, or a length
      // already opened, mean the peer was cut off.
      if (n.error().Is(ErrorKind::kEOF) && (raw_end_ > raw_begin_ || have_len_)) co_return errors::UnexpectedEOF();
      co_return n.error();
    }
    raw_end_ += *n;
  }
  co_return Error();
}

Task<Result<size_t>> Conn::Read(std::span<std::byte> buf) {
  if (buf.empty()) co_return 0;
  if (pend_len_ > 0) {
    const size_t n = std::min(buf.size(), pend_len_);
    std::memcpy(buf.data(), raw_.data() + pend_off_, n);
    pend_off_ += n;
    pend_len_ -= n;
    co_return n;
  }
  if (!dec_) {
    const size_t salt_size = cipher_->SaltSize();
    if (Error e = co_await Fill(salt_size)) co_return Fail(e);
    const std::span salt(reinterpret_cast<const std::uint8_t*>(raw_.data() + raw_begin_), salt_size);
    auto d = cipher_->Decrypter(salt);
    if (!d.has_value()) co_return Fail(d.error());
    dec_ = std::move(*d);
    // Judged once the first length authenticates: salts of undecipherable
    // connections never enter the replay memory, so a flood of them cannot
    // push a genuine salt out of it.
    if (salt_check_) unchecked_salt_.assign(salt.begin(), salt.end());
    raw_begin_ += salt_size;
  }
  const size_t nonce_size = dec_->NonceSize();
  if (!have_len_) {
    if (Error e = co_await Fill(kLenSealed)) co_return Fail(e);
    std::byte* p = raw_.data() + raw_begin_;
    const bool ok = dec_->Open(rnonce_, std::span<const std::byte>(p, kLenSealed), p);
    // A chunk uses two nonces, so the first takes 0 and 1, the next 2 and 3. Skipping a step here
    // would make each later Open fail.
    Increment(std::span(rnonce_, nonce_size));
    if (!ok) co_return Fail(ErrAuthentication());
    if (!unchecked_salt_.empty()) {
      const bool fresh = salt_check_(unchecked_salt_);
      unchecked_salt_.clear();
      if (!fresh) co_return Fail(ErrReplayedSalt());
    }
    raw_begin_ += kLenSealed;
    // The length is big-endian and its top two bits are dropped: C0 05 gives 5.
    chunk_len_ = ((std::to_integer<size_t>(p[0]) << 8) | std::to_integer<size_t>(p[1])) & kPayloadSizeMask;
    // Kept across calls: if the payload's Fill fails, a later Read goes on with the payload and
    // does not open the length twice.
    have_len_ = true;
    if (chunk_len_ == 0) {
      // The empty payload's tag is taken too, so that a protocol which
      // goes on after the marker finds the next chunk where it starts.
      if (Error e = co_await Fill(kTagSize)) co_return Fail(e);
      std::byte* tag = raw_.data() + raw_begin_;
      const bool sealed_ok = dec_->Open(rnonce_, std::span<const std::byte>(tag, kTagSize), tag);
      Increment(std::span(rnonce_, nonce_size));
      if (!sealed_ok) co_return Fail(ErrAuthentication());
      raw_begin_ += kTagSize;
      have_len_ = false;
      co_return Fail(ErrZeroChunk());
    }
  }
  if (Error e = co_await Fill(chunk_len_ + kTagSize)) co_return Fail(e);
  std::byte* p = raw_.data() + raw_begin_;
  const std::span<const std::byte> sealed(p, chunk_len_ + kTagSize);
  const size_t len = chunk_len_;
  // A whole chunk that fits is opened straight into `buf`; otherwise it is opened in place and
  // copied out in parts.
  const bool direct = buf.size() >= len;
  const bool ok = dec_->Open(rnonce_, sealed, direct ? buf.data() : p);
  Increment(std::span(rnonce_, nonce_size));
  if (!ok) co_return Fail(ErrAuthentication());
  raw_begin_ += len + kTagSize;
  have_len_ = false;
  if (raw_begin_ == raw_end_) raw_begin_ = raw_end_ = 0;
  if (direct) co_return len;
  std::memcpy(buf.data(), p, buf.size());
  // For a 1,000-byte chunk and a 100-byte buffer, 900 bytes stay pending, starting 100 bytes into
  // the payload.
  pend_off_ = (p - raw_.data()) + buf.size();
  pend_len_ = len - buf.size();
  // The rest stays where it was opened; Fill runs again only once it is
  // drained, so nothing overwrites it meanwhile.
  co_return buf.size();
}

Error Conn::StartWriter(std::span<std::uint8_t> salt) {
  if (!common::ossl::RandomBytes(salt)) return Error::New("random source failed");
  auto e = cipher_->Encrypter(salt);
  if (!e.has_value()) return e.error();
  // Set last, so a failure above leaves enc_ empty and the next write starts over with a new salt.
  enc_ = std::move(*e);
  return Error();
}

Task<Error> Conn::Flush() {
  if (salt_sent_ && prefix_.empty()) co_return Error();
  auto r = co_await SealAndSend({});
  co_return r.has_value() ? Error() : r.error();
}

Task<Error> Conn::WriteZeroChunk() {
  // Puts the salt and any prefix on the wire first, and also guarantees that enc_ exists below.
  if (Error e = co_await Flush()) co_return e;
  std::byte chunk[kLenSealed + kTagSize] = {};
  enc_->Seal(wnonce_, std::span<const std::byte>(chunk, 2), chunk);
  Increment(std::span(wnonce_, enc_->NonceSize()));
  enc_->Seal(wnonce_, {}, chunk + kLenSealed);
  Increment(std::span(wnonce_, enc_->NonceSize()));
  co_return co_await net::WriteAll(*conn_, chunk);
}

Task<Result<size_t>> Conn::Write(std::span<const std::byte> buf) {
  if (buf.empty()) co_return 0;
  co_return co_await SealAndSend(buf);
}

Task<Result<size_t>> Conn::SealAndSend(std::span<const std::byte> buf) {
  if (!enc_) {
    wsalt_.resize(cipher_->SaltSize());
    if (Error e = StartWriter(wsalt_)) co_return Fail(e);
  }
  if (!salt_sent_ && salt_own_write_) {
    if (Error e = co_await net::WriteAll(*conn_, std::as_bytes(std::span(wsalt_)))) {
      co_return Fail(e);
    }
    salt_sent_ = true;
  }
  const size_t nonce_size = enc_->NonceSize();
  pool::Bytes block = pool::Get(kBlock);
  size_t done = 0;
  // Forces one pass when there is no payload but a salt or prefix is still waiting, as in Flush.
  bool flush = !salt_sent_ || !prefix_.empty();
  while (done < buf.size() || flush) {
    size_t pos = 0;
    if (!salt_sent_) {
      std::memcpy(block.data(), wsalt_.data(), wsalt_.size());
      pos = wsalt_.size();
    }
    // Goes on while at least one byte of payload would still fit in the block.
    while ((done < buf.size() || !prefix_.empty()) && pos + kLenSealed + kTagSize + prefix_.size() < kBlock) {
      const size_t room = kBlock - pos - kLenSealed - kTagSize - prefix_.size();
      // With a 4-byte prefix the first chunk takes at most 16,379 bytes of `buf`. With 16-byte
      // tags and no salt in the block, three full chunks use 49,251 bytes, so the fourth is cut to
      // 16,251 and fills the block exactly.
      const size_t take = std::min({buf.size() - done, kPayloadSizeMask - prefix_.size(), room});
      const size_t plen = prefix_.size() + take;
      std::byte* out = block.data() + pos;
      out[0] = std::byte(plen >> 8);
      out[1] = std::byte(plen);
      enc_->Seal(wnonce_, std::span<const std::byte>(out, 2), out);
      Increment(std::span(wnonce_, nonce_size));
      if (prefix_.empty()) {
        enc_->Seal(wnonce_, buf.subspan(done, take), out + kLenSealed);
      } else {
        std::memcpy(out + kLenSealed, prefix_.data(), prefix_.size());
        // An empty span may hold a null pointer, which memcpy must not get even for zero bytes.
        if (take) std::memcpy(out + kLenSealed + prefix_.size(), buf.data() + done, take);
        enc_->Seal(wnonce_, std::span<const std::byte>(out + kLenSealed, plen), out + kLenSealed);
        prefix_.clear();
      }
      Increment(std::span(wnonce_, nonce_size));
      done += take;
      pos += kLenSealed + plen + kTagSize;
    }
    flush = false;
    if (Error e = co_await net::WriteAll(*conn_, std::span<const std::byte>(block.data(), pos))) {
      pool::Put(std::move(block));
      co_return Fail(e);
    }
    salt_sent_ = true;
  }
  pool::Put(std::move(block));
  // Counts the caller's bytes alone, without prefix, salt or tags.
  co_return done;
}

}  // namespace harlix::transport::shadowsocks::shadowaead
