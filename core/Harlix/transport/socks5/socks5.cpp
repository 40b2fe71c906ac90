/*
 * Converts SOCKS5 addresses between text, IP and wire form, serves the handshake, and wraps UDP
 * payloads in their header. SplitAddr does the bounds check for wire addresses held in memory:
 * AddrString, UDPAddr and DecodeUDPPacket work on the span it returns. The handshake runs in a
 * fixed order on one connection: method choice, user name and password if required, request, local
 * address, callback, reply. Refused credentials are answered before the error is returned, while a
 * refused request ends without a reply.
 */
#include "Harlix/transport/socks5/socks5.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "Harlix/common/errors/format.h"
#include "Harlix/common/netip/addr.h"
#include "Harlix/common/netip/host.h"

namespace harlix::transport::socks5 {
namespace {

constexpr std::uint8_t kVersion = 5;
constexpr std::uint8_t kAuthNone = 0;
constexpr std::uint8_t kAuthUserPass = 2;

const Error& ErrAuthFailed() {
  static const Error e = Error::New("auth failed", ErrorKind::kPermission);
  return e;
}

std::span<std::byte> Bytes(std::span<std::uint8_t> b) { return std::as_writable_bytes(b); }
std::span<const std::byte> Bytes(std::span<const std::uint8_t> b) { return std::as_bytes(b); }

// High byte first: port 443 is appended as 0x01, 0xbb.
void PutPort(Addr& a, std::uint16_t port) {
  a.push_back(static_cast<std::uint8_t>(port >> 8));
  a.push_back(static_cast<std::uint8_t>(port & 0xff));
}

Addr FromIP(const netip::Addr& ip, std::uint16_t port) {
  Addr a;
  const netip::Addr v = ip.Unmap();
  if (v.Is4()) {
    const auto b = v.As4();
    a.push_back(kAtypIPv4);
    a.insert(a.end(), b.begin(), b.end());
  } else {
    const auto b = ip.As16();
    a.push_back(kAtypIPv6);
    a.insert(a.end(), b.begin(), b.end());
  }
  PutPort(a, port);
  return a;
}

// The bytes of the address form that starts with `type`, after the type
// (and, for a name, after its length byte).
size_t RestLen(std::uint8_t type, std::uint8_t name_len) {
  switch (type) {
    case kAtypIPv4:
      return 4 + 2;
    case kAtypIPv6:
      return 16 + 2;
    case kAtypDomainName:
      // The sum is computed as int, so a 255-byte name gives 257 and does not wrap at 8 bits.
      return name_len + 2;
    default:
      return 0;
  }
}

// Sends the sub-negotiation failure (its own failure does not matter).
Task<Error> RefuseAuth(net::NetConn& c) {
  // The same two-byte shape as the success answer {1, 0} in ServerHandshake; the second byte tells
  // them apart.
  static constexpr std::array<std::uint8_t, 2> kRefused = {1, 1};
  co_await net::WriteAll(c, Bytes(std::span<const std::uint8_t>(kRefused)));
  co_return ErrAuthFailed();
}

}  // namespace

// The code is kept as a typed detail beside the text, so SocksErrorCode can get it back without
// parsing the message.
Error SocksError(std::uint8_t code) {
  return Error::WithDetail<std::uint8_t>(Sprintf("SOCKS error: %d", static_cast<int>(code)),
                                         std::make_shared<const std::uint8_t>(code), ErrorKind::kInvalid);
}

std::optional<std::uint8_t> SocksErrorCode(const Error& err) {
  if (auto code = err.Detail<std::uint8_t>()) return *code;
  return std::nullopt;
}

Addr ParseAddr(std::string_view hostport) {
  auto split = netip::SplitHostPort(hostport);
  if (!split) return {};
  const auto& [host, port_text] = *split;
  std::uint16_t port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // from_chars stops at the first character that is no digit, so the end check is what refuses
  // "80x"; 70000 does not fit in 16 bits and is refused through ec.
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size()) return {};
  // Tried before the name form, so an IP literal is sent as type 1 or 4 and not as a name.
  if (auto ip = netip::Addr::Parse(host)) return FromIP(*ip, port);
  // A name of zero bytes is no address: peers read it as a malformed request;
  // one with bytes no host name holds would be written as it is into another
  // proxy's request.
  if (!netip::IsValidHost(host)) return {};
  // The length has one byte on the wire, so a name above 255 bytes must have been refused by now
  // or the cast would cut it short.
  Addr a = {kAtypDomainName, static_cast<std::uint8_t>(host.size())};
  a.insert(a.end(), host.begin(), host.end());
  PutPort(a, port);
  return a;
}

Addr ParseAddrToSocksAddr(const net::SocketAddr& addr) {
  if (!addr.IsNamed() && addr.AddrPort().IsValid()) return FromIP(addr.AddrPort().addr(), addr.Port());
  if (!addr.IsValid()) return {};
  return ParseAddr(addr.String());
}

