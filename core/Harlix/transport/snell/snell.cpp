/*
 * Implements the client side of Snell on an AEAD chunk stream: key derivation, request headers,
 * the server's reply, datagram frames and stream reuse. StreamConn builds the stream, a header is
 * written next, and the first Snell::Read then consumes the reply, which reply_ records. For
 * reuse, PoolConn::Close starts a task that waits for a pending read and passes the stream to
 * PutBack, which ends the request with a zero-length chunk and clears reply_ before pooling it.
 */
#include "Harlix/transport/snell/snell.h"

#include <sodium.h>

#include <cstring>

#include "Harlix/common/errors/format.h"
#include "Harlix/common/pool/alloc.h"
#include "Harlix/common/runtime/runtime.h"
#include "Harlix/transport/shadowsocks/shadowaead/aead.h"
#include "Harlix/transport/socks5/socks5.h"

namespace harlix::transport::snell {
namespace {

namespace aead = shadowsocks::shadowaead;
using u8 = std::uint8_t;

const Error& ErrUDPVersion() {
  static const Error e = Error::New("unsupport UDP version", ErrorKind::kUnsupported);
  return e;
}
const Error& ErrCommand() {
  static const Error e = Error::New("command not support", ErrorKind::kInvalid);
  return e;
}
const Error& ErrShortUDP() {
  static const Error e = Error::New("insufficient UDP length", ErrorKind::kInvalid);
  return e;
}
const Error& ErrIPVersion() {
  static const Error e = Error::New("ip version invalid", ErrorKind::kInvalid);
  return e;
}

std::span<const std::byte> AsBytes(const std::vector<u8>& v) { return std::as_bytes(std::span(v)); }

void Put(std::vector<u8>& out, std::span<const u8> b) {
  const size_t at = out.size();
  out.resize(at + b.size());
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!b.empty()) std::memcpy(out.data() + at, b.data(), b.size());
}

// The destination of a client frame: an IP form behind a zero byte, or a
// name with its length.
std::vector<u8> FrameAddr(std::span<const u8> socks) {
  std::vector<u8> out;
  switch (socks[0]) {
    case socks5::kAtypIPv4:
      out = {0x00, 0x04};
      break;
    case socks5::kAtypIPv6:
      out = {0x00, 0x06};
      break;
    // A SOCKS5 name already carries its length byte after the type, so dropping the type is
    // enough.
    default:
      break;
  }
  Put(out, socks.subspan(1));
  return out;
}

}  // namespace

Result<std::vector<u8>> SnellKDF(std::span<const u8> psk, std::span<const u8> salt) {
  if (sodium_init() < 0) return Fail(Error::New("libsodium initialisation failed"));
  // crypto_pwhash takes the salt as a bare pointer and reads a fixed number of bytes, so a shorter
  // one would be read past its end.
  if (salt.size() != crypto_pwhash_SALTBYTES) return Fail(Error::New("snell: bad salt size"));
  std::vector<u8> key(32);
  if (crypto_pwhash(key.data(), key.size(), reinterpret_cast<const char*>(psk.data()), psk.size(), salt.data(), 3, 8192,
                    crypto_pwhash_ALG_ARGON2ID13) != 0) {
    return Fail(Error::New("snell: argon2id failed"));
  }
  return key;
}

Result<aead::AeadPtr> Cipher::Decrypter(std::span<const u8> salt) const { return Encrypter(salt); }

Result<aead::AeadPtr> Cipher::Encrypter(std::span<const u8> salt) const {
  auto key = SnellKDF(psk_, salt);
  if (!key.has_value()) return Fail(key.error());
  // Of the 32 derived bytes ChaCha20 takes all and AES-128 the first 16; key_size_ must not exceed
  // 32.
  return make_(std::span(*key).first(key_size_));
}

aead::CipherPtr NewAES(std::span<const u8> psk) {
  return std::make_shared<Cipher>(std::vector<u8>(psk.begin(), psk.end()), 16, aead::NewAESGCM);
}
aead::CipherPtr NewChacha(std::span<const u8> psk) {
  return std::make_shared<Cipher>(std::vector<u8>(psk.begin(), psk.end()), 32, aead::NewChacha20Poly1305);
}

SnellPtr StreamConn(net::NetConnPtr c, std::span<const u8> psk, int version) {
  auto cipher = version == 1 ? NewChacha(psk) : NewAES(psk);
  // The salt leaves with the request header, not in a segment of its own.
  return std::make_shared<Snell>(std::make_shared<aead::Conn>(std::move(c), std::move(cipher), false));
}

