#include "Harlix/constant/metadata.h"

#include <array>
#include <charconv>
#include <nlohmann/json.hpp>

#include "Harlix/common/errors/format.h"
#include "Harlix/constant/enum_text.h"
#include "Harlix/constant/version.h"

namespace harlix::constant {
namespace {

constexpr std::array<std::string_view, 3> kNetWorkNames = {"tcp", "udp", "all"};
constexpr std::array<std::string_view, 17> kTypeNames = {
    "HTTP",   "HTTPS",  "Socks4", "Socks5", "ShadowSocks", "Vmess",  "Vless", "Redir", "TProxy",
    "Trojan", "Tunnel", "Tun",    "Tuic",   "Hysteria2",   "AnyTLS", "Mieru", "Inner"};
constexpr std::array<std::string_view, 17> kTypeParseNames = {
    "HTTP",   "HTTPS",  "SOCKS4", "SOCKS5", "SHADOWSOCKS", "VMESS",  "VLESS", "REDIR", "TPROXY",
    "TROJAN", "TUNNEL", "TUN",    "TUIC",   "HYSTERIA2",   "ANYTLS", "MIERU", "INNER"};

std::string HostOrIP(const std::string& host, const netip::Addr& ip) {
  if (!host.empty()) return host;
  return ip.IsValid() ? ip.String() : "<nil>";
}

std::string AddrText(const netip::Addr& a) { return a.IsValid() ? a.String() : std::string(); }

}  // namespace

std::string NetWork::String() const { return EnumName(kNetWorkNames, value, "invalid"); }

std::string Type::String() const { return EnumName(kTypeNames, value, "Unknown"); }

Result<Type> ParseType(std::string_view text) {
  if (auto v = EnumValue(kTypeParseNames, text, false)) return Type(*v);
  return Fail(ErrorfKind(ErrorKind::kInvalid, "unknown type: %s", text));
}

std::string Metadata::RemoteAddress() const {
  return netip::JoinHostPort(HostOrIP(host, dst_ip), std::to_string(dst_port));
}

std::string Metadata::SourceAddress() const { return netip::JoinHostPort(src_ip.String(), std::to_string(src_port)); }

std::string Metadata::SourceDetail() const {
  if (type == Type::kINNER) return std::string(kName);
  std::string s = SourceAddress();
  if (!process.empty() && uid != 0) return Sprintf("%s(%s, uid=%d)", s, process, uid);
  if (uid != 0) return Sprintf("%s(uid=%d)", s, uid);
  if (!process.empty()) return Sprintf("%s(%s)", s, process);
  return s;
}

netip::AddrPort Metadata::AddrPort() const { return {dst_ip.Unmap(), dst_port}; }

netip::AddrPort Metadata::SourceAddrPort() const { return {src_ip.Unmap(), src_port}; }

std::optional<net::SocketAddr> Metadata::UDPAddr() const {
  if (network != NetWork::kUDP || !dst_ip.IsValid()) return std::nullopt;
  return net::SocketAddr("udp", AddrPort());
}

std::string Metadata::String() const { return HostOrIP(host, dst_ip); }

std::uint8_t Metadata::AddrType() const {
  if (!host.empty() || !dst_ip.IsValid()) return kAtypDomainName;
  return dst_ip.Is4() ? kAtypIPv4 : kAtypIPv6;
}

MetadataPtr Metadata::Clone() const { return std::make_shared<Metadata>(*this); }

MetadataPtr Pure(const MetadataPtr& m) {
  if ((m->dns_mode == DNSMode::kMapping || m->dns_mode == DNSMode::kHosts) && m->dst_ip.IsValid()) {
    MetadataPtr copy = m->Clone();
    copy->host.clear();
    return copy;
  }
  return m;
}

Error Metadata::SetRemoteAddr(const net::SocketAddr& addr) {
  if (!addr.IsValid() && !addr.IsNamed()) return {};
  if (!addr.IsNamed() && addr.Port() != 0) {
    if (addr.AddrPort().IsValid()) {
      dst_port = addr.Port();
      dst_ip = addr.AddrPort().addr().Unmap();
      return {};
    }
    if (!addr.Host().empty()) {
      dst_port = addr.Port();
      host = addr.Host();
      return {};
    }
  }
  return SetRemoteAddress(addr.String());
}

Error Metadata::SetRemoteAddress(std::string_view hostport) {
  auto split = netip::SplitHostPort(hostport);
  if (!split) return split.error();
  const auto& [h, p] = *split;
  std::uint16_t port = 0;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
  if (ec != std::errc() || end != p.data() + p.size()) port = 0;
  if (auto ip = netip::Addr::Parse(h)) {
    dst_ip = ip->Unmap();
    host.clear();
  } else {
    host = h;
    dst_ip = {};
  }
  dst_port = port;
  return {};
}

void Metadata::SwapSrcDst() {
  std::swap(src_ip, dst_ip);
  std::swap(src_port, dst_port);
  std::swap(src_ip_asn, dst_ip_asn);
  std::swap(src_geo_ip, dst_geo_ip);
}

namespace {

// `s` as valid UTF-8: each byte that does not start a well-formed sequence
// becomes U+FFFD. Texts taken from clients (host names, user names, process
// names) may hold any bytes, and a JSON writer refuses invalid UTF-8.
std::string ValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    bool ok = len > 0 && i + len <= s.size();
    for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xc0) == 0x80;
    if (ok && len > 1) {
      // Overlong forms, surrogates and code points above U+10FFFF.
      const auto c1 = static_cast<unsigned char>(s[i + 1]);
      ok = !(len == 2 && c < 0xc2) && !(len == 3 && c == 0xe0 && c1 < 0xa0) && !(len == 3 && c == 0xed && c1 >= 0xa0) &&
           !(len == 4 && c == 0xf0 && c1 < 0x90) && !(len == 4 && (c > 0xf4 || (c == 0xf4 && c1 >= 0x90)));
    }
    if (ok) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

// Both JSON flavours get the same keys; the ordered one keeps their order.
template <class Json>
void WriteJSON(Json& j, const Metadata& m) {
  auto geo = [](const GeoCodes& codes) { return codes ? Json(*codes) : Json(nullptr); };
  j = Json::object();
  j["network"] = m.network.String();
  j["type"] = m.type.String();
  j["sourceIP"] = AddrText(m.src_ip);
  j["destinationIP"] = AddrText(m.dst_ip);
  j["sourceGeoIP"] = geo(m.src_geo_ip);
  j["destinationGeoIP"] = geo(m.dst_geo_ip);
  j["sourceIPASN"] = m.src_ip_asn;
  j["destinationIPASN"] = m.dst_ip_asn;
  j["sourcePort"] = std::to_string(m.src_port);
  j["destinationPort"] = std::to_string(m.dst_port);
  j["inboundIP"] = AddrText(m.in_ip);
  j["inboundPort"] = std::to_string(m.in_port);
  j["inboundName"] = ValidUTF8(m.in_name);
  j["inboundUser"] = ValidUTF8(m.in_user);
  j["host"] = ValidUTF8(m.host);
  j["dnsMode"] = m.dns_mode.String();
  j["uid"] = m.uid;
  j["process"] = ValidUTF8(m.process);
  j["processPath"] = ValidUTF8(m.process_path);
  j["specialProxy"] = ValidUTF8(m.special_proxy);
  j["specialRules"] = ValidUTF8(m.special_rules);
  j["remoteDestination"] = ValidUTF8(m.remote_dst);
  j["dscp"] = m.dscp;
  j["sniffHost"] = ValidUTF8(m.sniff_host);
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const Metadata& m) { WriteJSON(j, m); }

void to_json(nlohmann::json& j, const Metadata& m) { WriteJSON(j, m); }

std::string Metadata::ToJSON() const {
  nlohmann::ordered_json j;
  to_json(j, *this);
  return j.dump();
}

}  // namespace harlix::constant
