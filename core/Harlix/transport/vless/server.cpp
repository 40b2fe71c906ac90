/*
 * Decodes the header that opens a VLESS stream and puts the response header in front of the first
 * answer. ReadRequest takes the fields off the connection in wire order with exact-length reads,
 * so payload behind the header stays unread for whoever uses the connection next. The add-ons
 * block is read whole by its length byte and then parsed from memory by DecodeAddons. ServerConn
 * keeps a single flag that decides whether a write still has to carry the response header.
 */
#include "Harlix/transport/vless/server.h"

#include <array>
#include <cstring>
#include <vector>

#include "Harlix/common/errors/format.h"

// GCC 12 reports a mismatched delete of the coroutine frames below, which
// Asio allocates and frees through its own pair of operators.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace harlix::transport::vless {
namespace {

// Only reinterprets the memory, without copying, so the buffer behind the span has to live until
// the awaited read into it has finished.
std::span<std::byte> AsBytes(std::span<std::uint8_t> b) { return {reinterpret_cast<std::byte*>(b.data()), b.size()}; }

}  // namespace

net::SocketAddr NamedDestination(const char* network, std::string name, std::uint16_t port) {
  if (auto ip = netip::Addr::Parse(name); ip.has_value()) return net::SocketAddr(network, netip::AddrPort(*ip, port));
  return net::SocketAddr(network, std::move(name), port);
}

namespace {

const Error& ErrInvalidAddons() {
  static const Error e = Error::New("invalid addons");
  return e;
}

// A protocol-buffers varint at `p`, advancing it; nothing when cut short.
std::optional<std::uint64_t> Varint(std::span<const std::uint8_t> b, size_t& p) {
  // Seven bits per byte, lowest group first: AC 02 gives 0x2c + (2 << 7) = 300. The shift runs
  // from 0 to 63, so at most ten bytes are taken, and a tenth byte that still has its top bit set
  // ends in failure.
  std::uint64_t v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (p >= b.size()) return std::nullopt;
    const std::uint8_t byte = b[p++];
    v |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
    if (!(byte & 0x80)) return v;
  }
  return std::nullopt;
}

}  // namespace

Result<Addons> DecodeAddons(std::span<const std::uint8_t> b) {
  Addons a;
  size_t p = 0;
  while (p < b.size()) {
    auto tag = Varint(b, p);
    if (!tag) return Fail(ErrInvalidAddons());
    // The tag packs the field number above three bits of wire type: 0x0A is field 1 with type 2, a
    // length-delimited value.
    const std::uint64_t field = *tag >> 3;
    switch (*tag & 7) {
      case 0:
        if (!Varint(b, p)) return Fail(ErrInvalidAddons());
        break;
      case 1:
      case 5: {
        const size_t n = (*tag & 7) == 1 ? 8 : 4;
        // p never passes b.size(), so this subtraction cannot wrap around.
        if (b.size() - p < n) return Fail(ErrInvalidAddons());
        p += n;
        break;
      }
      case 2: {
        auto len = Varint(b, p);
        // Comparing with the bytes left, rather than adding the length to p, keeps a huge 64-bit
        // length from overflowing the check.
        if (!len || *len > b.size() - p) return Fail(ErrInvalidAddons());
        auto value = b.subspan(p, *len);
        p += *len;
        // A repeated field replaces the earlier value, so the last one wins. Other field numbers
        // are stepped over because p has already moved.
        if (field == 1) a.flow.assign(value.begin(), value.end());
        if (field == 2) a.seed.assign(value.begin(), value.end());
        break;
      }
      default:
        return Fail(ErrInvalidAddons());
    }
  }
  return a;
}

Task<Result<Request>> ReadRequest(net::NetConn& c) {
  // One version byte, 16 id bytes and the length of the add-ons, which the single length byte
  // limits to 255.
  std::uint8_t head[18];
  if (Error e = co_await net::ReadFull(c, AsBytes(head))) co_return Fail(e);
  if (head[0] != 0) co_return Fail(Errorf("unknown version: %d", static_cast<int>(head[0])));
  Request req;
  std::memcpy(req.id.bytes.data(), head + 1, 16);
  if (head[17] > 0) {
    std::vector<std::uint8_t> addons(head[17]);
    if (Error e = co_await net::ReadFull(c, AsBytes(std::span(addons)))) co_return Fail(e);
    auto decoded = DecodeAddons(addons);
    if (!decoded) co_return Fail(decoded.error());
    req.addons = std::move(*decoded);
  }
  std::uint8_t cmd[4];  // command, port, address type
  // The command is read alone because a multiplexed request ends here; asking for the port and
  // address type too would swallow the first bytes of its payload.
  if (Error e = co_await net::ReadFull(c, AsBytes(std::span(cmd, 1)))) co_return Fail(e);
  req.command = cmd[0];
  if (req.command == kCommandMux) co_return req;
  if (Error e = co_await net::ReadFull(c, AsBytes(std::span(cmd + 1, 3)))) co_return Fail(e);
  // The port is big-endian: 01 BB gives 443.
  const std::uint16_t port = static_cast<std::uint16_t>((cmd[1] << 8) | cmd[2]);
  // Commands other than UDP are labelled "tcp", including unknown ones, so the caller has to look
  // at the command before relying on the network name.
  const char* network = req.command == kCommandUDP ? "udp" : "tcp";
  switch (cmd[3]) {
    case kAtypIPv4:
    case kAtypIPv6: {
      std::array<std::uint8_t, 16> ip{};
      const size_t n = cmd[3] == kAtypIPv4 ? 4 : 16;
      if (Error e = co_await net::ReadFull(c, AsBytes(std::span(ip).first(n)))) co_return Fail(e);
      const netip::Addr addr = n == 4 ? netip::Addr::From4({ip[0], ip[1], ip[2], ip[3]}) : netip::Addr::From16(ip);
      req.destination = net::SocketAddr(network, netip::AddrPort(addr, port));
      break;
    }
    case kAtypDomainName: {
      std::uint8_t len = 0;
      if (Error e = co_await net::ReadFull(c, AsBytes(std::span(&len, 1)))) co_return Fail(e);
      std::string name(len, '\0');
      if (Error e = co_await net::ReadFull(c, std::as_writable_bytes(std::span(name)))) co_return Fail(e);
      req.destination = NamedDestination(network, std::move(name), port);
      break;
    }
    default:
      co_return Fail(Errorf("unknown address type: %d", static_cast<int>(cmd[3])));
  }
  co_return req;
}

Task<Result<size_t>> ServerConn::Write(std::span<const std::byte> buf) {
  if (written_) co_return co_await inner_->Write(buf);
  // The vector starts zeroed, which already makes its first two bytes the 00 00 header. An empty
  // first write therefore still sends the header.
  std::vector<std::byte> out(2 + buf.size());
  if (!buf.empty()) std::memcpy(out.data() + 2, buf.data(), buf.size());
  // Set before the write is awaited, so a later call does not add the header again even if this
  // one fails.
  written_ = true;
  if (Error e = co_await net::WriteAll(*inner_, out)) co_return Fail(e);
  // The two header bytes are left out of the count, since the caller only knows about its own
  // buffer.
  co_return buf.size();
}

}  // namespace harlix::transport::vless

#pragma GCC diagnostic pop