Task<Result<size_t>> Snell::Read(std::span<std::byte> buf) {
  if (reply_) co_return co_await conn_->Read(buf);
  reply_ = true;
  std::byte head[2];
  // One byte only: data that shares the reply's chunk stays for the read below.
  if (Error e = co_await net::ReadFull(*conn_, std::span(head, 1))) co_return Fail(e);
  switch (std::to_integer<u8>(head[0])) {
    case kReplyTunnel:
      co_return co_await conn_->Read(buf);
    case kReplyError: {
      // Code, length, then text: 02 07 04 "nope" gives code 7 and message "nope". From here
      // head[0] holds the code, no longer the reply.
      if (Error e = co_await net::ReadFull(*conn_, std::span(head, 2))) co_return Fail(e);
      std::string message(std::to_integer<size_t>(head[1]), '\0');
      if (Error e = co_await net::ReadFull(*conn_, std::as_writable_bytes(std::span(message)))) co_return Fail(e);
      co_return Fail(Errorf("server reported code: %d, message: %s", std::to_integer<int>(head[0]), message));
    }
    default:
      co_return Fail(ErrCommand());
  }
}

Task<Error> Snell::HalfClose() {
  if (Error e = co_await conn_->WriteZeroChunk()) co_return e;
  reply_ = false;
  co_return Error();
}

Task<Error> WriteHeader(net::NetConn& c, std::string_view host, std::uint16_t port, int version) {
  if (host.size() > 255) co_return Error::New("snell: host name longer than 255 bytes", ErrorKind::kInvalid);
  // For example.com, port 443 and version 2 this builds 01 05 00 0b, the name, then 01 bb: the
  // port goes high byte first.
  std::vector<u8> out = {kVersion, version == 2 ? kCommandConnectV2 : kCommandConnect, 0x00,
                         static_cast<u8>(host.size())};
  Put(out, std::span(reinterpret_cast<const u8*>(host.data()), host.size()));
  out.push_back(static_cast<u8>(port >> 8));
  out.push_back(static_cast<u8>(port));
  auto w = co_await c.Write(AsBytes(out));
  co_return w.has_value() ? Error() : w.error();
}

Task<Error> WriteUDPHeader(net::NetConn& c, int version) {
  if (version < 3) co_return ErrUDPVersion();
  const std::vector<u8> out = {kVersion, kCommandUDP, 0x00};
  auto w = co_await c.Write(AsBytes(out));
  co_return w.has_value() ? Error() : w.error();
}

std::shared_ptr<Pool> NewPool(component::pool::Factory<SnellPtr> factory, component::pool::PoolClock clock) {
  auto evict = component::pool::WithEvict([](SnellPtr s) { s->Close(); });
  if (clock) {
    return std::make_shared<Pool>(component::pool::New<SnellPtr>(
        std::move(factory), component::pool::WithAge(kPoolMaxAgeMs), component::pool::WithSize(kPoolSize), evict,
        component::pool::WithClock(std::move(clock))));
  }
  return std::make_shared<Pool>(component::pool::New<SnellPtr>(
      std::move(factory), component::pool::WithAge(kPoolMaxAgeMs), component::pool::WithSize(kPoolSize), evict));
}

Task<void> PutBack(std::shared_ptr<Pool> pool, SnellPtr s) {
  // The marker goes out before the stream is pooled: afterwards another request may own the
  // stream, and the marker would cut into its data.
  if (Error e = co_await s->HalfClose()) {
    s->Close();
    co_return;
  }
  pool->Put(std::move(s));
}

PoolConn::~PoolConn() { Close(); }

Task<Result<size_t>> PoolConn::Read(std::span<std::byte> buf) {
  auto done = std::make_shared<Event>();
  bool closed = false;
  {
    // The check and the registration share one lock, so Close either finds this read's event or
    // has already stopped the read.
    std::lock_guard lock(mu_);
    closed = returned_;
    if (!closed) reading_ = done;
  }
  if (closed) co_return Fail(errors::Closed());
  const bool had_reply = s_->ReplyRead();
  auto r = co_await s_->Read(buf);
  bool returned = false;
  {
    std::lock_guard lock(mu_);
    returned = returned_;
  }
  if (!r.has_value() && r.error() == aead::ErrZeroChunk() && !had_reply && !returned) {
    // The failed attempt left reply_ set, which is why had_reply was taken beforehand; without
    // this reset the reply byte would be returned as data. An end marker followed by 00 "two" thus
    // reads as "two". A second marker in a row goes to the caller as an error.
    s_->ClearReply();
    r = co_await s_->Read(buf);
  }
  // Set after the last use of s_ here, since the task started by Close may then pool the stream.
  done->Set();
  co_return r;
}

namespace {

// Waits for the read cut short by Close, then pools the stream.
Task<void> ReturnAfterRead(std::shared_ptr<Pool> pool, SnellPtr s, std::shared_ptr<Event> reading) {
  if (reading) {
    // GCC 12 miscompiles a co_await in an if condition whose branch returns.
    const bool ended = co_await reading->Wait(Clock::now() + std::chrono::seconds(5));
    if (!ended) {
      // A read still running could take the next request's bytes, so the stream is not reused.
      s->Close();
      co_return;
    }
  }
  // Undoes the deadline Close set to end the read; the next borrower's reads would otherwise time
  // out at once.
  s->SetReadDeadline(kNoDeadline);
  co_await PutBack(std::move(pool), std::move(s));
}

}  // namespace

