/*
 * Builds the VLESS request header and carries streams and datagrams over an existing connection.
 * Client holds the id and add-ons and makes a Conn per stream, wrapped in the Vision layer for one
 * exact flow. Conn does its handshake lazily: the first Write sends the header, the first Read
 * takes the response header, and afterwards both pass straight through. PacketConn sits on such a
 * stream and puts a two-byte length before each datagram.
 */
#include "Harlix/transport/vless/vless.h"

#include <cstring>

#include "Harlix/common/pool/alloc.h"
#include "Harlix/transport/vless/vision.h"

namespace harlix::transport::vless {
namespace {

std::span<std::byte> AsBytes(std::span<std::uint8_t> b) { return {reinterpret_cast<std::byte*>(b.data()), b.size()}; }

}  // namespace

const Error& ErrUnexpectedVersion() {
  static const Error e = Error::New("unexpected response version");
  return e;
}

const Error& ErrShortBuffer() {
  static const Error e = Error::New("short buffer");
  return e;
}

// Each field is a tag, a length in groups of seven bits with the lowest first, and the bytes. A
// length of 300 goes out as ac 02: 0x2c with the continuation bit, then 300 >> 7 = 2.
std::vector<std::uint8_t> EncodeAddons(const Addons& a) {
  std::vector<std::uint8_t> out;
  auto field = [&out](std::uint8_t tag, std::span<const std::uint8_t> v) {
    if (v.empty()) return;
    out.push_back(tag);
    size_t n = v.size();
    while (n >= 0x80) {
      out.push_back(static_cast<std::uint8_t>(n | 0x80));
      n >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(n));
    out.insert(out.end(), v.begin(), v.end());
  };
  field(0x0a, {reinterpret_cast<const std::uint8_t*>(a.flow.data()), a.flow.size()});
  field(0x12, a.seed);
  return out;
}

// Layout: version 0, the 16 id bytes, the add-ons' length and bytes, command, port with the high
// byte first, address type, address. The add-ons' length is a single byte, so their encoding must
// stay within 255 bytes.
std::vector<std::uint8_t> EncodeRequestHeader(const common::utils::UUID& id, const std::optional<Addons>& addons,
                                              const DstAddr& dst) {
  std::vector<std::uint8_t> h;
  h.reserve(22 + 256);
  h.push_back(0);
  h.insert(h.end(), id.bytes.begin(), id.bytes.end());
  const std::vector<std::uint8_t> a = addons ? EncodeAddons(*addons) : std::vector<std::uint8_t>{};
  h.push_back(static_cast<std::uint8_t>(a.size()));
  h.insert(h.end(), a.begin(), a.end());
  // `mux` is looked at before `udp` and wins when both are set; port and address are then left
  // out.
  if (dst.mux) {
    h.push_back(kCommandMux);
    return h;
  }
  h.push_back(dst.udp ? kCommandUDP : kCommandTCP);
  h.push_back(static_cast<std::uint8_t>(dst.port >> 8));
  h.push_back(static_cast<std::uint8_t>(dst.port));
  h.push_back(dst.addr_type);
  h.insert(h.end(), dst.addr.begin(), dst.addr.end());
  return h;
}

Result<ClientPtr> Client::New(std::string_view uuid, std::optional<Addons> addons) {
  // The constructor is private, so make_shared cannot reach it.
  std::shared_ptr<Client> c(new Client());
  c->id_ = common::utils::UUIDMap(uuid);
  c->addons_ = std::move(addons);
  return ClientPtr(std::move(c));
}

// `c` is copied into the stream and not moved, because the Vision layer is given the same
// connection as well. The flow must match kXRV in full; a longer name that starts with it gets the
// plain stream.
Result<net::NetConnPtr> Client::StreamConn(net::NetConnPtr c, DstAddr dst) const {
  auto stream = std::make_shared<Conn>(c, id_, addons_, std::move(dst));
  if (!addons_ || addons_->flow != kXRV) return net::NetConnPtr(std::move(stream));
  auto vision = VisionConn::New(std::move(stream), c, id_);
  if (!vision) return Fail(vision.error());
  return net::NetConnPtr(std::move(*vision));
}

Task<Result<size_t>> Conn::Write(std::span<const std::byte> buf) {
  if (sent_) co_return co_await inner_->Write(buf);
  std::vector<std::uint8_t> h = EncodeRequestHeader(id_, addons_, dst_);
  const auto* p = reinterpret_cast<const std::uint8_t*>(buf.data());
  h.insert(h.end(), p, p + buf.size());
  if (Error e = co_await net::WriteAll(*inner_, AsBytes(std::span(h)))) co_return Fail(e);
  // Set after the write has succeeded, so that a failed one leaves the header due. The size
  // returned counts the caller's bytes and not the header's.
  sent_ = true;
  co_return buf.size();
}

Task<Result<size_t>> Conn::Read(std::span<std::byte> buf) {
  if (!received_) {
    std::uint8_t head[2];
    if (Error e = co_await net::ReadFull(*inner_, AsBytes(head))) co_return Fail(e);
    if (head[0] != 0) co_return Fail(ErrUnexpectedVersion());
    if (head[1] > 0) {
      // Add-ons of the response are skipped unread; a failure here shows on
      // the next read.
      std::vector<std::uint8_t> skip(head[1]);
      Error ignored = co_await net::ReadFull(*inner_, AsBytes(std::span(skip)));
      (void)ignored;
    }
    received_ = true;
  }
  co_return co_await inner_->Read(buf);
}

// The 16-bit length limits a datagram to 65535 bytes; 300 bytes are announced as 01 2c. The stream
// beneath may put its request header before the first one.
Task<Result<size_t>> PacketConn::WriteTo(std::span<const std::byte> buf, const net::SocketAddr&) {
  if (buf.size() > 65535) co_return Fail(Error::New("vless: datagram too large"));
  std::vector<std::byte> out(2 + buf.size());
  out[0] = std::byte(buf.size() >> 8);
  out[1] = std::byte(buf.size() & 0xff);
  if (!buf.empty()) std::memcpy(out.data() + 2, buf.data(), buf.size());
  auto n = co_await conn_->Write(out);
  if (!n.has_value()) co_return Fail(n.error());
  co_return buf.size();
}

Task<Result<std::pair<size_t, net::SocketAddr>>> PacketConn::ReadFrom(std::span<std::byte> buf) {
  std::uint8_t len[2];
  if (Error e = co_await net::ReadFull(*conn_, AsBytes(len))) co_return Fail(e);
  const size_t n = (len[0] << 8) | len[1];
  if (buf.size() < n) co_return Fail(ErrShortBuffer());
  if (Error e = co_await net::ReadFull(*conn_, buf.first(n))) co_return Fail(e);
  co_return std::pair{n, remote_};
}

Task<net::packet::WaitReadResult> PacketConn::WaitReadFrom() {
  net::packet::WaitReadResult r;
  std::uint8_t len[2];
  if (Error e = co_await net::ReadFull(*conn_, AsBytes(len))) {
    r.err = e;
    co_return r;
  }
  const size_t n = (len[0] << 8) | len[1];
  r.addr = remote_;
  // An empty datagram is a valid result: the address is set, there are no data and `put` stays
  // unset.
  if (n == 0) co_return r;
  auto block = std::make_unique<common::pool::Bytes>(common::pool::Get(static_cast<std::int64_t>(n)));
  if (Error e = co_await net::ReadFull(*conn_, block->span())) {
    common::pool::Put(std::move(*block));
    r.err = e;
    r.addr = {};
    co_return r;
  }
  r.data = block->span();
  // The closure takes over the pool block, and `put` gives it back, so `data` may be used until
  // then. Moving the unique_ptr leaves the block object where it is, which keeps the span taken
  // above valid.
  r.put = [b = std::move(block)]() mutable { common::pool::Put(std::move(*b)); };
  co_return r;
}

}  // namespace harlix::transport::vless
