/*
 * Copies the general settings from the raw configuration into a General and writes a General out
 * as a JSON report. parseGeneral and GeneralJSON do not call each other: between them the TUN,
 * TUIC and other fields that parsing leaves empty can be filled in. The report is built as a Map
 * whose entries keep the order they were added in, so the order of the code is the order of the
 * keys. The TUN and TUIC records have their own helpers, because one needs an extra key in a set
 * place and the other leaves out unset values.
 */
#include "Harlix/config/general.h"

#include "Harlix/common/structure/structure.h"
#include "Harlix/config/json.h"
#include "Harlix/config/raw_config.h"

namespace harlix::config {

namespace {

using structure::List;
using structure::Map;
using structure::Value;

// An empty vector gives an empty list; whether the key is then written is up to the caller.
List Texts(const std::vector<std::string>& v) { return List(v.begin(), v.end()); }

List Prefixes(const std::vector<netip::Prefix>& v) {
  List out;
  for (const auto& p : v) out.push_back(p.String());
  return out;
}

// The TUN record as the report writes it: the section's keys with
// inet4-address before inet6-address; the minor keys only when set.
Value TunValue(const Tun& tun) {
  // The cast limits the encoding to the RawTun part of the record, so inet4-address has to be
  // added by hand in the loop below.
  Map raw = structure::Encode(static_cast<const RawTun&>(tun), {"json", "yaml"});
  Map out;
  for (auto& e : raw) {
    // The place of inet4-address hangs on meeting the inet6-address key. If that key were renamed
    // or not encoded, inet4-address would drop out of the report as well.
    if (e.key == "inet6-address") out.Append("inet4-address", Prefixes(tun.Inet4Address));
    out.Append(e.key, std::move(e.value));
  }
  return out;
}

// The TUIC record: switches, address and key pair always, the rest when set.
Value TuicValue(const TuicServer& t) {
  Map out{{"enable", t.Enable}, {"listen", t.Listen}};
  // Empty text counts as unset and gives no key, and add_int does the same for 0: a cwnd of 0 is
  // left out, a cwnd of 32 is written.
  auto add_text = [&](const char* key, const std::string& v) {
    if (!v.empty()) out.Append(key, v);
  };
  auto add_int = [&](const char* key, std::int64_t v) {
    if (v != 0) out.Append(key, v);
  };
  if (!t.Token.empty()) out.Append("token", Texts(t.Token));
  if (!t.Users.empty()) {
    // Users is a std::map, so the names come out sorted, whatever their order in the document.
    Map users;
    for (const auto& [k, v] : t.Users) users.Append(k, v);
    out.Append("users", std::move(users));
  }
  out.Append("certificate", t.Certificate);
  out.Append("private-key", t.PrivateKey);
  add_text("client-auth-type", t.ClientAuthType);
  add_text("client-auth-cert", t.ClientAuthCert);
  add_text("ech-key", t.EchKey);
  add_text("congestion-controller", t.CongestionController);
  add_int("max-idle-time", t.MaxIdleTime);
  add_int("authentication-timeout", t.AuthenticationTimeout);
  if (!t.ALPN.empty()) out.Append("alpn", Texts(t.ALPN));
  add_int("max-udp-relay-packet-size", t.MaxUdpRelayPacketSize);
  add_int("max-datagram-frame-size", t.MaxDatagramFrameSize);
  add_int("cwnd", t.CWND);
  return out;
}

}  // namespace

// Has no way to fail and checks no ranges. The keep-alive and geo-update counts pass through as
// they stand; CheckDurations is what tests them, on the same raw record.
General parseGeneral(const RawConfig& raw) {
  General g;
  g.Port = raw.Port;
  g.SocksPort = raw.SocksPort;
  g.RedirPort = raw.RedirPort;
  g.TProxyPort = raw.TProxyPort;
  g.MixedPort = raw.MixedPort;
  g.ShadowSocksConfig = raw.ShadowSocksConfig;
  g.VmessConfig = raw.VmessConfig;
  g.AllowLan = raw.AllowLan;
  // An optional list that was not set becomes an empty one, so code reading General cannot tell
  // "not set" from "set to nothing".
  g.SkipAuthPrefixes = raw.SkipAuthPrefixes.value_or(std::vector<netip::Prefix>{});
  g.LanAllowedIPs = raw.LanAllowedIPs;
  g.LanDisAllowedIPs = raw.LanDisAllowedIPs.value_or(std::vector<netip::Prefix>{});
  g.BindAddress = raw.BindAddress;
  g.InboundTfo = raw.InboundTfo;
  g.InboundMPTCP = raw.InboundMPTCP;

  g.Mode = raw.Mode;
  g.UnifiedDelay = raw.UnifiedDelay;
  g.LogLevel = raw.LogLevel;
  g.IPv6 = raw.IPv6;
  g.Interface = raw.Interface;
  g.RoutingMark = raw.RoutingMark;
  // Filled by position, so the order here must follow the member order of GeoXUrl.
  g.GeoXUrl = {raw.GeoXUrl.GeoIp, raw.GeoXUrl.Mmdb, raw.GeoXUrl.ASN, raw.GeoXUrl.GeoSite};
  g.GeoAutoUpdate = raw.GeoAutoUpdate;
  g.GeoUpdateInterval = raw.GeoUpdateInterval;
  g.GeodataMode = raw.GeodataMode;
  g.GeodataLoader = raw.GeodataLoader;
  g.GeositeMatcher = raw.GeositeMatcher;
  g.TCPConcurrent = raw.TCPConcurrent;
  g.FindProcessMode = raw.FindProcessMode;
  g.GlobalClientFingerprint = raw.GlobalClientFingerprint;
  g.GlobalUA = raw.GlobalUA;
  g.ETagSupport = raw.ETagSupport;
  g.KeepAliveIdle = raw.KeepAliveIdle;
  g.KeepAliveInterval = raw.KeepAliveInterval;
  g.DisableKeepAlive = raw.DisableKeepAlive;
  return g;
}

// Mode, log level and process mode are written as their names through String(), and the Inbound
// fields sit beside the others without a level of their own. Sniffing reads false here until
// something after parseGeneral sets it.
std::string GeneralJSON(const General& g) {
  Map out{{"port", g.Port},
          {"socks-port", g.SocksPort},
          {"redir-port", g.RedirPort},
          {"tproxy-port", g.TProxyPort},
          {"mixed-port", g.MixedPort},
          {"tun", TunValue(g.Tun)},
          {"tuic-server", TuicValue(g.TuicServer)},
          {"ss-config", g.ShadowSocksConfig},
          {"vmess-config", g.VmessConfig},
          {"authentication", Texts(g.Authentication)},
          {"skip-auth-prefixes", Prefixes(g.SkipAuthPrefixes)},
          {"lan-allowed-ips", Prefixes(g.LanAllowedIPs)},
          {"lan-disallowed-ips", Prefixes(g.LanDisAllowedIPs)},
          {"allow-lan", g.AllowLan},
          {"bind-address", g.BindAddress},
          {"inbound-tfo", g.InboundTfo},
          {"inbound-mptcp", g.InboundMPTCP},
          {"mode", g.Mode.String()},
          {"unified-delay", g.UnifiedDelay},
          {"log-level", g.LogLevel.String()},
          {"ipv6", g.IPv6},
          {"interface-name", g.Interface},
          {"routing-mark", g.RoutingMark},
          {"geox-url", Map{{"geo-ip", g.GeoXUrl.GeoIp},
                           {"mmdb", g.GeoXUrl.Mmdb},
                           {"asn", g.GeoXUrl.ASN},
                           {"geo-site", g.GeoXUrl.GeoSite}}},
          {"geo-auto-update", g.GeoAutoUpdate},
          {"geo-update-interval", g.GeoUpdateInterval},
          {"geodata-mode", g.GeodataMode},
          {"geodata-loader", g.GeodataLoader},
          {"geosite-matcher", g.GeositeMatcher},
          {"tcp-concurrent", g.TCPConcurrent},
          {"find-process-mode", g.FindProcessMode.String()},
          {"sniffing", g.Sniffing},
          {"global-client-fingerprint", g.GlobalClientFingerprint},
          {"global-ua", g.GlobalUA},
          {"etag-support", g.ETagSupport},
          {"keep-alive-idle", g.KeepAliveIdle},
          {"keep-alive-interval", g.KeepAliveInterval},
          {"disable-keep-alive", g.DisableKeepAlive}};
  return ValueJSON(out);
}

}  // namespace harlix::config
