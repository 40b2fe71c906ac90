/*
 * Implements the connection record: its address views, the ways to set its destination, and its
 * JSON forms. A destination is a host name, an IP or both, and the text views prefer the host.
 * Destinations arrive as socket addresses, which are stored directly where possible and otherwise
 * go through the "host:port" parser. The JSON forms share one field list, which drives either a
 * tree writer or a direct text writer, so keys and order are decided in one place.
 */
#include "Harlix/constant/metadata.h"

#include <array>
#include <charconv>
#include <nlohmann/json.hpp>

#include "Harlix/common/errors/format.h"
#include "Harlix/common/utils/json_text.h"
#include "Harlix/constant/enum_text.h"
#include "Harlix/constant/metadata_json.h"
#include "Harlix/constant/version.h"

namespace harlix::constant {
namespace {

constexpr std::array<std::string_view, 3> kNetWorkNames = {"tcp", "udp", "all"};
constexpr std::array<std::string_view, 17> kTypeNames = {
    "HTTP",   "HTTPS",  "Socks4", "Socks5", "ShadowSocks", "Vmess",  "Vless", "Redir", "TProxy",
    "Trojan", "Tunnel", "Tun",    "Tuic",   "Hysteria2",   "AnyTLS", "Mieru", "Inner"};
// Runs parallel to kTypeNames: an index must mean the same Type in both, as the index found here
// becomes the value.
constexpr std::array<std::string_view, 17> kTypeParseNames = {
    "HTTP",   "HTTPS",  "SOCKS4", "SOCKS5", "SHADOWSOCKS", "VMESS",  "VLESS", "REDIR", "TPROXY",
    "TROJAN", "TUNNEL", "TUN",    "TUIC",   "HYSTERIA2",   "ANYTLS", "MIERU", "INNER"};

std::string HostOrIP(const std::string& host, const netip::Addr& ip) {
  if (!host.empty()) return host;
  return ip.IsValid() ? ip.String() : "<nil>";
}

// An unset address is empty here, as the JSON form needs, and not "<nil>" as in HostOrIP.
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
  // A uid of 0 counts as absent, so such a flow is shown with the process alone or with the bare
  // address.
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
  // Without an IP the host is the sole destination, so it must stay. Fake-IP records keep theirs
  // too, as that address is not in the modes listed.
  if ((m->dns_mode == DNSMode::kMapping || m->dns_mode == DNSMode::kHosts) && m->dst_ip.IsValid()) {
    MetadataPtr copy = m->Clone();
    // Cleared on the copy, because other holders of `m` may still be reading its host.
    copy->host.clear();
    return copy;
  }
  return m;
}

Error Metadata::SetRemoteAddr(const net::SocketAddr& addr) {
  if (!addr.IsValid() && !addr.IsNamed()) return {};
  if (!addr.IsNamed() && addr.Port() != 0) {
    // Writes just the IP and port and leaves `host` as it was, unlike the text form below, which
    // clears it.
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
  // Reached by named addresses and by port 0. A name without a port cannot be split, and that
  // error goes back to the caller.
  return SetRemoteAddress(addr.String());
}

Error Metadata::SetRemoteAddress(std::string_view hostport) {
  auto split = netip::SplitHostPort(hostport);
  if (!split) return split.error();
  const auto& [h, p] = *split;
  std::uint16_t port = 0;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
  // from_chars stops at the first non-digit, so the end must be checked too: "80x" would otherwise
  // pass as 80. "70000" overflows 16 bits and "http" has no digits; both give 0.
  if (ec != std::errc() || end != p.data() + p.size()) port = 0;
  // Each branch resets the other field, so a host and an IP from different destinations are never
  // mixed.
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

// `host`, `sniff_host` and the raw addresses are not exchanged.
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
    // Sequence length from the lead byte; 0 marks a byte that cannot lead, such as the
    // continuation byte 0x80.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    // The length check must precede the loop, which reads up to s[i + len - 1]. A lone 0xC3 at the
    // end wants two bytes and fails here.
    bool ok = len > 0 && i + len <= s.size();
    for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xc0) == 0x80;
    if (ok && len > 1) {
      // Overlong forms, surrogates and code points above U+10FFFF.
      const auto c1 = static_cast<unsigned char>(s[i + 1]);
      // The first two bytes settle these cases: ED A0 80 has the right shape but is a surrogate,
      // since A0 is not below 0xA0.
      ok = !(len == 2 && c < 0xc2) && !(len == 3 && c == 0xe0 && c1 < 0xa0) && !(len == 3 && c == 0xed && c1 >= 0xa0) &&
           !(len == 4 && c == 0xf0 && c1 < 0x90) && !(len == 4 && (c > 0xf4 || (c == 0xf4 && c1 >= 0x90)));
    }
    if (ok) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      // Moves on by one byte and not by `len`, so the rest is examined afresh: ED A0 80 becomes
      // three U+FFFD.
      ++i;
    }
  }
  return out;
}

