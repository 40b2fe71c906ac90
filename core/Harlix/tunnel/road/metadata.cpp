#include "Harlix/tunnel/road/metadata.h"

#include <cctype>

#include "Harlix/component/resolver/resolver.h"
#include "Harlix/log/log.h"
#include "Harlix/tunnel/state.h"

namespace harlix::tunnel::road {

namespace resolver = component::resolver;

void FixMetadata(constant::Metadata& metadata) {
  if (metadata.dst_ip.Is4In6()) metadata.dst_ip = metadata.dst_ip.Unmap();
  // Only a text that starts with a digit (IPv4) or holds a colon (IPv6) can
  // be an address; a domain is not parsed, which would make an error.
  const std::string& h = metadata.host;
  // The cast is needed because isdigit is undefined for negative char values. This is only a
  // filter: 1.example.com passes it, fails to parse below and stays a host.
  if (h.empty() || (!std::isdigit(static_cast<unsigned char>(h[0])) && h.find(':') == std::string::npos)) return;
  if (auto ip = netip::Addr::Parse(h); ip.has_value()) {
    metadata.dst_ip = ip->Unmap();
    metadata.host.clear();
  }
}

Error PreHandleMetadata(constant::Metadata& metadata) {
  // The local pointer keeps one table alive for the whole call, even if another is stored
  // meanwhile. It may be null.
  const std::shared_ptr<const resolver::Hosts> hosts = resolver::DefaultHosts.load();
  const bool need_lookup_ip = resolver::MappingEnabled() && metadata.host.empty() && metadata.dst_ip.IsValid();
  if (need_lookup_ip) {
    auto [host, found] = resolver::FindHostByIP(metadata.dst_ip);
    if (found) {
      metadata.host = std::move(host);
      metadata.dns_mode = constant::DNSMode::kMapping;
      // With fake addresses in use the address only stands for the name, so it is erased and the
      // name alone remains. Otherwise the address is kept unless the hosts table gives another for
      // that name.
      if (resolver::FakeIPEnabled()) {
        metadata.dst_ip = netip::Addr();
        metadata.dns_mode = constant::DNSMode::kFakeIP;
      } else if (hosts) {
        auto [value, ok] = hosts->Search(metadata.host, false);
        if (ok && value) {
          if (auto ip = value->RandIP(); ip.has_value()) metadata.dst_ip = *ip;
        } else if (value && value->IsDomain) {
          metadata.host = value->Domain;  // the lookup failed but named an alias
        }
      }
    } else if (resolver::IsFakeIP(metadata.dst_ip)) {
      // Without its record a fake address leads to no destination; a real address without a name
      // passes unchanged as a success.
      return Errorf("fake DNS record %s missing", metadata.dst_ip);
    }
  } else if (hosts && !metadata.host.empty()) {
    // The flag asks for an alias, where the search above asks for addresses; an unknown name stays
    // as it is.
    auto [value, ok] = hosts->Search(metadata.host, true);
    if (ok && value) metadata.host = value->Domain;
  }
  return {};
}

std::optional<netip::Addr> HostsAddress(const std::string& host) {
  if (host.empty()) return std::nullopt;
  const std::shared_ptr<const resolver::Hosts> hosts = resolver::DefaultHosts.load();
  if (!hosts) return std::nullopt;
  // An alias that comes back with ok false is ignored here, whereas PreHandleMetadata follows it.
  auto [value, ok] = hosts->Search(host, false);
  if (!ok || !value) return std::nullopt;
  auto ip = value->RandIP();
  if (!ip.has_value()) return std::nullopt;
  return *ip;
}

constant::MetadataPtr DialMetadata(const constant::MetadataPtr& metadata) {
  const bool settled =
      metadata->dns_mode == constant::DNSMode::kMapping || metadata->dns_mode == constant::DNSMode::kHosts;
  return settled && metadata->dst_ip.IsValid() ? constant::Pure(metadata) : metadata;
}

std::string NetworkName(const constant::Metadata& metadata) {
  switch (metadata.network.value) {
    case constant::NetWork::kTCP:
      return "TCP";
    case constant::NetWork::kUDP:
      return "UDP";
    case constant::NetWork::kAll:
      return "ALL";
    default:
      return "INVALID";
  }
}

void LogMetadata(const constant::Metadata& metadata, const constant::Rule* rule, const constant::Connection& conn) {
  // Each connection's line takes several texts to make; none is made for a
  // line that nobody prints or reads.
  if (!log::Wanted(log::LogLevel::kInfo)) return;
  const std::string net = NetworkName(metadata);
  const std::string src = metadata.SourceDetail();
  const std::string dst = metadata.RemoteAddress();
  const constant::Chain& chain = conn.Chains();
  // A special proxy takes precedence over the rule, and the mode is consulted only when both are
  // absent.
  if (!metadata.special_proxy.empty()) {
    log::Infoln("[%s] %s --> %s using %s", net, src, dst, metadata.special_proxy);
  } else if (rule != nullptr) {
    const std::string type = rule->RuleType().String();
    const std::string what = rule->Payload().empty() ? type : Sprintf("%s(%s)", type, rule->Payload());
    log::Infoln("[%s] %s --> %s match %s using %s", net, src, dst, what, chain.String());
  } else {
    switch (Mode().value) {
      case mode::TunnelMode::kGlobal:
        log::Infoln("[%s] %s --> %s using GLOBAL", net, src, dst);
        break;
      case mode::TunnelMode::kDirect:
        log::Infoln("[%s] %s --> %s using DIRECT", net, src, dst);
        break;
      default: {
        // front() needs at least one entry, so an empty chain prints an empty name.
        const std::string last = chain.empty() ? std::string() : chain.front();
        log::Infoln("[%s] %s --> %s doesn't match any rule using %s", net, src, dst, last);
      }
    }
  }
}

void LogMetadataErr(const constant::Metadata& metadata, const constant::Rule* rule, const constant::ProxyAdapter& proxy,
                    const Error& err) {
  const std::string net = NetworkName(metadata);
  if (rule != nullptr) {
    log::Warnln("[%s] dial %s (match %s/%s) %s --> %s error: %s", net, proxy.Name(), rule->RuleType().String(),
                rule->Payload(), metadata.SourceDetail(), metadata.RemoteAddress(), err.Text());
  } else {
    log::Warnln("[%s] dial %s %s --> %s error: %s", net, proxy.Name(), metadata.SourceDetail(),
                metadata.RemoteAddress(), err.Text());
  }
}

std::string DumpMetadata(const constant::Metadata& m) {
  // Null codes print as [] instead of being dereferenced. The arguments below must keep the order
  // of the names in the format.
  auto codes = [](const constant::GeoCodes& c) { return c ? Sprintf("%v", *c) : std::string("[]"); };
  return Sprintf(
      "&Metadata{NetWork:%s, Type:%s, SrcIP:%s, DstIP:%s, SrcGeoIP:%s, DstGeoIP:%s, SrcIPASN:%q, DstIPASN:%q, "
      "SrcPort:%d, DstPort:%d, InIP:%s, InPort:%d, InName:%q, InUser:%q, Host:%q, DNSMode:%s, Uid:%d, "
      "Process:%q, ProcessPath:%q, SpecialProxy:%q, SpecialRules:%q, RemoteDst:%q, DSCP:%d, RawSrcAddr:%q, "
      "RawDstAddr:%q, SniffHost:%q}",
      m.network.String(), m.type.String(), m.src_ip.IsValid() ? m.src_ip.String() : "invalid IP",
      m.dst_ip.IsValid() ? m.dst_ip.String() : "invalid IP", codes(m.src_geo_ip), codes(m.dst_geo_ip), m.src_ip_asn,
      m.dst_ip_asn, m.src_port, m.dst_port, m.in_ip.IsValid() ? m.in_ip.String() : "invalid IP", m.in_port, m.in_name,
      m.in_user, m.host, m.dns_mode.String(), m.uid, m.process, m.process_path, m.special_proxy, m.special_rules,
      m.remote_dst, m.dscp, m.raw_src_addr.String(), m.raw_dst_addr.String(), m.sniff_host);
}

}  // namespace harlix::tunnel::road
