/*
 * Turns IP addresses, address-port pairs and prefixes into text and back, and tests addresses
 * against well-known ranges. An address is sixteen bytes plus a bit length that says how many of
 * them count, so one set of loops serves both families. AddrPort::Parse goes through SplitHostPort
 * and then Addr::Parse; Prefix::Parse cuts at the last slash and hands the front part to
 * Addr::Parse. Text that does not parse comes back as an error of kind kInvalid.
 */
#include "Harlix/common/netip/addr.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace harlix::netip {
namespace {

// Longer than any address text (45 characters for IPv6 with an IPv4 tail).
constexpr size_t kMaxAddressText = 64;
// Interface names are at most 15 characters, numeric zones fewer.
constexpr size_t kMaxZone = 64;

}  // namespace

Addr Addr::From4(std::array<std::uint8_t, 4> b) {
  Addr a;
  // The other twelve bytes stay zero. Equality and ordering compare all sixteen, so stray bytes
  // there would make equal IPv4 addresses differ.
  std::memcpy(a.bytes_.data(), b.data(), 4);
  a.bits_ = 32;
  return a;
}

Addr Addr::From16(std::array<std::uint8_t, 16> b, std::string zone) {
  Addr a;
  a.bytes_ = b;
  a.bits_ = 128;
  a.zone_ = std::move(zone);
  return a;
}

Addr Addr::IPv6Loopback() {
  std::array<std::uint8_t, 16> b{};
  b[15] = 1;
  return From16(b);
}

Result<Addr> Addr::Parse(std::string_view s) {
  auto bad = [&] {
    return Fail(Error::New("ParseAddr(" + std::string(s.empty() ? "" : "\"") + std::string(s) +
                               (s.empty() ? "" : "\"") + "): unable to parse IP",
                           ErrorKind::kInvalid));
  };
  // The system parser reads a C string: an embedded NUL would end the text
  // early and let trailing bytes pass unseen.
  if (s.empty() || s.find('\0') != std::string_view::npos) return bad();
  std::string text(s);
  std::string zone;
  if (text.find(':') == std::string::npos) {
    if (text.size() > kMaxAddressText) return bad();
    std::array<std::uint8_t, 4> b{};
    if (inet_pton(AF_INET, text.c_str(), b.data()) != 1) return bad();
    return From4(b);
  }
  // The first '%' ends the address and the rest is the zone, further '%' included: "fe80::1%a%b"
  // has the zone "a%b". An empty zone, as in "fe80::1%", is refused.
  if (auto pct = text.find('%'); pct != std::string::npos) {
    zone = text.substr(pct + 1);
    text.resize(pct);
    if (zone.empty() || zone.size() > kMaxZone) return bad();
  }
  // The address and its zone are bounded apart: the address prints in a
  // form of its own (an IPv4-compatible one as "::a.b.c.d", longer than
  // "::a:b"), the zone as it was, so whatever parses prints to a text that
  // parses again.
  if (text.size() > kMaxAddressText) return bad();
  std::array<std::uint8_t, 16> b{};
  if (inet_pton(AF_INET6, text.c_str(), b.data()) != 1) return bad();
  return From16(b, std::move(zone));
}

bool Addr::Is4In6() const {
  if (!Is6()) return false;
  for (int i = 0; i < 10; ++i) {
    if (bytes_[i] != 0) return false;
  }
  return bytes_[10] == 0xff && bytes_[11] == 0xff;
}

Addr Addr::Unmap() const {
  if (!Is4In6()) return *this;
  // A zone on the mapped address is lost here, since IPv4 addresses carry none.
  return From4({bytes_[12], bytes_[13], bytes_[14], bytes_[15]});
}

bool Addr::IsLoopback() const {
  if (Is4()) return bytes_[0] == 127;
  // Equality also compares zones, so the constant takes on this address's zone first; without that
  // "::1%eth0" would not count as loopback.
  if (Is6()) return *this == IPv6Loopback().WithZone(zone_);
  return false;
}

bool Addr::IsUnspecified() const {
  if (!IsValid()) return false;
  for (int i = 0; i < bits_ / 8; ++i) {
    if (bytes_[i] != 0) return false;
  }
  return true;
}

bool Addr::IsPrivate() const {
  if (Is4()) {
    // The mask keeps the top four bits of the second byte, so 172.16 to 172.31 match: 31 & 0xf0 is
    // 16, while 32 & 0xf0 is 32.
    return bytes_[0] == 10 || (bytes_[0] == 172 && (bytes_[1] & 0xf0) == 16) || (bytes_[0] == 192 && bytes_[1] == 168);
  }
  if (Is6()) return (bytes_[0] & 0xfe) == 0xfc;
  return false;
}

