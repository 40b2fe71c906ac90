/*
 * Carries a byte stream as sealed chunks behind a salted header in each direction. The first Read
 * takes the peer's salt, builds the decrypting AEAD and checks the header; later reads open a
 * length and then its payload. The first write sends our own salt and header with as much payload
 * as fits, and later data follows as chunks. Each direction has its own AEAD and a nonce that
 * advances once per sealed piece, so pieces must be handled strictly in order. The directions meet
 * in the request salt, which a server repeats in its response and a client checks there.
 */
#include "Harlix/transport/shadowsocks/shadowaead_2022/conn.h"

#include <algorithm>
#include <cstring>

#include "Harlix/common/pool/alloc.h"
#include "Harlix/transport/socks5/socks5.h"

namespace harlix::transport::shadowsocks::shadowaead_2022 {
namespace {

namespace pool = common::pool;
using shadowaead::kTagSize;
using u8 = std::uint8_t;

constexpr size_t kBlock = pool::kMaxBlock;
// A chunk's length travels as its own sealed piece: 2 bytes and a tag.
constexpr size_t kLenSealed = 2 + kTagSize;
// Type, time and the variable header's length.
constexpr size_t kRequestFixed = 1 + 8 + 2;

u8* U8(std::byte* p) { return reinterpret_cast<u8*>(p); }

}  // namespace

// Sends nothing yet; the destination waits until the first Write or Flush puts it into the request
// header.
std::shared_ptr<Conn> Conn::Client(net::NetConnPtr c, CipherPtr cipher, std::vector<std::byte> destination) {
  std::shared_ptr<Conn> conn(new Conn(std::move(c), std::move(cipher), false));
  conn->destination_ = std::move(destination);
  return conn;
}

std::shared_ptr<Conn> Conn::Server(net::NetConnPtr c, CipherPtr cipher, shadowaead::SaltCheck salt_check) {
  std::shared_ptr<Conn> conn(new Conn(std::move(c), std::move(cipher), true));
  conn->salt_check_ = std::move(salt_check);
  return conn;
}

Conn::~Conn() {
  // The read block is taken from the pool at the first Fill, so a connection that never read has
  // none to return.
  if (raw_.capacity()) pool::Put(std::move(raw_));
}

// Makes at least `need` unread bytes available from raw_begin_, counting those already held: with
// 10 held and 18 needed, it reads until 8 more have come. Bytes may move, so pointers into raw_
// must be taken again afterwards.
Task<Error> Conn::Fill(size_t need) {
  if (!raw_.capacity()) raw_ = pool::Get(kBlock);
  if (need > raw_.capacity()) {
    // A chunk of the largest sizes with its length does not fit a pooled
    // block; this connection's reader then keeps a larger one.
    pool::Bytes big = pool::Get(2 * kBlock);
    std::memcpy(big.data(), raw_.data() + raw_begin_, raw_end_ - raw_begin_);
    raw_end_ -= raw_begin_;
    raw_begin_ = 0;
    pool::Put(std::exchange(raw_, std::move(big)));
  }
  while (raw_end_ - raw_begin_ < need) {
    // Moves the unread bytes to the front only when the wanted run would pass the end of the
    // block.
    if (raw_begin_ + need > raw_.capacity()) {
      std::memmove(raw_.data(), raw_.data() + raw_begin_, raw_end_ - raw_begin_);
      raw_end_ -= raw_begin_;
      raw_begin_ = 0;
    }
    // Asks for all the free space, not just what is missing; bytes read ahead stay for the next
    // Fill.
    auto n = co_await conn_->Read(std::span(raw_.data() + raw_end_, raw_.capacity() - raw_end_));
    if (!n.has_value()) {
      // Inside a header or chunk; a clean end between chunks stays EOF.
      if (n.error().Is(ErrorKind::kEOF) && (raw_end_ > raw_begin_ || have_len_)) co_return errors::UnexpectedEOF();
      co_return n.error();
    }
    raw_end_ += *n;
  }
  co_return Error();
}

// The peer's salt and header: the server learns the destination (kept as
// pending bytes in front of the first payload), the client checks that the
// response answers its own request.
Task<Error> Conn::ReadHeader() {
  // Salt and key have the same size in these methods.
  const size_t salt_size = cipher_->KeySize();
  if (Error e = co_await Fill(salt_size)) co_return e;
  const std::span salt(reinterpret_cast<const u8*>(raw_.data() + raw_begin_), salt_size);
  auto d = cipher_->SessionAead(salt);
  if (!d.has_value()) co_return d.error();
  // Kept for the replay check below and for the response header, which must repeat it.
  if (server_) request_salt_.assign(salt.begin(), salt.end());
  dec_ = std::move(*d);
  raw_begin_ += salt_size;

  // The response header also carries the request's salt. It has 27 bytes with a 16-byte salt and
  // 43 with a 32-byte one, against 11 for a request.
  const size_t fixed = server_ ? kRequestFixed : 1 + 8 + salt_size + 2;
  if (Error e = co_await Fill(fixed + kTagSize)) co_return e;
  std::byte* p = raw_.data() + raw_begin_;
  const bool ok = dec_->Open(rnonce_, std::span<const std::byte>(p, fixed + kTagSize), p);
  // The sender advanced its nonce after sealing this piece, so ours has to advance once for each
  // piece opened.
  shadowaead::Increment(rnonce_);
  if (!ok) co_return shadowaead::ErrAuthentication();
  // The salt is judged only once the header authenticates, so salts of
  // undecipherable connections never push a genuine one out of the replay
  // memory.
  if (server_ && salt_check_ && !salt_check_(request_salt_)) co_return shadowaead::ErrReplayedSalt();
  raw_begin_ += fixed + kTagSize;
  const u8* h = U8(p);
  // Each side accepts only the other's type, so a message reflected back to its sender is refused.
  if (h[0] != (server_ ? kHeaderTypeClient : kHeaderTypeServer)) co_return ErrBadHeaderType();
  if (!cipher_->FreshTime(std::int64_t(U64(h + 1)))) co_return ErrBadTimestamp();
  // The length is the last field in both header layouts.
  const size_t len = U16(h + fixed - 2);
  if (!server_) {
    // The salt follows the type and the 8-byte time. A client that has not sent its request yet
    // has no salt stored and fails here, so it must write before it reads.
    if (request_salt_.size() != salt_size || std::memcmp(h + 9, request_salt_.data(), salt_size) != 0) {
      co_return ErrBadRequestSalt();
    }
    // The length is that of the first payload, which follows sealed
    // without a length of its own; an empty one is just its tag.
    chunk_len_ = len;
    // Tells Read that the length is already known, so that it goes straight to the payload.
    have_len_ = len > 0;
    // The empty payload's tag still has to be read and its nonce used up, or the next chunk would
    // be opened out of step.
    if (len == 0) {
      if (Error e = co_await Fill(kTagSize)) co_return e;
      std::byte* t = raw_.data() + raw_begin_;
      const bool tok = dec_->Open(rnonce_, std::span<const std::byte>(t, kTagSize), t);
      shadowaead::Increment(rnonce_);
      if (!tok) co_return shadowaead::ErrAuthentication();
      raw_begin_ += kTagSize;
    }
    co_return Error();
  }
  if (len == 0) co_return ErrBadRequest();
  if (Error e = co_await Fill(len + kTagSize)) co_return e;
  p = raw_.data() + raw_begin_;
  const bool vok = dec_->Open(rnonce_, std::span<const std::byte>(p, len + kTagSize), p);
  shadowaead::Increment(rnonce_);
  if (!vok) co_return shadowaead::ErrAuthentication();
  raw_begin_ += len + kTagSize;
  // Address, padding length, padding, payload.
  const std::span<const u8> var(U8(p), len);
  const size_t addr = socks5::SplitAddr(var).size();
  // The two bytes of the padding length must lie inside the header before they are read.
  if (addr == 0 || addr + 2 > len) co_return ErrBadRequest();
  const size_t padding = U16(var.data() + addr);
  if (addr + 2 + padding > len) co_return ErrBadRequest();
  // The address moves next to the payload so that both read as one run.
  std::byte* start = p + 2 + padding;
  // With a 7-byte address, 5 bytes of padding and 20 of payload, `len` is 34. The address moves
  // from offset 0 to 7, ending where the payload starts at 14, and 27 bytes are pending. Short
  // padding makes the ranges overlap, hence memmove.
  std::memmove(start, p, addr);
  pend_off_ = start - raw_.data();
  pend_len_ = len - 2 - padding;
  co_return Error();
}

// Returns data from at most one chunk per call. An empty `buf` returns 0 without touching the
// connection.
Task<Result<size_t>> Conn::Read(std::span<std::byte> buf) {
  if (buf.empty()) co_return 0;
  if (!dec_) {
    if (Error e = co_await ReadHeader()) co_return Fail(e);
  }
  // Pending bytes lie in raw_ ahead of raw_begin_, where Fill may overwrite them. They must be
  // used up before anything below calls it.
  if (pend_len_ > 0) {
    const size_t n = std::min(buf.size(), pend_len_);
    std::memcpy(buf.data(), raw_.data() + pend_off_, n);
    pend_off_ += n;
    pend_len_ -= n;
    co_return n;
  }
  if (!have_len_) {
    if (Error e = co_await Fill(kLenSealed)) co_return Fail(e);
    std::byte* p = raw_.data() + raw_begin_;
    const bool ok = dec_->Open(rnonce_, std::span<const std::byte>(p, kLenSealed), p);
    shadowaead::Increment(rnonce_);
    if (!ok) co_return Fail(shadowaead::ErrAuthentication());
    raw_begin_ += kLenSealed;
    chunk_len_ = U16(U8(p));
    if (chunk_len_ == 0) co_return Fail(shadowaead::ErrZeroChunk());
    // Remembered in the object, so if the Fill for the payload fails and Read is called again, it
    // does not take ciphertext for a new length.
    have_len_ = true;
  }
  if (Error e = co_await Fill(chunk_len_ + kTagSize)) co_return Fail(e);
  std::byte* p = raw_.data() + raw_begin_;
  const size_t len = chunk_len_;
  // Open writes the whole chunk, so it can go straight into `buf` only if all of it fits;
  // otherwise it is opened in place and copied out in parts.
  const bool direct = buf.size() >= len;
  const bool ok = dec_->Open(rnonce_, std::span<const std::byte>(p, len + kTagSize), direct ? buf.data() : p);
  shadowaead::Increment(rnonce_);
  if (!ok) co_return Fail(shadowaead::ErrAuthentication());
  raw_begin_ += len + kTagSize;
  have_len_ = false;
  // Rewinding saves a later move. The plaintext at `p` stays intact, as nothing writes to raw_
  // before the next Fill.
  if (raw_begin_ == raw_end_) raw_begin_ = raw_end_ = 0;
  if (direct) co_return len;
  std::memcpy(buf.data(), p, buf.size());
  // Opening a 1000-byte chunk into a 300-byte `buf` returns 300 and leaves 700 pending.
  pend_off_ = (p - raw_.data()) + buf.size();
  pend_len_ = len - buf.size();
  co_return buf.size();
}

// Lets a client send its request before it has any payload. It does nothing once the header is
// out, nor on a server.
Task<Error> Conn::Flush() {
  if (header_sent_ || server_) co_return Error();
  auto r = co_await SealAndSend({});
  co_return r.has_value() ? Error() : r.error();
}

Task<Result<size_t>> Conn::Write(std::span<const std::byte> buf) {
  if (buf.empty()) co_return 0;
  co_return co_await SealAndSend(buf);
}

// Seals the length and the payload as two pieces under two successive nonces and returns the bytes
// written: 100 bytes of payload give 18 + 100 + 16 = 134. The caller keeps the payload within
// 0xFFFF and within the room at `out`.
size_t Conn::SealChunk(std::byte* out, std::span<const std::byte> payload) {
  PutU16(U8(out), std::uint16_t(payload.size()));
  enc_->Seal(wnonce_, std::span<const std::byte>(out, 2), out);
  shadowaead::Increment(wnonce_);
  enc_->Seal(wnonce_, payload, out + kLenSealed);
  shadowaead::Increment(wnonce_);
  return kLenSealed + payload.size() + kTagSize;
}

Task<Result<size_t>> Conn::SealAndSend(std::span<const std::byte> buf) {
  const size_t salt_size = cipher_->KeySize();
  std::vector<u8> salt;
  if (!enc_) {
    // A response has to contain the request's salt, which a server knows only after its first
    // Read.
    if (server_ && request_salt_.empty()) co_return Fail(Error::New("response before the request was read"));
    salt.resize(salt_size);
    if (Error e = RandomBytes(salt)) co_return Fail(e);
    auto e = cipher_->SessionAead(salt);
    if (!e.has_value()) co_return Fail(e.error());
    enc_ = std::move(*e);
    // Stored for ReadHeader, which compares it with the salt in the response.
    if (!server_) request_salt_ = salt;
  }
  pool::Bytes block = pool::Get(kBlock);
  size_t done = 0;
  // Makes the loop run once even for an empty `buf`, as Flush needs.
  bool first = !header_sent_;
  while (done < buf.size() || first) {
    size_t pos = 0;
    if (first) {
      u8* out = U8(block.data());
      std::memcpy(out, salt.data(), salt_size);
      pos = salt_size;
      const std::uint64_t now = std::uint64_t(cipher_->Unix());
      if (server_) {
        // Type, time, the client's salt and the first payload's length,
        // then that payload sealed without a length of its own.
        const size_t fixed = 1 + 8 + salt_size + 2;
        // The two tags belong to the fixed header and to the first payload, which are sealed
        // separately.
        const size_t take = std::min({buf.size(), kMaxPayload, kBlock - pos - fixed - 2 * kTagSize});
        out[pos] = kHeaderTypeServer;
        PutU64(out + pos + 1, now);
        std::memcpy(out + pos + 9, request_salt_.data(), salt_size);
        PutU16(out + pos + 9 + salt_size, std::uint16_t(take));
        enc_->Seal(wnonce_, std::span<const std::byte>(block.data() + pos, fixed), block.data() + pos);
        shadowaead::Increment(wnonce_);
        pos += fixed + kTagSize;
        enc_->Seal(wnonce_, buf.first(take), block.data() + pos);
        shadowaead::Increment(wnonce_);
        pos += take + kTagSize;
        done = take;
      } else {
        // Type, time, the variable header's length; then the destination,
        // padding (only when no payload hides the header's size) and as
        // much payload as fits.
        const size_t dest = destination_.size();
        size_t padding = 0;
        if (buf.empty()) {
          u8 r[2];
          if (Error e = RandomBytes(r)) {
            pool::Put(std::move(block));
            co_return Fail(e);
          }
          // Yields 1 to 900 bytes; a random value of 1000 gives 101.
          padding = 1 + U16(r) % kMaxPadding;
        }
        const size_t var_base = dest + 2 + padding;
        // Keeps the variable header within its 16-bit length and the whole message within the
        // block. A 7-byte destination and 100 bytes of payload without padding give `var_base` 9
        // and `var_len` 109.
        const size_t take =
            std::min({buf.size(), kMaxPayload - var_base, kBlock - pos - kRequestFixed - 2 * kTagSize - var_base});
        const size_t var_len = var_base + take;
        out[pos] = kHeaderTypeClient;
        PutU64(out + pos + 1, now);
        PutU16(out + pos + 9, std::uint16_t(var_len));
        enc_->Seal(wnonce_, std::span<const std::byte>(block.data() + pos, kRequestFixed), block.data() + pos);
        shadowaead::Increment(wnonce_);
        pos += kRequestFixed + kTagSize;
        std::byte* var = block.data() + pos;
        std::memcpy(var, destination_.data(), dest);
        PutU16(U8(var + dest), std::uint16_t(padding));
        std::memset(var + dest + 2, 0, padding);
        if (take) std::memcpy(var + var_base, buf.data(), take);
        enc_->Seal(wnonce_, std::span<const std::byte>(var, var_len), var);
        shadowaead::Increment(wnonce_);
        pos += var_len + kTagSize;
        done = take;
      }
      first = false;
      // Set before the write below, so the header is not built again for this connection even if
      // that write fails.
      header_sent_ = true;
    }
    // Another chunk is started only if more than 16 bytes of payload would fit beside its length
    // and tags. This avoids tiny chunks at the end of a block and keeps the subtraction below from
    // wrapping.
    while (done < buf.size() && pos + kLenSealed + 2 * kTagSize < kBlock) {
      const size_t take = std::min({buf.size() - done, kMaxPayload, kBlock - pos - kLenSealed - kTagSize});
      pos += SealChunk(block.data() + pos, buf.subspan(done, take));
      done += take;
    }
    // The header and all chunks in the block leave in one go; the next round fills the same block
    // from the start.
    if (Error e = co_await net::WriteAll(*conn_, std::span<const std::byte>(block.data(), pos))) {
      pool::Put(std::move(block));
      co_return Fail(e);
    }
  }
  pool::Put(std::move(block));
  // Counts payload only, without salt, headers, padding or tags.
  co_return done;
}

}  // namespace harlix::transport::shadowsocks::shadowaead_2022