// Every form of the record gets the same keys in the same order, from one
// list: `out` takes each field as a text (`Text`), a number (`Number`) or a
// list of codes (`Codes`, null when there is none).
template <class Out>
void WriteFields(Out& out, const Metadata& m) {
  out.Text("network", m.network.String());
  out.Text("type", m.type.String());
  out.Text("sourceIP", AddrText(m.src_ip));
  out.Text("destinationIP", AddrText(m.dst_ip));
  out.Codes("sourceGeoIP", m.src_geo_ip);
  out.Codes("destinationGeoIP", m.dst_geo_ip);
  out.Text("sourceIPASN", m.src_ip_asn);
  out.Text("destinationIPASN", m.dst_ip_asn);
  // Ports are written as texts, while uid and dscp are numbers; readers of the JSON see that
  // difference.
  out.Text("sourcePort", std::to_string(m.src_port));
  out.Text("destinationPort", std::to_string(m.dst_port));
  out.Text("inboundIP", AddrText(m.in_ip));
  out.Text("inboundPort", std::to_string(m.in_port));
  out.Text("inboundName", ValidUTF8(m.in_name));
  out.Text("inboundUser", ValidUTF8(m.in_user));
  out.Text("host", ValidUTF8(m.host));
  out.Text("dnsMode", m.dns_mode.String());
  out.Number("uid", m.uid);
  out.Text("process", ValidUTF8(m.process));
  out.Text("processPath", ValidUTF8(m.process_path));
  out.Text("specialProxy", ValidUTF8(m.special_proxy));
  out.Text("specialRules", ValidUTF8(m.special_rules));
  out.Text("remoteDestination", ValidUTF8(m.remote_dst));
  out.Number("dscp", m.dscp);
  out.Text("sniffHost", ValidUTF8(m.sniff_host));
}

// Into a JSON tree of either flavour; the ordered one keeps the order.
template <class Json>
struct TreeOut {
  Json& j;
  void Text(const char* key, std::string value) { j[key] = std::move(value); }
  template <class N>
  void Number(const char* key, N value) {
    j[key] = value;
  }
  // No list gives null, whereas an empty list gives [].
  void Codes(const char* key, const GeoCodes& codes) { j[key] = codes ? Json(*codes) : Json(nullptr); }
};

template <class Json>
void WriteJSON(Json& j, const Metadata& m) {
  j = Json::object();
  TreeOut<Json> out{j};
  WriteFields(out, m);
}

// Straight into JSON text.
struct TextOut {
  common::utils::JSONObjectText& o;
  void Text(const char* key, std::string_view value) { o.Text(key, value); }
  // 64 bits signed, so the largest 32-bit uid, 4294967295, keeps its value.
  void Number(const char* key, std::int64_t value) { o.Number(key, value); }
  void Codes(const char* key, const GeoCodes& codes) {
    if (codes) {
      o.TextList(key, *codes);
    } else {
      o.Null(key);
    }
  }
};

}  // namespace

void to_json(nlohmann::ordered_json& j, const Metadata& m) { WriteJSON(j, m); }

void to_json(nlohmann::json& j, const Metadata& m) { WriteJSON(j, m); }

bool AppendJSON(std::string& out, const Metadata& m) {
  common::utils::JSONObjectText object(out);
  TextOut text{object};
  WriteFields(text, m);
  return object.End();
}

std::string Metadata::ToJSON() const {
  // The ordered flavour is needed here, as plain nlohmann::json would sort the keys.
  nlohmann::ordered_json j;
  to_json(j, *this);
  return j.dump();
}

}  // namespace harlix::constant