bool Addr::IsLinkLocalUnicast() const {
  if (Is4()) return bytes_[0] == 169 && bytes_[1] == 254;
  // Ten bits are fixed, so the second byte may run from 0x80 to 0xbf.
  if (Is6()) return bytes_[0] == 0xfe && (bytes_[1] & 0xc0) == 0x80;
  return false;
}

bool Addr::IsMulticast() const {
  if (Is4()) return (bytes_[0] & 0xf0) == 0xe0;
  if (Is6()) return bytes_[0] == 0xff;
  return false;
}

Addr Addr::WithZone(std::string zone) const {
  Addr a = *this;
  if (a.Is6()) a.zone_ = std::move(zone);
  return a;
}

std::array<std::uint8_t, 16> Addr::As16() const {
  if (Is4()) {
    std::array<std::uint8_t, 16> b{};
    // IPv4 comes out in its mapped form, ::ffff:a.b.c.d, with the address in bytes 12 to 15 and
    // not in the first four as it is stored.
    b[10] = b[11] = 0xff;
    std::memcpy(b.data() + 12, bytes_.data(), 4);
    return b;
  }
  return bytes_;
}

std::array<std::uint8_t, 4> Addr::As4() const {
  // A mapped address gives its IPv4 tail. Another IPv6 address gives just its first four bytes, so
  // check the family before calling.
  const std::uint8_t* p = Is4In6() ? bytes_.data() + 12 : bytes_.data();
  return {p[0], p[1], p[2], p[3]};
}

std::string Addr::String() const {
  char buf[INET6_ADDRSTRLEN + 1];
  if (Is4()) {
    // Written here: the C library formats IPv4 through printf, and a
    // connection's path turns several addresses into text.
    char* at = buf;
    for (int i = 0; i < 4; ++i) {
      if (i > 0) *at++ = '.';
      // to_chars writes no terminator, which is why the string is built from the range buf to at.
      // The longest text, 15 characters, fits the buffer.
      at = std::to_chars(at, buf + sizeof buf, static_cast<unsigned>(bytes_[static_cast<size_t>(i)])).ptr;
    }
    return std::string(buf, at);
  }
  if (Is6()) {
    inet_ntop(AF_INET6, bytes_.data(), buf, sizeof buf);
    std::string s = buf;
    if (!zone_.empty()) s += "%" + zone_;
    return s;
  }
  return "invalid IP";
}

Addr Addr::Next() const {
  Addr a = *this;
  for (int i = bits_ / 8 - 1; i >= 0; --i) {
    if (++a.bytes_[i] != 0) return a;
  }
  return Addr();
}

Addr Addr::Prev() const {
  Addr a = *this;
  for (int i = bits_ / 8 - 1; i >= 0; --i) {
    if (a.bytes_[i]-- != 0) return a;
  }
  return Addr();
}

