// IP addresses and address-port pairs as small values: unset, IPv4, or IPv6
// with an optional zone. Text forms follow the usual conventions
// ("1.2.3.4", "2001:db8::1", "fe80::1%eth0", "[::1]:443").
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Harlix/common/errors/error.h"

namespace harlix::netip {

class Addr {
 public:
  Addr() = default;  // unset
  static Addr From4(std::array<std::uint8_t, 4> b);
  static Addr From16(std::array<std::uint8_t, 16> b, std::string zone = {});
  // Parses an IPv4 or IPv6 literal (with an optional "%zone" for IPv6).
  static Result<Addr> Parse(std::string_view s);
  static Addr IPv4Unspecified() { return From4({0, 0, 0, 0}); }
  static Addr IPv6Unspecified() { return From16({}); }
  static Addr IPv6Loopback();

  bool IsValid() const { return bits_ != 0; }
  bool Is4() const { return bits_ == 32; }
  bool Is6() const { return bits_ == 128; }
  // An IPv6 address of the form ::ffff:a.b.c.d.
  bool Is4In6() const;
  // The IPv4 address inside an IPv4-mapped IPv6 address; otherwise itself.
  Addr Unmap() const;
  bool IsLoopback() const;
  bool IsUnspecified() const;
  bool IsPrivate() const;
  bool IsLinkLocalUnicast() const;
  bool IsMulticast() const;
  int BitLen() const { return bits_; }
  const std::string& Zone() const { return zone_; }
  Addr WithZone(std::string zone) const;
  // 4 or 16 bytes; the IPv4 form takes the first four.
  std::array<std::uint8_t, 16> As16() const;
  std::array<std::uint8_t, 4> As4() const;
  const std::uint8_t* data() const { return bytes_.data(); }
  // "invalid IP" for an unset address.
  std::string String() const;

  Addr Next() const;
  Addr Prev() const;

  friend bool operator==(const Addr& a, const Addr& b) {
    return a.bits_ == b.bits_ && a.bytes_ == b.bytes_ && a.zone_ == b.zone_;
  }
  friend std::strong_ordering operator<=>(const Addr& a, const Addr& b);

 private:
  std::array<std::uint8_t, 16> bytes_{};  // IPv4 in the first four bytes
  std::string zone_;
  std::uint8_t bits_ = 0;  // 0 unset, 32 or 128
};

class AddrPort {
 public:
  AddrPort() = default;
  AddrPort(Addr a, std::uint16_t port) : addr_(std::move(a)), port_(port) {}
  // "1.2.3.4:80", "[::1]:53", "[fe80::1%eth0]:53".
  static Result<AddrPort> Parse(std::string_view s);

  const Addr& addr() const { return addr_; }
  std::uint16_t port() const { return port_; }
  bool IsValid() const { return addr_.IsValid(); }
  std::string String() const;

  friend bool operator==(const AddrPort&, const AddrPort&) = default;
  friend std::strong_ordering operator<=>(const AddrPort& a, const AddrPort& b) {
    if (auto c = a.addr_ <=> b.addr_; c != 0) return c;
    return a.port_ <=> b.port_;
  }

 private:
  Addr addr_;
  std::uint16_t port_ = 0;
};

// An address prefix (CIDR), such as 10.0.0.0/8.
class Prefix {
 public:
  Prefix() = default;
  Prefix(Addr a, int bits) : addr_(std::move(a)), bits_(bits) {}
  static Result<Prefix> Parse(std::string_view s);
  const Addr& addr() const { return addr_; }
  int bits() const { return bits_; }
  bool IsValid() const { return addr_.IsValid() && bits_ >= 0 && bits_ <= addr_.BitLen(); }
  bool Contains(const Addr& a) const;
  // The prefix with the host bits cleared.
  Prefix Masked() const;
  std::string String() const;
  friend bool operator==(const Prefix&, const Prefix&) = default;

 private:
  Addr addr_;
  int bits_ = -1;
};

// Splits "host:port" at the last colon; a bracketed host may hold colons.
// Fails with "missing port in address" and the other usual errors.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);
// Joins host and port, bracketing a host that contains ':'.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace harlix::netip
