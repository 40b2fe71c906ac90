/*
 * Three independent conversions for the outbounds: a destination into SOCKS address bytes, a
 * bandwidth text into bytes per second, and a host and port into a UDP socket address. They report
 * failure through Result. The only shared state is the resolver for proxy server names, which
 * ResolveUDPAddr reads on each call.
 */
#include "Harlix/adapter/outbound/util.h"

#include <cctype>
#include <charconv>
#include <limits>

#include "Harlix/common/errors/format.h"
#include "Harlix/component/resolver/resolver.h"

namespace harlix::adapter::outbound {

Result<std::vector<std::byte>> SerializesSocksAddr(const constant::Metadata& metadata) {
  std::vector<std::byte> out;
  const auto push = [&](std::uint8_t b) { out.push_back(static_cast<std::byte>(b)); };
  // A host name wins over an IP when both are set. With neither, the name branch writes a name of
  // length 0.
  if (metadata.host.empty() && metadata.dst_ip.IsValid()) {
    const netip::Addr& ip = metadata.dst_ip;
    if (ip.Is4()) {
      push(constant::kAtypIPv4);
      for (auto b : ip.As4()) push(b);
    } else {
      push(constant::kAtypIPv6);
      for (auto b : ip.As16()) push(b);
    }
  } else {
    // The length goes into a single byte, so a longer name cannot be expressed.
    if (metadata.host.size() > 255) {
      return Fail(Errorf("host name too long: %d bytes", static_cast<int>(metadata.host.size())));
    }
    push(constant::kAtypDomainName);
    push(static_cast<std::uint8_t>(metadata.host.size()));
    for (char c : metadata.host) push(static_cast<std::uint8_t>(c));
  }
  push(static_cast<std::uint8_t>(metadata.dst_port >> 8));
  push(static_cast<std::uint8_t>(metadata.dst_port & 0xFF));
  return out;
}

namespace {

// 1: a whole decimal integer (sign allowed) in `v`; 0: not one; -1: one that
// does not fit.
int ParseWholeInt(std::string_view s, long long& v) {
  const char* b = s.data();
  const char* e = b + s.size();
  // from_chars accepts a minus sign but not a plus, so one plus is skipped here and a second one
  // is refused.
  if (b != e && *b == '+') ++b;
  if (b == e || *b == '+') return 0;
  auto [p, ec] = std::from_chars(b, e, v);
  // Comes before the range check, so a number followed by a unit is not a whole integer however
  // large it is, and is left to the caller's unit parsing.
  if (p != e) return 0;
  if (ec == std::errc::result_out_of_range) return -1;
  return ec == std::errc() ? 1 : 0;
}

}  // namespace

// Text it cannot read gives 0, while a value too large gives an error. A bare number counts as
// megabits: "100" becomes "100 Mbps" and then 12500000. A negative one finds no leading digit
// below and gives 0.
Result<std::uint64_t> StringToBps(std::string_view text) {
  if (text.empty()) return 0;
  std::string owned;
  long long whole = 0;
  const int whole_kind = ParseWholeInt(text, whole);
  if (whole_kind < 0) return Fail(Errorf("bandwidth %s is too large", std::string(text)));
  if (whole_kind > 0) {
    // text is only a view, so the new string is kept in a variable that lives as long as the
    // function.
    owned = std::to_string(whole) + " Mbps";
    text = owned;
  }
  size_t i = 0;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
  if (i == 0) return 0;
  const std::string_view number = text.substr(0, i);
  while (i < text.size() &&
         (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r' || text[i] == '\f')) {
    ++i;
  }
  // The prefix is optional, upper case and a power of 1000: "10 KBps" gives 10000.
  std::uint64_t unit = 1;
  if (i < text.size()) {
    switch (text[i]) {
      case 'K':
        unit = 1000ULL;
        ++i;
        break;
      case 'M':
        unit = 1000000ULL;
        ++i;
        break;
      case 'G':
        unit = 1000000000ULL;
        ++i;
        break;
      case 'T':
        unit = 1000000000000ULL;
        ++i;
        break;
      default:
        break;
    }
  }
  // What is left must match exactly. The case of the b separates bits from bytes, and even a
  // trailing space makes the result 0.
  const std::string_view rest = text.substr(i);
  bool bits = false;
  if (rest == "bps") {
    bits = true;
  } else if (rest != "Bps") {
    return 0;
  }
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(number.data(), number.data() + number.size(), n);
  // Compares by division before multiplying, so the product below cannot wrap around.
  if (ec != std::errc() || p != number.data() + number.size() || n > std::numeric_limits<std::uint64_t>::max() / unit) {
    return Fail(Errorf("bandwidth %s is too large", std::string(text)));
  }
  const std::uint64_t product = n * unit;
  // Bits are rounded down to whole bytes: 800 bps gives 100 and 7 bps gives 0.
  return bits ? product / 8 : product;
}

// The second parameter is unnamed and ignored; the result is marked "udp" whatever network is
// passed.
Task<Result<net::SocketAddr>> ResolveUDPAddr(ContextPtr ctx, std::string, std::string address,
                                             constant::DNSPrefer prefer) {
  namespace r = component::resolver;
  auto parts = netip::SplitHostPort(address);
  if (!parts.has_value()) co_return Fail(parts.error());
  auto [host, port] = *parts;
  // Loaded once, so the whole call works with one resolver even if the global one is replaced
  // meanwhile.
  r::ResolverPtr resolver = r::ProxyServerHostResolver.load();
  Result<netip::Addr> ip;
  switch (prefer.value) {
    case constant::DNSPrefer::kIPv4Only:
      ip = co_await r::ResolveIPv4WithResolver(ctx, host, resolver);
      break;
    case constant::DNSPrefer::kIPv6Only:
      ip = co_await r::ResolveIPv6WithResolver(ctx, host, resolver);
      break;
    case constant::DNSPrefer::kIPv6Prefer:
      ip = co_await r::ResolveIPPrefer6WithResolver(ctx, host, resolver);
      break;
    default:
      ip = co_await r::ResolveIPWithResolver(ctx, host, resolver);
      break;
  }
  if (!ip.has_value()) co_return Fail(ip.error());
  // This lookup returns a port along with the address, so the port is parsed from its result and
  // not from the input.
  auto [addr, p] = r::LookupIP4P(*ip, port);
  std::uint16_t port_number = 0;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port_number);
  // The whole text must be a number that fits 16 bits: "443x", "70000" and an empty port are
  // refused.
  if (ec != std::errc() || end != p.data() + p.size()) co_return Fail(Errorf("invalid port %s", p));
  co_return net::SocketAddr("udp", netip::AddrPort(addr.Unmap(), port_number));
}

}  // namespace harlix::adapter::outbound
