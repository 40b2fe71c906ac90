/*
 * Encodes and decodes the bytes of a Trojan stream: one header in front, then for UDP a run of
 * frames, each made of a SOCKS address, a big-endian length, CR LF and the payload. PacketConn
 * puts the datagram interface over these functions; it does not send the header, so its caller
 * must have done that first. Writes go through WritePacket, which cuts long payloads, and reads go
 * through ReadFrame or, for pooled buffers, WaitReadFrom. When a frame is larger than the reader's
 * buffer, remain_ and r_addr_ carry its rest to the next ReadFrom, under mux_.
 */
#include "Harlix/transport/trojan/trojan.h"

#include <openssl/evp.h>

#include <cstring>

#include "Harlix/common/pool/alloc.h"

namespace harlix::transport::trojan {
namespace {

std::span<std::byte> AsBytes(std::span<std::uint8_t> b) { return {reinterpret_cast<std::byte*>(b.data()), b.size()}; }

Error Text(const char* t) { return Error::New(t); }

// Only the low 16 bits of `len` reach the wire, so the caller must keep it in range. WritePacket
// passes at most 8192, which goes out as the bytes 0x20 0x00.
void PutFrameHead(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> addr, size_t len) {
  out.insert(out.end(), addr.begin(), addr.end());
  out.push_back(static_cast<std::uint8_t>(len >> 8));
  out.push_back(static_cast<std::uint8_t>(len));
  out.push_back('\r');
  out.push_back('\n');
}

// The IP source of a frame address; domains are refused.
std::optional<net::SocketAddr> SourceOf(std::span<const std::uint8_t> a) {
  // The type byte decides, and the empty test has to come before a[0] is read.
  if (a.empty() || (a[0] != socks5::kAtypIPv4 && a[0] != socks5::kAtypIPv6)) return std::nullopt;
  return socks5::UDPAddr(a);
}

}  // namespace

Key NewKey(std::string_view password) {
  unsigned char digest[28];
  unsigned int n = 0;
  EVP_Digest(password.data(), password.size(), digest, &n, EVP_sha224(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  Key k;
  // Each digest byte gives two characters, high half first: 0xd1 becomes 'd' then '1', so 28 bytes
  // fill the 56 exactly.
  for (size_t i = 0; i < 28; ++i) {
    k[2 * i] = kHex[digest[i] >> 4];
    k[2 * i + 1] = kHex[digest[i] & 0x0f];
  }
  return k;
}

Task<Error> WriteHeader(net::NetConn& w, const Key& key, std::uint8_t command, std::span<const std::uint8_t> addr) {
  std::vector<std::uint8_t> h;
  // The 5 covers the two CR LF pairs and the command byte.
  h.reserve(key.size() + 5 + addr.size());
  h.insert(h.end(), key.begin(), key.end());
  h.push_back('\r');
  h.push_back('\n');
  h.push_back(command);
  h.insert(h.end(), addr.begin(), addr.end());
  h.push_back('\r');
  h.push_back('\n');
  co_return co_await net::WriteAll(w, AsBytes(std::span(h)));
}

Task<Result<size_t>> WritePacket(net::NetConn& w, std::span<const std::uint8_t> addr,
                                 std::span<const std::byte> payload) {
  size_t done = 0;
  std::vector<std::uint8_t> frame;
  // The test stands at the end so that an empty payload still sends one frame, with length 0. A
  // payload of 20000 bytes goes out as 8192, 8192 and 3616.
  do {
    const size_t n = std::min(kMaxPacketPayload, payload.size() - done);
    frame.clear();
    PutFrameHead(frame, addr, n);
    const auto* p = reinterpret_cast<const std::uint8_t*>(payload.data()) + done;
    frame.insert(frame.end(), p, p + n);
    if (Error e = co_await net::WriteAll(w, AsBytes(std::span(frame)))) co_return Fail(e);
    done += n;
  } while (done < payload.size());
  co_return done;
}

namespace {

struct FrameHead {
  net::SocketAddr addr;
  size_t length = 0;
};

// The address, length and CR LF of one frame.
Task<Result<FrameHead>> ReadFrameHead(net::NetConn& r) {
  // The fields are read in wire order and nothing past the CR LF is touched, so on success the
  // stream stands at the first payload byte.
  auto a = co_await socks5::ReadAddr(r);
  if (!a.has_value()) co_return Fail(Text("read addr error"));
  auto from = SourceOf(*a);
  if (!from) co_return Fail(Text("parse addr error"));
  std::uint8_t len[2];
  Error err = co_await net::ReadFull(r, AsBytes(len));
  if (err) co_return Fail(Text("read length error"));
  // The high byte comes first: 0x0b 0xb8 gives 3000.
  const size_t length = (len[0] << 8) | len[1];
  if (length > kMaxPacketPayload) co_return Fail(Text("packet invalid"));
  std::uint8_t crlf[2];
  err = co_await net::ReadFull(r, AsBytes(crlf));
  if (err) co_return Fail(Text("read crlf error"));
  co_return FrameHead{*from, length};
}

Task<Result<ReadPacketResult>> ReadFrame(net::NetConn& r, std::span<std::byte> buf) {
  auto head = co_await ReadFrameHead(r);
  if (!head.has_value()) co_return Fail(head.error());
  // With a 3000-byte frame and a 1024-byte buffer, 1024 bytes are read and 1976 reported as the
  // rest. Those stay in the stream and must be consumed before another head can be parsed.
  const size_t want = std::min(head->length, buf.size());
  if (want > 0) {
    Error err = co_await net::ReadFull(r, buf.first(want));
    if (err) co_return Fail(Text("read packet error"));
  }
  co_return ReadPacketResult{head->addr, want, head->length - want};
}

}  // namespace

Task<Result<ReadPacketResult>> ReadPacket(net::NetConn& r, std::span<std::byte> buf) {
  // The size is checked before anything is read, so this refusal leaves the stream where it was.
  if (buf.size() < kMaxAddrLen) co_return Fail(Text("read addr error"));
  co_return co_await ReadFrame(r, buf);
}

Task<Result<size_t>> PacketConn::WriteTo(std::span<const std::byte> buf, const net::SocketAddr& addr) {
  const socks5::Addr a = socks5::ParseAddrToSocksAddr(addr);
  if (a.empty()) co_return Fail(Error::New("invalid address"));
  co_return co_await WritePacket(*conn_, a, buf);
}

Task<Result<std::pair<size_t, net::SocketAddr>>> PacketConn::ReadFrom(std::span<std::byte> buf) {
  // Held until the return, so that two readers cannot take parts of the same frame.
  auto guard = co_await mux_.Lock();
  // The rest of an earlier frame goes first, since no head stands in front of it. The read may
  // give less than asked, so remain_ drops by what really came, and the address is copied before
  // it is cleared.
  if (remain_ > 0) {
    auto n = co_await conn_->Read(buf.first(std::min(remain_, buf.size())));
    if (!n.has_value()) co_return Fail(n.error());
    remain_ -= *n;
    net::SocketAddr from = r_addr_;
    if (remain_ == 0) r_addr_ = {};
    co_return std::pair{*n, from};
  }
  // Unlike ReadPacket, any buffer size works: the head is read apart.
  auto r = co_await ReadFrame(*conn_, buf);
  if (!r.has_value()) co_return Fail(r.error());
  const size_t n = r->n;
  if (r->remain > 0) {
    remain_ = r->remain;
    r_addr_ = r->addr;
  }
  co_return std::pair{n, r->addr};
}

Task<net::packet::WaitReadResult> PacketConn::WaitReadFrom() {
  auto guard = co_await mux_.Lock();
  net::packet::WaitReadResult out;
  auto a = co_await socks5::ReadAddr(*conn_);
  if (!a.has_value()) {
    out.err = a.error();
    co_return out;
  }
  auto from = SourceOf(*a);
  if (!from) {
    out.err = Text("parse addr error");
    co_return out;
  }
  auto block = std::make_unique<common::pool::Bytes>(common::pool::Get(net::packet::kUDPBufferSize));
  // The length and the CR LF come in one read into the block's first four bytes, which the payload
  // later overwrites. From here on, each early return gives the block back to the pool.
  if (Error e = co_await net::ReadFull(*conn_, block->span().first(4))) {
    common::pool::Put(std::move(*block));
    out.err = e;
    co_return out;
  }
  const auto* h = reinterpret_cast<const std::uint8_t*>(block->data());
  const size_t length = (h[0] << 8) | h[1];
  if (length == 0) {
    common::pool::Put(std::move(*block));
    out.addr = *from;
    co_return out;
  }
  if (length > block->size()) {
    common::pool::Put(std::move(*block));
    out.err = Text("packet invalid");
    co_return out;
  }
  if (Error e = co_await net::ReadFull(*conn_, block->span().first(length))) {
    common::pool::Put(std::move(*block));
    out.err = e;
    co_return out;
  }
  // The view is taken before `block` is moved from. It stays valid after the move, because only
  // the pointer moves and the bytes' owner stays on the heap. Calling `put` ends its life, so the
  // data must be used before that.
  out.data = block->span().first(length);
  out.addr = *from;
  out.put = [b = std::move(block)]() mutable { common::pool::Put(std::move(*b)); };
  co_return out;
}

}  // namespace harlix::transport::trojan