std::span<const std::uint8_t> SplitAddr(std::span<const std::uint8_t> b) {
  if (b.empty()) return {};
  size_t need = 0;
  switch (b[0]) {
    case kAtypIPv4:
    case kAtypIPv6:
      // Type byte included, this is 7 bytes for IPv4 and 19 for IPv6.
      need = 1 + RestLen(b[0], 0);
      break;
    case kAtypDomainName:
      // The length byte has to be there before b[1] is read.
      if (b.size() < 2) return {};
      // For "example.com" this is 2 + 11 + 2 = 15 bytes.
      need = 2 + RestLen(b[0], b[1]);
      break;
    default:
      return {};
  }
  // Extra bytes after the address are allowed and left out of the result; DecodeUDPPacket finds
  // the payload that way.
  if (b.size() < need) return {};
  return b.first(need);
}

std::string AddrString(std::span<const std::uint8_t> a) {
  // Cuts off trailing bytes, so the last two bytes are the port and the indexing below stays in
  // range.
  a = SplitAddr(a);
  if (a.empty()) return ":";
  std::string host;
  const std::uint16_t port = static_cast<std::uint16_t>(a[a.size() - 2] << 8 | a[a.size() - 1]);
  if (a[0] == kAtypIPv4) {
    host = netip::Addr::From4({a[1], a[2], a[3], a[4]}).String();
  } else if (a[0] == kAtypIPv6) {
    std::array<std::uint8_t, 16> b{};
    std::copy_n(a.begin() + 1, 16, b.begin());
    host = netip::Addr::From16(b).String();
  } else {
    // The name has no terminator on the wire; its length comes from a[1] and its text starts after
    // the type and length bytes.
    host.assign(reinterpret_cast<const char*>(a.data() + 2), a[1]);
  }
  return netip::JoinHostPort(host, std::to_string(port));
}

std::optional<net::SocketAddr> UDPAddr(std::span<const std::uint8_t> a) {
  a = SplitAddr(a);
  // A name would have to be resolved first, which is not done here.
  if (a.empty() || a[0] == kAtypDomainName) return std::nullopt;
  auto ap = netip::AddrPort::Parse(AddrString(a));
  if (!ap) return std::nullopt;
  return net::SocketAddr("udp", *ap);
}

Task<Result<Addr>> ReadAddr(net::NetConn& c) {
  std::array<std::uint8_t, 2> head{};
  // Only the type byte is read at first, since it decides how much follows; reading more could
  // take bytes that belong to whatever comes after the address.
  if (Error e = co_await net::ReadFull(c, Bytes(std::span(head).first(1)))) co_return Fail(e);
  Addr a = {head[0]};
  switch (head[0]) {
    case kAtypIPv4:
    case kAtypIPv6:
      break;
    case kAtypDomainName:
      if (Error e = co_await net::ReadFull(c, Bytes(std::span(head).subspan(1, 1)))) co_return Fail(e);
      a.push_back(head[1]);
      break;
    default:
      co_return Fail(SocksError(8));
  }
  const size_t at = a.size();
  // Grows the vector once and reads the rest in place. For the IP types head[1] is still 0 and
  // RestLen ignores it; an 11-byte name grows from 2 to 15 bytes.
  a.resize(at + RestLen(head[0], head[1]));
  if (Error e = co_await net::ReadFull(c, Bytes(std::span(a).subspan(at)))) co_return Fail(e);
  co_return a;
}