Error PoolConn::Close() {
  std::shared_ptr<Event> reading;
  {
    std::lock_guard lock(mu_);
    if (returned_) return Error();
    returned_ = true;
    if (reading_ && !reading_->IsSet()) reading = reading_;
  }
  // A deadline of now makes the pending read fail. With none pending, any deadline left by the
  // caller is cleared.
  s_->SetReadDeadline(reading ? Clock::now() : kNoDeadline);
  // Half-closing has to wait for a write, which this plain function cannot do. The task holds its
  // own references to the pool and the stream and does not use this object.
  tasks_.Spawn(ReturnAfterRead(pool_, s_, std::move(reading)), "snell pool put");
  return Error();
}

Task<Result<size_t>> WritePacket(net::NetConn& c, std::span<const u8> addr, std::span<const std::byte> payload) {
  const std::vector<u8> dest = FrameAddr(addr);
  size_t done = 0;
  // Runs once even for an empty payload, which goes out as a frame with the address alone. 16384
  // bytes make two frames, of 16383 and 1.
  do {
    const size_t take = std::min(payload.size() - done, kMaxUDPPayload);
    std::vector<u8> frame = {0x01};
    Put(frame, dest);
    const auto part = payload.subspan(done, take);
    Put(frame, std::span(reinterpret_cast<const u8*>(part.data()), part.size()));
    auto w = co_await c.Write(AsBytes(frame));
    if (!w.has_value()) {
      // A failure of the first frame is passed on as it is; a later one is wrapped with the bytes
      // of the completed frames, so 16383 when the second fails.
      if (done == 0) co_return Fail(w.error());
      co_return Fail(Errorf("%w (%d payload bytes written)", w.error(), static_cast<int>(done)));
    }
    done += take;
  } while (done < payload.size());
  co_return done;
}

Task<Result<std::pair<size_t, net::SocketAddr>>> ReadPacket(net::NetConn& c, std::span<std::byte> buf) {
  common::pool::Bytes block = common::pool::Get(net::packet::kUDPBufferSize);
  // One read is taken as one frame. It goes into a block of its own because buf is meant for the
  // payload and need not have room for the address head.
  auto n = co_await c.Read(block.span());
  if (!n.has_value()) {
    common::pool::Put(std::move(block));
    co_return Fail(n.error());
  }
  const auto* p = reinterpret_cast<u8*>(block.data());
  Error err;
  size_t head = 0;
  if (*n == 0) {
    err = ErrShortUDP();
  } else if (p[0] == 4) {
    // One type byte, 4 address bytes and 2 port bytes; the IPv6 form is 1 + 16 + 2 = 19.
    head = 7;
  } else if (p[0] == 6) {
    head = 19;
  } else {
    err = ErrIPVersion();
  }
  if (!err && *n < head) err = ErrShortUDP();
  std::optional<net::SocketAddr> from;
  if (!err) {
    // A copy with the type byte swapped for the SOCKS5 one lets the SOCKS5 parser read the sender.
    std::vector<u8> socks(p, p + head);
    socks[0] = p[0] == 4 ? socks5::kAtypIPv4 : socks5::kAtypIPv6;
    from = socks5::UDPAddr(socks);
    if (!from) err = Error::New("parse addr error", ErrorKind::kInvalid);
  }
  if (err) {
    common::pool::Put(std::move(block));
    co_return Fail(err);
  }
  // Payload beyond the size of buf is dropped without an error.
  const size_t copied = std::min(buf.size(), *n - head);
  std::memcpy(buf.data(), p + head, copied);
  common::pool::Put(std::move(block));
  co_return std::pair{copied, std::move(*from)};
}

Task<Result<size_t>> PacketConn::WriteTo(std::span<const std::byte> buf, const net::SocketAddr& addr) {
  const socks5::Addr a = socks5::ParseAddrToSocksAddr(addr);
  if (a.empty()) co_return Fail(Error::New("invalid address", ErrorKind::kInvalid));
  // Held until the last frame is written, so the frames of a split datagram are not mixed with
  // another writer's. Reads have their own lock and do not hold up writers.
  auto guard = co_await w_mux_.Lock();
  co_return co_await WritePacket(*conn_, a, buf);
}

Task<Result<std::pair<size_t, net::SocketAddr>>> PacketConn::ReadFrom(std::span<std::byte> buf) {
  auto guard = co_await r_mux_.Lock();
  co_return co_await ReadPacket(*conn_, buf);
}

Task<net::packet::WaitReadResult> PacketConn::WaitReadFrom() {
  common::pool::Bytes block = common::pool::Get(net::packet::kUDPBufferSize);
  auto r = co_await ReadFrom(block.span());
  if (!r.has_value()) {
    common::pool::Put(std::move(block));
    co_return net::packet::WaitReadResult{{}, nullptr, {}, r.error()};
  }
  // Shared ownership keeps the block alive as long as the callback exists. The returned data
  // points into it, so the receiver must be done with the data before calling the callback, and
  // call it once.
  auto shared = std::make_shared<common::pool::Bytes>(std::move(block));
  const std::span<std::byte> data = shared->span().first(r->first);
  co_return net::packet::WaitReadResult{data, [shared] { common::pool::Put(std::move(*shared)); }, std::move(r->second),
                                        Error()};
}

}  // namespace harlix::transport::snell
