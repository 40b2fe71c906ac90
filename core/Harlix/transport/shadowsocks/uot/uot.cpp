/*
 * Carries datagrams over a byte stream by framing each one with a two-byte big-endian length,
 * preceded by an address unless the connection is in connected mode. A client puts a request, made
 * of a mode byte and a destination, in front of its first packet; ReadRequest takes it off the
 * stream at the other end before packets are read. Addresses have one wire form, written by
 * EncodeAddr and parsed either from the stream or from memory. Since frames follow each other
 * without markers, each must be read and written whole.
 */
#include "Harlix/transport/shadowsocks/uot/uot.h"

#include <cstring>

#include "Harlix/common/pool/alloc.h"

namespace harlix::transport::shadowsocks::uot {
namespace {

namespace pool = common::pool;

// Reads one address in the protocol's form from the stream.
Task<Result<net::SocketAddr>> ReadAddr(net::NetConn& c) {
  // 0 is IPv4, 1 is IPv6 and 2 is a host name with its own length byte.
  std::uint8_t family = 0;
  if (Error e = co_await net::ReadFull(c, std::as_writable_bytes(std::span(&family, 1)))) co_return Fail(e);
  // A name is at most 255 bytes, so name and port together take 257 at most and fit.
  std::uint8_t buf[256 + 2];
  size_t len = 0;
  switch (family) {
    case 0:
      len = 4;
      break;
    case 1:
      len = 16;
      break;
    case 2: {
      std::uint8_t n = 0;
      if (Error e = co_await net::ReadFull(c, std::as_writable_bytes(std::span(&n, 1)))) co_return Fail(e);
      len = n;
      break;
    }
    default:
      co_return Fail(Error::New("unknown address family " + std::to_string(family), ErrorKind::kInvalid));
  }
  // The port follows the address directly, so one read brings both; the bytes 0x01 0xBB give port
  // 443.
  if (Error e = co_await net::ReadFull(c, std::as_writable_bytes(std::span(buf, len + 2)))) co_return Fail(e);
  const std::uint16_t port = std::uint16_t(buf[len] << 8 | buf[len + 1]);
  // A name is passed on unresolved.
  if (family == 2) co_return net::SocketAddr("udp", std::string(reinterpret_cast<char*>(buf), len), port);
  netip::Addr ip = family == 0 ? netip::Addr::From4({buf[0], buf[1], buf[2], buf[3]})
                               : netip::Addr::From16(*reinterpret_cast<const std::array<std::uint8_t, 16>*>(buf));
  co_return net::SocketAddr("udp", netip::AddrPort(ip, port));
}

}  // namespace

std::vector<std::uint8_t> EncodeAddr(const net::SocketAddr& addr) {
  std::vector<std::uint8_t> out;
  if (addr.AddrPort().IsValid()) {
    const netip::Addr ip = addr.AddrPort().addr().Unmap();
    if (ip.Is4()) {
      const auto a = ip.As4();
      out = {0, a[0], a[1], a[2], a[3]};
    } else {
      const auto a = ip.As16();
      out.resize(17);
      out[0] = 1;
      std::memcpy(out.data() + 1, a.data(), 16);
    }
  } else {
    const std::string& host = addr.Host();
    out.resize(2 + host.size());
    out[0] = 2;
    out[1] = std::uint8_t(host.size());
    if (!host.empty()) std::memcpy(out.data() + 2, host.data(), host.size());
  }
  out.push_back(std::uint8_t(addr.Port() >> 8));
  out.push_back(std::uint8_t(addr.Port()));
  return out;
}

// Also returns the bytes consumed, so the caller can continue right after the address. Truncated
// input and an unknown family both give nullopt.
std::optional<std::pair<net::SocketAddr, size_t>> DecodeAddr(std::span<const std::uint8_t> b) {
  if (b.empty()) return std::nullopt;
  // head counts the bytes before the address: the family, plus the length byte for a name. The
  // name "a.b" thus uses 2 + 3 + 2 = 7 bytes.
  size_t len = 0, head = 1;
  switch (b[0]) {
    case 0:
      len = 4;
      break;
    case 1:
      len = 16;
      break;
    case 2:
      if (b.size() < 2) return std::nullopt;
      len = b[1];
      head = 2;
      break;
    default:
      return std::nullopt;
  }
  // This one check covers the address and port reads below.
  if (b.size() < head + len + 2) return std::nullopt;
  const std::uint16_t port = std::uint16_t(b[head + len] << 8 | b[head + len + 1]);
  const auto* p = b.data() + head;
  if (b[0] == 2)
    return std::pair{net::SocketAddr("udp", std::string(reinterpret_cast<const char*>(p), len), port), head + len + 2};
  std::array<std::uint8_t, 16> a16{};
  // len is 4 or 16 here, since names have already returned.
  std::memcpy(a16.data(), p, len);
  netip::Addr ip = b[0] == 0 ? netip::Addr::From4({p[0], p[1], p[2], p[3]}) : netip::Addr::From16(a16);
  return std::pair{net::SocketAddr("udp", netip::AddrPort(ip, port)), head + len + 2};
}

// Must run before packets are read, and leaves the stream at the first frame. Any nonzero mode
// byte counts as connect.
Task<Result<Request>> ReadRequest(net::NetConn& c) {
  std::uint8_t connect = 0;
  Error e = co_await net::ReadFull(c, std::as_writable_bytes(std::span(&connect, 1)));
  if (e) co_return Fail(Error::Wrap("read UoT request: " + e.Text(), e));
  auto dest = co_await ReadAddr(c);
  if (!dest.has_value()) co_return Fail(Error::Wrap("read UoT request: " + dest.error().Text(), dest.error()));
  co_return Request{connect != 0, std::move(*dest)};
}

Conn::Conn(net::NetConnPtr stream, std::optional<Request> request, bool client)
    : stream_(std::move(stream)), request_(std::move(request)), client_(client) {}

// In connected mode frames carry no address, so the request's destination is reported as the
// sender.
Task<net::packet::WaitReadResult> Conn::WaitReadFrom() {
  net::SocketAddr from;
  if (Connected()) {
    from = request_->destination;
  } else {
    auto a = co_await ReadAddr(*stream_);
    if (!a.has_value()) co_return net::packet::WaitReadResult{{}, nullptr, {}, a.error()};
    from = std::move(*a);
  }
  std::uint8_t lb[2];
  if (Error e = co_await net::ReadFull(*stream_, std::as_writable_bytes(std::span(lb)))) {
    co_return net::packet::WaitReadResult{{}, nullptr, {}, e};
  }
  const size_t len = size_t(lb[0]) << 8 | lb[1];
  // Asks for at least one byte, so an empty packet also has a block to give back. Shared ownership
  // lets the put callback keep the block after this coroutine ends.
  auto block = std::make_shared<pool::Bytes>(pool::Get(std::max<size_t>(len, 1)));
  if (Error e = co_await net::ReadFull(*stream_, std::span(block->data(), len))) {
    pool::Put(std::move(*block));
    co_return net::packet::WaitReadResult{{}, nullptr, {}, e};
  }
  std::span<std::byte> data(block->data(), len);
  // data points into the block, so the caller runs put only once it has finished with the bytes.
  auto put = [block]() mutable { pool::Put(std::move(*block)); };
  co_return net::packet::WaitReadResult{data, std::move(put), std::move(from), Error()};
}

Task<Result<std::pair<size_t, net::SocketAddr>>> Conn::ReadFrom(std::span<std::byte> buf) {
  auto r = co_await WaitReadFrom();
  if (r.err) co_return Fail(r.err);
  // A packet longer than buf is cut and the rest dropped, because the whole frame has already left
  // the stream.
  const size_t n = std::min(buf.size(), r.data.size());
  if (n) std::memcpy(buf.data(), r.data.data(), n);
  if (r.put) r.put();
  co_return std::pair{n, std::move(r.addr)};
}

Task<Result<size_t>> Conn::WriteTo(std::span<const std::byte> buf, const net::SocketAddr& addr) {
  // The length field has two bytes, so 65535 is the largest payload it can express.
  if (buf.size() > 0xFFFF) co_return Fail(Error::New("packet too large", ErrorKind::kInvalid));
  // Held until the write completes, so frames from several tasks cannot interleave and just one of
  // them sees the request as unsent.
  auto guard = co_await write_mu_.Lock();
  std::vector<std::uint8_t> head;
  if (client_ && request_ && !request_sent_) {
    head = EncodeAddr(request_->destination);
    head.insert(head.begin(), std::uint8_t(request_->is_connect ? 1 : 0));
  }
  const std::vector<std::uint8_t> to = Connected() ? std::vector<std::uint8_t>() : EncodeAddr(addr);
  const size_t total = head.size() + to.size() + 2 + buf.size();
  pool::Bytes block = pool::Get(std::int64_t(total));
  std::byte* p = block.data();
  if (!head.empty()) std::memcpy(p, head.data(), head.size());
  p += head.size();
  if (!to.empty()) std::memcpy(p, to.data(), to.size());
  p += to.size();
  p[0] = std::byte(buf.size() >> 8);
  p[1] = std::byte(buf.size() & 0xFF);
  if (!buf.empty()) std::memcpy(p + 2, buf.data(), buf.size());
  Error e = co_await net::WriteAll(*stream_, std::span<const std::byte>(block.data(), total));
  pool::Put(std::move(block));
  if (e) co_return Fail(e);
  // Set only after a successful write, so a failed first packet leaves the request pending.
  request_sent_ = true;
  co_return buf.size();
}

}  // namespace harlix::transport::shadowsocks::uot
