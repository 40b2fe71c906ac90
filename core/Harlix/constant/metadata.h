// The record that describes one inbound connection or packet flow from the
// moment a listener accepts it until its traffic is relayed, and the
// enumerations it is made of (transport, kind of inbound).
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Harlix/common/errors/error.h"
#include "Harlix/common/net/conn.h"
#include "Harlix/common/netip/addr.h"
#include "Harlix/constant/dns.h"
#include "Harlix/constant/enum_text.h"

namespace harlix::constant {

// SOCKS address types of a destination.
inline constexpr std::uint8_t kAtypIPv4 = 1;
inline constexpr std::uint8_t kAtypDomainName = 3;
inline constexpr std::uint8_t kAtypIPv6 = 4;

// Transport of a flow. kInvalid (255) stands for "no network".
struct NetWork : IntEnum<NetWork> {
  enum Value : int { kTCP = 0, kUDP = 1, kAll = 2, kInvalid = 255 };
  using IntEnum::IntEnum;
  constexpr NetWork(Value v = kTCP) : IntEnum<NetWork>(v) {}
  // "tcp", "udp", "all"; every other value "invalid".
  std::string String() const;
};

// The kind of inbound that accepted a flow; kInner marks the engine's own.
struct Type : IntEnum<Type> {
  enum Value : int {
    kHTTP = 0,
    kHTTPS,
    kSOCKS4,
    kSOCKS5,
    kSHADOWSOCKS,
    kVMESS,
    kVLESS,
    kREDIR,
    kTPROXY,
    kTROJAN,
    kTUNNEL,
    kTUN,
    kTUIC,
    kHYSTERIA2,
    kANYTLS,
    kMIERU,
    kINNER,
  };
  using IntEnum::IntEnum;
  constexpr Type(Value v = kHTTP) : IntEnum<Type>(v) {}
  // "HTTP", "HTTPS", "Socks4", ... "Inner"; others "Unknown".
  std::string String() const;
};
// Reads the upper-case form ("HTTP", "SOCKS5", "HYSTERIA2", "INNER", ...)
// exactly; else "unknown type: <text>".
Result<Type> ParseType(std::string_view text);

// Country codes filled by the first geo rule that looks them up. Shared between
// copies: rules replace the list, never change it.
using GeoCodes = std::shared_ptr<const std::vector<std::string>>;

class Metadata;
using MetadataPtr = std::shared_ptr<Metadata>;

// One connection's record. It has no lock: the inbound fills it before
// handing it on; a holder that must change fields others still read works on
// a copy from Clone or Pure.
class Metadata {
 public:
  NetWork network;
  Type type;
  netip::Addr src_ip;
  netip::Addr dst_ip;
  GeoCodes src_geo_ip;
  GeoCodes dst_geo_ip;
  std::string src_ip_asn;  // "<number> <organisation>"
  std::string dst_ip_asn;
  std::uint16_t src_port = 0;
  std::uint16_t dst_port = 0;
  netip::Addr in_ip;
  std::uint16_t in_port = 0;
  std::string in_name;
  std::string in_user;
  std::string host;
  DNSMode dns_mode;
  std::uint32_t uid = 0;
  std::string process;
  std::string process_path;
  std::string special_proxy;
  std::string special_rules;
  std::string remote_dst;
  std::uint8_t dscp = 0;
  net::SocketAddr raw_src_addr;  // never written to JSON
  net::SocketAddr raw_dst_addr;
  std::string sniff_host;

  // "host:port" of the destination: Host, else DstIP ("<nil>" when unset);
  // a host containing ':' is bracketed.
  std::string RemoteAddress() const;
  // "ip:port" of the source ("invalid IP" when SrcIP is unset).
  std::string SourceAddress() const;
  // The source as logs show it: "ip:port(process, uid=N)" and shorter forms;
  // the engine's name for inner connections.
  std::string SourceDetail() const;
  // DstIP (IPv4-mapped turned into IPv4) with DstPort.
  netip::AddrPort AddrPort() const;
  netip::AddrPort SourceAddrPort() const;
  // A UDP socket address of the destination; none unless the flow is UDP and
  // DstIP is set.
  std::optional<net::SocketAddr> UDPAddr() const;
  // Host, else the text of DstIP, "<nil>" when unset.
  std::string String() const;
  bool Valid() const { return !host.empty() || dst_ip.IsValid(); }
  bool Resolved() const { return dst_ip.IsValid(); }
  bool SourceValid() const { return src_port != 0 && src_ip.IsValid(); }
  // The name domain rules match: the sniffed host, else Host.
  const std::string& RuleHost() const { return sniff_host.empty() ? host : sniff_host; }
  // kAtypDomainName, kAtypIPv4 or kAtypIPv6.
  std::uint8_t AddrType() const;
  // A new record with every field copied (geo lists shared).
  MetadataPtr Clone() const;
  // Sets the destination from a socket address: its IP view (unmapped) or
  // host name with a non-zero port, else its text form. An absent address
  // changes nothing.
  Error SetRemoteAddr(const net::SocketAddr& addr);
  // Sets the destination from "host:port". Fails only when the text cannot be
  // split (the record is then unchanged); a port that does not parse is 0.
  Error SetRemoteAddress(std::string_view hostport);
  // Exchanges the source and destination IPs, ports, ASNs and geo codes.
  void SwapSrcDst();
  // The JSON object the control plane sends, keys in declared order.
  std::string ToJSON() const;
};

// For a record whose IP came from the resolver mapping or the hosts table
// (DNSMode redir-host or hosts) and is set: a copy without Host, so the flow
// is dialled by IP. Otherwise `m` itself.
MetadataPtr Pure(const MetadataPtr& m);

void to_json(nlohmann::ordered_json& j, const Metadata& m);
void to_json(nlohmann::json& j, const Metadata& m);

}  // namespace harlix::constant