// GCC 12 reports a mismatched delete of this coroutine's frame, which Asio
// allocates and frees through its own pair of operators.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
Task<Result<ServerRequest>> ServerHandshake(net::NetConn& c, component::auth::AuthenticatorPtr auth,
                                            std::function<void(const ServerRequest&)> before_reply) {
  // Reused by every step below. The lengths come from single bytes, so a read into it asks for at
  // most 255.
  std::array<std::uint8_t, 256> buf{};
  // Version and method count (the version was chosen by the caller's peek).
  if (Error e = co_await net::ReadFull(c, Bytes(std::span(buf).first(2)))) co_return Fail(e);
  const size_t methods = buf[1];
  if (Error e = co_await net::ReadFull(c, Bytes(std::span(buf).first(methods)))) co_return Fail(e);
  // Without an authenticator, a list holding just the user/password method still goes through the
  // sub-negotiation, and AlwaysValid accepts the result. A list such as {1, 2} does not match and
  // is answered with kAuthNone.
  if (methods == 1 && buf[0] == kAuthUserPass && !auth) auth = component::auth::AlwaysValid();

  ServerRequest req;
  if (auth) {
    const std::array<std::uint8_t, 2> choice = {kVersion, kAuthUserPass};
    if (Error e = co_await net::WriteAll(c, Bytes(std::span<const std::uint8_t>(choice)))) co_return Fail(e);
    // Sub-negotiation version (not checked) and the user name's length.
    if (Error e = co_await net::ReadFull(c, Bytes(std::span(buf).first(2)))) co_return Fail(e);
    const size_t user_len = buf[1];
    // Refused at once, before the password length is read, so the client gets its answer without
    // having to send more.
    if (user_len == 0) co_return Fail(co_await RefuseAuth(c));
    if (Error e = co_await net::ReadFull(c, Bytes(std::span(buf).first(user_len)))) co_return Fail(e);
    // Copied out now because the password is read into the same buffer.
    req.user.assign(reinterpret_cast<const char*>(buf.data()), user_len);
    if (Error e = co_await net::ReadFull(c, Bytes(std::span(buf).first(1)))) co_return Fail(e);
    const size_t pass_len = buf[0];
    if (pass_len == 0) co_return Fail(co_await RefuseAuth(c));
    if (Error e = co_await net::ReadFull(c, Bytes(std::span(buf).first(pass_len)))) co_return Fail(e);
    // A view into buf, valid only until the next read overwrites it; Verify has to run before
    // that.
    const std::string_view pass(reinterpret_cast<const char*>(buf.data()), pass_len);
    if (!auth->Verify(req.user, pass)) co_return Fail(co_await RefuseAuth(c));
    const std::array<std::uint8_t, 2> ok = {1, 0};
    if (Error e = co_await net::WriteAll(c, Bytes(std::span<const std::uint8_t>(ok)))) co_return Fail(e);
  } else {
    const std::array<std::uint8_t, 2> choice = {kVersion, kAuthNone};
    if (Error e = co_await net::WriteAll(c, Bytes(std::span<const std::uint8_t>(choice)))) co_return Fail(e);
  }

  // Version, command, reserved; then the target.
  if (Error e = co_await net::ReadFull(c, Bytes(std::span(buf).first(3)))) co_return Fail(e);
  req.command = buf[1];
  auto target = co_await ReadAddr(c);
  if (!target) co_return Fail(target.error());
  // A name with bytes no host name holds is refused like an address type the
  // server does not serve, without a reply.
  if ((*target)[0] == kAtypDomainName &&
      !netip::IsValidHost(std::string_view(reinterpret_cast<const char*>(target->data() + 2), (*target)[1]))) {
    co_return Fail(SocksError(8));
  }
  req.target = std::move(*target);
  // Checked after the address was read, so a request with both an unknown address type and an
  // unsupported command fails with code 8, not 7.
  if (req.command != kCmdConnect && req.command != kCmdUDPAssociate) co_return Fail(SocksError(7));

  const Addr bound = ParseAddrToSocksAddr(c.LocalAddr());
  // Comes before the callback, so an unusable local address does not trigger before_reply.
  if (bound.empty()) co_return Fail(SocksError(8));
  // The write below can still fail, so a callback may have run for a handshake that returns an
  // error; what it set up must be undone by its owner.
  if (before_reply) before_reply(req);
  // The reply is put together in the frame: `buf` is free again, and the
  // bound address (an IP address, not a name) fits in it.
  buf[0] = kVersion;
  buf[1] = 0;
  buf[2] = 0;
  if (bound.size() > buf.size() - 3) co_return Fail(SocksError(8));
  std::copy(bound.begin(), bound.end(), buf.begin() + 3);
  // 10 bytes in all for an IPv4 local address, 22 for an IPv6 one.
  const auto reply = std::span<const std::uint8_t>(buf).first(3 + bound.size());
  if (Error e = co_await net::WriteAll(c, Bytes(reply))) co_return Fail(e);
  co_return req;
}
#pragma GCC diagnostic pop

Result<std::vector<std::uint8_t>> EncodeUDPPacket(std::span<const std::uint8_t> addr,
                                                  std::span<const std::uint8_t> payload) {
  // Only emptiness is checked; addr must already be one complete address in wire form, because its
  // bytes are copied unchanged.
  if (addr.empty()) return Fail(Error::New("address is invalid", ErrorKind::kInvalid));
  std::vector<std::uint8_t> out = {0, 0, 0};
  out.reserve(3 + addr.size() + payload.size());
  out.insert(out.end(), addr.begin(), addr.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Result<UDPPacketView> DecodeUDPPacket(std::span<const std::uint8_t> d) {
  // Makes the three header bytes and the start of an address readable; SplitAddr then checks the
  // address's real length.
  if (d.size() < 5) return Fail(Error::New("insufficient length of packet", ErrorKind::kInvalid));
  if (d[0] != 0 || d[1] != 0) return Fail(Error::New("reserved fields should be zero", ErrorKind::kInvalid));
  if (d[2] != 0) return Fail(Error::New("discarding fragmented payload", ErrorKind::kInvalid));
  auto addr = SplitAddr(d.subspan(3));
  if (addr.empty()) return Fail(Error::New("failed to read UDP header", ErrorKind::kInvalid));
  // The payload may be empty. Both spans point into d, so the caller must keep the datagram alive
  // and unchanged while using them.
  return UDPPacketView{addr, d.subspan(3 + addr.size())};
}

}  // namespace harlix::transport::socks5