std::strong_ordering operator<=>(const Addr& a, const Addr& b) {
  // Unset addresses sort first, then IPv4, then IPv6. The bytes are in network order, so memcmp
  // orders them by numeric value.
  if (auto c = a.bits_ <=> b.bits_; c != 0) return c;
  if (int c = std::memcmp(a.bytes_.data(), b.bytes_.data(), 16); c != 0) {
    return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  return a.zone_ <=> b.zone_;
}

Result<AddrPort> AddrPort::Parse(std::string_view s) {
  auto hp = SplitHostPort(s);
  if (!hp) return Fail(hp.error());
  auto ip = Addr::Parse(hp->first);
  if (!ip) return Fail(ip.error());
  unsigned port = 0;
  auto& ps = hp->second;
  auto [p, ec] = std::from_chars(ps.data(), ps.data() + ps.size(), port);
  // The end pointer must reach the end of the text, or "80x" would pass as 80. A value such as
  // 65536 fits in unsigned and needs the range test before the cast below.
  if (ps.empty() || ec != std::errc() || p != ps.data() + ps.size() || port > 65535) {
    return Fail(Error::New("invalid port \"" + ps + "\" parsing \"" + std::string(s) + "\"", ErrorKind::kInvalid));
  }
  if (ip->Is4() && s.front() == '[') {
    return Fail(
        Error::New("invalid ip:port \"" + std::string(s) + "\", square brackets can only be used with IPv6 addresses",
                   ErrorKind::kInvalid));
  }
  return AddrPort(*ip, static_cast<std::uint16_t>(port));
}

std::string AddrPort::String() const {
  if (addr_.Is6()) return "[" + addr_.String() + "]:" + std::to_string(port_);
  return addr_.String() + ":" + std::to_string(port_);
}

Result<Prefix> Prefix::Parse(std::string_view s) {
  auto slash = s.rfind('/');
  if (slash == std::string_view::npos) {
    return Fail(Error::New("netip.ParsePrefix(\"" + std::string(s) + "\"): no '/'", ErrorKind::kInvalid));
  }
  auto ip = Addr::Parse(s.substr(0, slash));
  if (!ip)
    return Fail(Error::New("netip.ParsePrefix(\"" + std::string(s) + "\"): " + ip.error().Text(), ErrorKind::kInvalid));
  if (!ip->Zone().empty()) {
    return Fail(Error::New("netip.ParsePrefix(\"" + std::string(s) + "\"): IPv6 zones cannot be present in a prefix",
                           ErrorKind::kInvalid));
  }
  std::string_view bs = s.substr(slash + 1);
  int bits = -1;
  auto [p, ec] = std::from_chars(bs.data(), bs.data() + bs.size(), bits);
  // Digits only: from_chars would take "-0" as 0, a prefix matching everything.
  if (bs.empty() || bs[0] < '0' || bs[0] > '9' || ec != std::errc() || p != bs.data() + bs.size() || bits < 0 ||
      bits > ip->BitLen() || (bs.size() > 1 && bs[0] == '0')) {
    return Fail(
        Error::New("netip.ParsePrefix(\"" + std::string(s) + "\"): bad bits after slash: \"" + std::string(bs) + "\"",
                   ErrorKind::kInvalid));
  }
  return Prefix(*ip, bits);
}

bool Prefix::Contains(const Addr& a) const {
  if (!IsValid() || !a.IsValid() || a.BitLen() != addr_.BitLen() || !a.Zone().empty()) return false;
  const std::uint8_t* x = a.data();
  const std::uint8_t* y = addr_.data();
  int full = bits_ / 8, rem = bits_ % 8;
  if (std::memcmp(x, y, full) != 0) return false;
  // Needed before the partial byte is read: for a /128, full is 16, one past the last byte.
  if (rem == 0) return true;
  std::uint8_t mask = static_cast<std::uint8_t>(0xff << (8 - rem));
  return (x[full] & mask) == (y[full] & mask);
}

Prefix Prefix::Masked() const {
  if (!IsValid()) return *this;
  auto b = addr_.As16();
  // As16 places IPv4 at byte 12, so bit 0 of the prefix is found there.
  int off = addr_.Is4() ? 12 : 0;
  for (int i = 0; i < addr_.BitLen(); ++i) {
    if (i >= bits_) b[off + i / 8] &= static_cast<std::uint8_t>(~(0x80 >> (i % 8)));
  }
  Addr m = addr_.Is4() ? Addr::From4({b[12], b[13], b[14], b[15]}) : Addr::From16(b);
  return Prefix(m, bits_);
}

std::string Prefix::String() const {
  if (!IsValid()) return "invalid Prefix";
  return addr_.String() + "/" + std::to_string(bits_);
}

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hp) {
  auto err = [&](std::string why) {
    return Fail(Error::New("address " + std::string(hp) + ": " + why, ErrorKind::kInvalid));
  };
  auto colon = hp.rfind(':');
  if (colon == std::string_view::npos) return err("missing port in address");
  std::string_view host, port = hp.substr(colon + 1);
  if (!hp.empty() && hp[0] == '[') {
    auto end = hp.find(']');
    if (end == std::string_view::npos) return err("missing ']' in address");
    if (end + 1 == hp.size()) return err("missing port in address");
    // The colon after ']' must also be the last one. "[::1]:80:90" has too many colons, and
    // "[::1]x:80" lacks a port right after the bracket. The index end + 1 is in range because the
    // case above has returned.
    if (end + 1 != colon) {
      return hp[end + 1] == ':' ? err("too many colons in address") : err("missing port in address");
    }
    host = hp.substr(1, end - 1);
    if (host.find('[') != std::string_view::npos || port.find_first_of("[]") != std::string_view::npos) {
      return err("unexpected '[' in address");
    }
  } else {
    host = hp.substr(0, colon);
    // Without brackets the end of an IPv6 host is ambiguous, so "::1:80" is refused.
    if (host.find(':') != std::string_view::npos) return err("too many colons in address");
    if (host.find_first_of("[]") != std::string_view::npos || port.find_first_of("[]") != std::string_view::npos) {
      return err("unexpected '[' in address");
    }
  }
  // The port is not checked and may be empty, as in "host:".
  return std::pair<std::string, std::string>(std::string(host), std::string(port));
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  // Pass the host bare: "[::1]" would be bracketed a second time.
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + std::string(port);
  return std::string(host) + ":" + std::string(port);
}

}  // namespace harlix::netip
