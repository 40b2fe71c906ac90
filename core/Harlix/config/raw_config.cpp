/*
 * Reads a YAML document into a RawConfig and writes a RawConfig out as JSON text. The
 * HARLIX_STRUCTURE tables tie record fields to their keys and serve both directions, with the
 * TextCodec specialisations handling the enumerated values. On the way in, defaults are set first,
 * the document is decoded over them, and the tunnel entries are then parsed into ParsedTunnels. On
 * the way out, the record is encoded, the tun section is rewritten, the tunnels are inserted from
 * ParsedTunnels, and ValueJSON makes the text.
 */
#include "Harlix/config/raw_config.h"

#include <set>

#include "Harlix/common/errors/format.h"
#include "Harlix/common/structure/structure.h"
#include "Harlix/common/structure/yaml.h"
#include "Harlix/config/json.h"
#include "Harlix/config/listeners.h"
#include "Harlix/config/running_general.h"
#include "Harlix/constant/version.h"

namespace harlix::structure {

// Enumerations read in any letter case, written as their texts.
template <class T, Result<T> (*ParseFn)(std::string_view), const char* Name>
struct EnumCodec {
  static constexpr const char* kName = Name;
  // Writes to out only after ParseFn has succeeded, so a bad text leaves the earlier value, such
  // as a default, untouched. The parser's own error is passed on unchanged.
  static Error Parse(std::string_view text, T& out) {
    auto v = ParseFn(text);
    if (!v) return v.error();
    out = *v;
    return {};
  }
  // The counterpart of Parse; the text comes from the type's own String method, so a value written
  // this way should stay readable by ParseFn.
  static std::string Format(const T& v) { return v.String(); }
};

// These are named arrays because a string literal cannot be a template argument. A pointer
// template parameter needs an object with static storage, and inline lets the definition be
// repeated across translation units.
inline constexpr char kLogLevelName[] = "log level";
inline constexpr char kDNSModeName[] = "dns mode";
inline constexpr char kFilterModeName[] = "filter mode";

// These specialisations have to be declared before anything makes the compiler instantiate
// TextCodec for the same types, so they stand ahead of the record tables that have such fields.
// They also have to live in the namespace of the primary template, which is why this block reopens
// harlix::structure.
template <>
struct TextCodec<log::LogLevel> : EnumCodec<log::LogLevel, &log::ParseLogLevel, kLogLevelName> {};
template <>
struct TextCodec<constant::DNSMode> : EnumCodec<constant::DNSMode, &constant::ParseDNSMode, kDNSModeName> {};
// Another enumerated type follows the same pattern: a name array, then a specialisation deriving
// from EnumCodec with the type's parse function. The type needs a String method for Format to
// compile.
template <>
struct TextCodec<constant::FilterMode> : EnumCodec<constant::FilterMode, &constant::ParseFilterMode, kFilterModeName> {
};

}  // namespace harlix::structure

namespace harlix::config {

// The document keys (tag key "yaml") and the report's own keys ("json").
// Top-level keys are all optional.
HARLIX_STRUCTURE(RawCors, HARLIX_FIELD(AllowOrigins, R"(yaml:"allow-origins")"),
                 HARLIX_FIELD(AllowPrivateNetwork, R"(yaml:"allow-private-network")"))

HARLIX_STRUCTURE(RawFallbackFilter, HARLIX_FIELD(GeoIP, R"(yaml:"geoip")"),
                 HARLIX_FIELD(GeoIPCode, R"(yaml:"geoip-code")"), HARLIX_FIELD(IPCIDR, R"(yaml:"ipcidr")"),
                 HARLIX_FIELD(Domain, R"(yaml:"domain")"), HARLIX_FIELD(GeoSite, R"(yaml:"geosite")"))

HARLIX_STRUCTURE(
    RawDNS, HARLIX_FIELD(Enable, R"(yaml:"enable")"), HARLIX_FIELD(PreferH3, R"(yaml:"prefer-h3")"),
    HARLIX_FIELD(IPv6, R"(yaml:"ipv6")"), HARLIX_FIELD(IPv6Timeout, R"(yaml:"ipv6-timeout")"),
    HARLIX_FIELD(UseHosts, R"(yaml:"use-hosts")"), HARLIX_FIELD(UseSystemHosts, R"(yaml:"use-system-hosts")"),
    HARLIX_FIELD(RespectRules, R"(yaml:"respect-rules")"), HARLIX_FIELD(NameServer, R"(yaml:"nameserver")"),
    HARLIX_FIELD(Fallback, R"(yaml:"fallback")"), HARLIX_FIELD(FallbackFilter, R"(yaml:"fallback-filter")"),
    HARLIX_FIELD(Listen, R"(yaml:"listen")"), HARLIX_FIELD(EnhancedMode, R"(yaml:"enhanced-mode")"),
    HARLIX_FIELD(FakeIPRange, R"(yaml:"fake-ip-range")"), HARLIX_FIELD(FakeIPRange6, R"(yaml:"fake-ip-range6")"),
    HARLIX_FIELD(FakeIPFilter, R"(yaml:"fake-ip-filter")"),
    HARLIX_FIELD(FakeIPFilterMode, R"(yaml:"fake-ip-filter-mode")"),
    HARLIX_FIELD(DefaultNameserver, R"(yaml:"default-nameserver")"),
    HARLIX_FIELD(CacheAlgorithm, R"(yaml:"cache-algorithm")"), HARLIX_FIELD(CacheMaxSize, R"(yaml:"cache-max-size")"),
    HARLIX_FIELD(NameServerPolicy, R"(yaml:"nameserver-policy")"),
    HARLIX_FIELD(ProxyServerNameserver, R"(yaml:"proxy-server-nameserver")"),
    HARLIX_FIELD(DirectNameServer, R"(yaml:"direct-nameserver")"),
    HARLIX_FIELD(DirectNameServerFollowPolicy, R"(yaml:"direct-nameserver-follow-policy")"))

HARLIX_STRUCTURE(RawNTP, HARLIX_FIELD(Enable, R"(yaml:"enable")"), HARLIX_FIELD(Server, R"(yaml:"server")"),
                 HARLIX_FIELD(Port, R"(yaml:"port")"), HARLIX_FIELD(Interval, R"(yaml:"interval")"),
                 HARLIX_FIELD(DialerProxy, R"(yaml:"dialer-proxy")"),
                 HARLIX_FIELD(WriteToSystem, R"(yaml:"write-to-system")"))

HARLIX_STRUCTURE(RawTuicServer, HARLIX_FIELD(Enable, R"(yaml:"enable")"), HARLIX_FIELD(Listen, R"(yaml:"listen")"),
                 HARLIX_FIELD(Token, R"(yaml:"token")"), HARLIX_FIELD(Users, R"(yaml:"users" json:"users,omitempty")"),
                 HARLIX_FIELD(Certificate, R"(yaml:"certificate")"), HARLIX_FIELD(PrivateKey, R"(yaml:"private-key")"),
                 HARLIX_FIELD(CongestionController,
                              R"(yaml:"congestion-controller" json:"congestion-controller,omitempty")"),
                 HARLIX_FIELD(MaxIdleTime, R"(yaml:"max-idle-time" json:"max-idle-time,omitempty")"),
                 HARLIX_FIELD(AuthenticationTimeout,
                              R"(yaml:"authentication-timeout" json:"authentication-timeout,omitempty")"),
                 HARLIX_FIELD(ALPN, R"(yaml:"alpn" json:"alpn,omitempty")"),
                 HARLIX_FIELD(MaxUdpRelayPacketSize,
                              R"(yaml:"max-udp-relay-packet-size" json:"max-udp-relay-packet-size,omitempty")"),
                 HARLIX_FIELD(CWND, R"(yaml:"cwnd" json:"cwnd,omitempty")"))

HARLIX_STRUCTURE(RawIPTables, HARLIX_FIELD(Enable, R"(yaml:"enable")"),
                 HARLIX_FIELD(InboundInterface, R"(yaml:"inbound-interface")"),
                 HARLIX_FIELD(Bypass, R"(yaml:"bypass")"), HARLIX_FIELD(DnsRedirect, R"(yaml:"dns-redirect")"))

HARLIX_STRUCTURE(RawExperimental, HARLIX_FIELD(Fingerprints, R"(yaml:"fingerprints" json:"Fingerprints")"),
                 HARLIX_FIELD(QUICDisableGSO, R"(yaml:"quic-disable-gso" json:"QUICDisableGSO")"),
                 HARLIX_FIELD(QUICDisableECN, R"(yaml:"quic-disable-ecn" json:"QUICDisableECN")"),
                 HARLIX_FIELD(IP4PEnable, R"(yaml:"dialer-ip4p-convert" json:"IP4PEnable")"))

HARLIX_STRUCTURE(RawProfile, HARLIX_FIELD(StoreSelected, R"(yaml:"store-selected")"),
                 HARLIX_FIELD(StoreFakeIP, R"(yaml:"store-fake-ip")"))

HARLIX_STRUCTURE(RawGeoXUrl, HARLIX_FIELD(GeoIp, R"(yaml:"geoip")"), HARLIX_FIELD(Mmdb, R"(yaml:"mmdb")"),
                 HARLIX_FIELD(ASN, R"(yaml:"asn")"), HARLIX_FIELD(GeoSite, R"(yaml:"geosite")"))

HARLIX_STRUCTURE(RawSniffingConfig, HARLIX_FIELD(Ports, R"(yaml:"ports")"),
                 HARLIX_FIELD(OverrideDest, R"(yaml:"override-destination")"))

HARLIX_STRUCTURE(RawSniffer, HARLIX_FIELD(Enable, R"(yaml:"enable")"),
                 HARLIX_FIELD(OverrideDest, R"(yaml:"override-destination")"),
                 HARLIX_FIELD(Sniffing, R"(yaml:"sniffing")"), HARLIX_FIELD(ForceDomain, R"(yaml:"force-domain")"),
                 HARLIX_FIELD(SkipSrcAddress, R"(yaml:"skip-src-address")"),
                 HARLIX_FIELD(SkipDstAddress, R"(yaml:"skip-dst-address")"),
                 HARLIX_FIELD(SkipDomain, R"(yaml:"skip-domain")"), HARLIX_FIELD(Ports, R"(yaml:"port-whitelist")"),
                 HARLIX_FIELD(ForceDnsMapping, R"(yaml:"force-dns-mapping")"),
                 HARLIX_FIELD(ParsePureIp, R"(yaml:"parse-pure-ip")"), HARLIX_FIELD(Sniff, R"(yaml:"sniff")"))

HARLIX_STRUCTURE(RawTLS, HARLIX_FIELD(Certificate, R"(yaml:"certificate")"),
                 HARLIX_FIELD(PrivateKey, R"(yaml:"private-key")"),
                 HARLIX_FIELD(ClientAuthType, R"(yaml:"client-auth-type")"),
                 HARLIX_FIELD(ClientAuthCert, R"(yaml:"client-auth-cert")"), HARLIX_FIELD(EchKey, R"(yaml:"ech-key")"),
                 HARLIX_FIELD(CustomTrustCert, R"(yaml:"custom-certifactes")"))

HARLIX_STRUCTURE(RawTravineForAndroid, HARLIX_FIELD(AppendSystemDNS, R"(yaml:"append-system-dns")"),
                 HARLIX_FIELD(UiSubtitlePattern, R"(yaml:"ui-subtitle-pattern")"))

HARLIX_STRUCTURE(RawConfig, HARLIX_FIELD(Port, R"(yaml:"port,omitempty" json:"port")"),
                 HARLIX_FIELD(SocksPort, R"(yaml:"socks-port,omitempty" json:"socks-port")"),
                 HARLIX_FIELD(RedirPort, R"(yaml:"redir-port,omitempty" json:"redir-port")"),
                 HARLIX_FIELD(TProxyPort, R"(yaml:"tproxy-port,omitempty" json:"tproxy-port")"),
                 HARLIX_FIELD(MixedPort, R"(yaml:"mixed-port,omitempty" json:"mixed-port")"),
                 HARLIX_FIELD(ShadowSocksConfig, R"(yaml:"ss-config,omitempty" json:"ss-config")"),
                 HARLIX_FIELD(VmessConfig, R"(yaml:"vmess-config,omitempty" json:"vmess-config")"),
                 HARLIX_FIELD(InboundTfo, R"(yaml:"inbound-tfo,omitempty" json:"inbound-tfo")"),
                 HARLIX_FIELD(InboundMPTCP, R"(yaml:"inbound-mptcp,omitempty" json:"inbound-mptcp")"),
                 HARLIX_FIELD(Authentication, R"(yaml:"authentication,omitempty" json:"authentication")"),
                 HARLIX_FIELD(SkipAuthPrefixes, R"(yaml:"skip-auth-prefixes,omitempty" json:"skip-auth-prefixes")"),
                 HARLIX_FIELD(LanAllowedIPs, R"(yaml:"lan-allowed-ips,omitempty" json:"lan-allowed-ips")"),
                 HARLIX_FIELD(LanDisAllowedIPs, R"(yaml:"lan-disallowed-ips,omitempty" json:"lan-disallowed-ips")"),
                 HARLIX_FIELD(AllowLan, R"(yaml:"allow-lan,omitempty" json:"allow-lan")"),
                 HARLIX_FIELD(BindAddress, R"(yaml:"bind-address,omitempty" json:"bind-address")"),
                 HARLIX_FIELD(Mode, R"(yaml:"mode,omitempty" json:"mode")"),
                 HARLIX_FIELD(UnifiedDelay, R"(yaml:"unified-delay,omitempty" json:"unified-delay")"),
                 HARLIX_FIELD(LogLevel, R"(yaml:"log-level,omitempty" json:"log-level")"),
                 HARLIX_FIELD(IPv6, R"(yaml:"ipv6,omitempty" json:"ipv6")"),
                 HARLIX_FIELD(ExternalController, R"(yaml:"external-controller,omitempty" json:"external-controller")"),
                 HARLIX_FIELD(ExternalControllerPipe,
                              R"(yaml:"external-controller-pipe,omitempty" json:"external-controller-pipe")"),
                 HARLIX_FIELD(ExternalControllerUnix,
                              R"(yaml:"external-controller-unix,omitempty" json:"external-controller-unix")"),
                 HARLIX_FIELD(ExternalControllerTLS,
                              R"(yaml:"external-controller-tls,omitempty" json:"external-controller-tls")"),
                 HARLIX_FIELD(ExternalControllerCors,
                              R"(yaml:"external-controller-cors,omitempty" json:"external-controller-cors")"),
                 HARLIX_FIELD(ExternalUI, R"(yaml:"external-ui,omitempty" json:"external-ui")"),
                 HARLIX_FIELD(ExternalUIURL, R"(yaml:"external-ui-url,omitempty" json:"external-ui-url")"),
                 HARLIX_FIELD(ExternalUIName, R"(yaml:"external-ui-name,omitempty" json:"external-ui-name")"),
                 HARLIX_FIELD(ExternalDohServer, R"(yaml:"external-doh-server,omitempty" json:"external-doh-server")"),
                 HARLIX_FIELD(Secret, R"(yaml:"secret,omitempty" json:"secret")"),
                 HARLIX_FIELD(Interface, R"(yaml:"interface-name,omitempty" json:"interface-name")"),
                 HARLIX_FIELD(RoutingMark, R"(yaml:"routing-mark,omitempty" json:"routing-mark")"),
                 HARLIX_FIELD(Tunnels, R"(yaml:"tunnels,omitempty" json:"-")"),
                 HARLIX_FIELD(GeoAutoUpdate, R"(yaml:"geo-auto-update,omitempty" json:"geo-auto-update")"),
                 HARLIX_FIELD(GeoUpdateInterval, R"(yaml:"geo-update-interval,omitempty" json:"geo-update-interval")"),
                 HARLIX_FIELD(GeodataMode, R"(yaml:"geodata-mode,omitempty" json:"geodata-mode")"),
                 HARLIX_FIELD(GeodataLoader, R"(yaml:"geodata-loader,omitempty" json:"geodata-loader")"),
                 HARLIX_FIELD(GeositeMatcher, R"(yaml:"geosite-matcher,omitempty" json:"geosite-matcher")"),
                 HARLIX_FIELD(TCPConcurrent, R"(yaml:"tcp-concurrent,omitempty" json:"tcp-concurrent")"),
                 HARLIX_FIELD(FindProcessMode, R"(yaml:"find-process-mode,omitempty" json:"find-process-mode")"),
                 HARLIX_FIELD(GlobalClientFingerprint,
                              R"(yaml:"global-client-fingerprint,omitempty" json:"global-client-fingerprint")"),
                 HARLIX_FIELD(GlobalUA, R"(yaml:"global-ua,omitempty" json:"global-ua")"),
                 HARLIX_FIELD(ETagSupport, R"(yaml:"etag-support,omitempty" json:"etag-support")"),
                 HARLIX_FIELD(KeepAliveIdle, R"(yaml:"keep-alive-idle,omitempty" json:"keep-alive-idle")"),
                 HARLIX_FIELD(KeepAliveInterval, R"(yaml:"keep-alive-interval,omitempty" json:"keep-alive-interval")"),
                 HARLIX_FIELD(DisableKeepAlive, R"(yaml:"disable-keep-alive,omitempty" json:"disable-keep-alive")"),
                 HARLIX_FIELD(ProxyProvider, R"(yaml:"proxy-providers,omitempty" json:"proxy-providers")"),
                 HARLIX_FIELD(RuleProvider, R"(yaml:"rule-providers,omitempty" json:"rule-providers")"),
                 HARLIX_FIELD(Proxy, R"(yaml:"proxies,omitempty" json:"proxies")"),
                 HARLIX_FIELD(ProxyGroup, R"(yaml:"proxy-groups,omitempty" json:"proxy-groups")"),
                 HARLIX_FIELD(Rule, R"(yaml:"rules,omitempty" json:"rule")"),
                 HARLIX_FIELD(SubRules, R"(yaml:"sub-rules,omitempty" json:"sub-rules")"),
                 HARLIX_FIELD(Listeners, R"(yaml:"listeners,omitempty" json:"listeners")"),
                 HARLIX_FIELD(Hosts, R"(yaml:"hosts,omitempty" json:"hosts")"),
                 HARLIX_FIELD(DNS, R"(yaml:"dns,omitempty" json:"dns")"),
                 HARLIX_FIELD(NTP, R"(yaml:"ntp,omitempty" json:"ntp")"),
                 HARLIX_FIELD(Tun, R"(yaml:"tun,omitempty" json:"tun")"),
                 HARLIX_FIELD(TuicServer, R"(yaml:"tuic-server,omitempty" json:"tuic-server")"),
                 HARLIX_FIELD(IPTables, R"(yaml:"iptables,omitempty" json:"iptables")"),
                 HARLIX_FIELD(Experimental, R"(yaml:"experimental,omitempty" json:"experimental")"),
                 HARLIX_FIELD(Profile, R"(yaml:"profile,omitempty" json:"profile")"),
                 HARLIX_FIELD(GeoXUrl, R"(yaml:"geox-url,omitempty" json:"geox-url")"),
                 HARLIX_FIELD(Sniffer, R"(yaml:"sniffer,omitempty" json:"sniffer")"),
                 HARLIX_FIELD(TLS, R"(yaml:"tls,omitempty" json:"tls")"),
                 HARLIX_FIELD(TravineForAndroid, R"(yaml:"travine-for-android,omitempty" json:"travine-for-android")"))

namespace {

// Built on first use and shared by later calls. Initialisation of a function-local static is
// thread-safe, so concurrent first calls still create one decoder. The tag key "yaml" selects the
// document's key names from the record tables.
const structure::Decoder& DocumentDecoder() {
  static const structure::Decoder decoder = structure::NewDecoder({.TagKey = "yaml", .YAMLScalars = true});
  return decoder;
}

// In the report, the TUN section writes only its main keys when the others
// are empty, AutoDetectInterface under its field name, the stack by its
// display name.
structure::Value TunJSON(const structure::Map& tun) {
  // Keys listed here are written even with an empty value, but only if the encoded section has
  // them; none is added. The transparent comparator lets contains take a string-like key without
  // first making a std::string.
  static const std::set<std::string, std::less<>> kAlways = {
      "enable", "device", "stack", "dns-hijack", "auto-route", "auto-detect-interface", "file-descriptor"};
  // A new map is built instead of erasing from the old one, which keeps the input untouched and
  // the order of the remaining keys.
  structure::Map out;
  for (const auto& e : tun) {
    const structure::Value& v = e.value;
    // Empty means null, false, integer zero, an empty string, an empty list or an empty map. A
    // float is not tested, so 0.0 counts as present. The kind is checked before each accessor is
    // used, so an accessor runs only on a value of its own kind.
    bool empty = v.IsNull() || (v.IsBool() && !v.AsBool()) || (v.IsInt() && v.AsInt() == 0) ||
                 (v.IsUint() && v.AsUint() == 0) || (v.IsString() && v.AsString().empty()) ||
                 (v.IsList() && v.AsList().empty()) || (v.IsMap() && v.AsMap().empty());
    // For example, "enable" set to false is kept because it is listed above, whereas another key
    // holding false, 0 or an empty list is dropped.
    if (empty && !kAlways.contains(e.key)) continue;
    // Only the key changes here; the value is passed on as it is and the key keeps its position.
    if (e.key == "auto-detect-interface") {
      out.Append("AutoDetectInterface", v);
    } else if (e.key == "stack" && v.IsString()) {
      const std::string& s = v.AsString();
      // The match is exact and in lower case: "gvisor" becomes "gVisor", while a text that is none
      // of the three goes out unchanged. A stack that is not a string skips this branch and is
      // copied as it stands.
      out.Append("stack", s == "gvisor"   ? std::string("gVisor")
                          : s == "system" ? std::string("System")
                          : s == "mixed"  ? std::string("Mixed")
                                          : s);
    } else {
      out.Append(e.key, v);
    }
  }
  return out;
}

}  // namespace

// Gives the record as it stands before any document is applied. Fields not set here keep what
// RawConfig's own initialisers give them, so a new default belongs here only if it has to be
// computed at run time.
RawConfig DefaultRawConfig() {
  RawConfig raw;
  // These two prefixes match all IPv4 and all IPv6 addresses, so by default the list excludes
  // nobody. The parse results are dereferenced without a check, which relies on both literals
  // being valid prefixes.
  raw.LanAllowedIPs = {*netip::Prefix::Parse("0.0.0.0/0"), *netip::Prefix::Parse("::/0")};
  raw.GlobalUA = "harlix/" + std::string(constant::kVersion);
  // Taken from the settings in force now, not from a constant. A default record made after the
  // setting has changed therefore differs from one made earlier.
  raw.GeodataMode = component::settings::Current()->GeodataMode;
  return raw;
}

// Works in a fixed order: read the YAML, take the defaults, check the shape of the root and of the
// nameserver policy, decode, then parse the tunnels. The first failure ends it and no partial
// record reaches the caller.
Result<RawConfig> UnmarshalRawConfig(std::string_view document) {
  auto root = structure::ReadYAML(document);
  if (!root) return Fail(root.error());
  RawConfig raw = DefaultRawConfig();
  // A document without content, such as an empty one or one holding only comments, reads as null
  // and yields the plain defaults instead of an error.
  if (root->IsNull()) return raw;
  // A list or a single scalar at the root has no keys to match, so it is refused with the name of
  // its kind.
  if (!root->IsMap()) return Fail(Errorf("yaml: cannot unmarshal %s into the configuration", root->KindName()));
  const structure::Map& doc = root->AsMap();
  // Runs ahead of the general decoding so that a policy of the wrong shape gets this message
  // rather than the decoder's. A list under "nameserver-policy" fails here, while a missing or
  // null policy passes. If "dns" itself is not a mapping, the check is skipped and the decoder has
  // to deal with it.
  if (const structure::Value* dns = doc.Find("dns"); dns && dns->IsMap()) {
    if (const structure::Value* policy = dns->AsMap().Find("nameserver-policy");
        policy && !policy->IsNull() && !policy->IsMap()) {
      return Fail(Errorf("pipeline must contain YAML mapping, has %v", policy->KindName()));
    }
  }
  // Decodes on top of the defaults, so the record must be filled with them before this call. Only
  // fields named in the RawConfig table are reached; ParsedTunnels is not among them and is filled
  // by the loop below.
  if (Error err = DocumentDecoder().Decode(doc, raw)) return Fail(err);
  // The decoder leaves tunnel entries as raw values because each may be a text or a mapping;
  // UnmarshalTunnel sorts that out. The parsed ones are kept in document order, and one bad entry
  // makes the whole document fail.
  if (raw.Tunnels) {
    for (const auto& entry : *raw.Tunnels) {
      auto t = UnmarshalTunnel(entry);
      if (!t) return Fail(t.error());
      raw.ParsedTunnels.push_back(std::move(*t));
    }
  }
  return raw;
}

// Builds the report in the order of the record table, then patches the two sections whose report
// form differs from the document form: tun and tunnels. A record filled by hand needs
// ParsedTunnels set as well as Tunnels, since the list is written from the former.
std::string RawConfigJSON(const RawConfig& raw) {
  // Both tag keys are given because many sections, RawDNS for one, carry only yaml tags, while the
  // top level has json tags of its own, such as "rule" for the document's "rules".
  structure::Map out = structure::Encode(raw, {"json", "yaml"});
  // TunJSON returns a finished new map before the assignment replaces the old one, so the section
  // is not overwritten while it is being read.
  if (structure::Value* tun = out.Find("tun"); tun && tun->IsMap()) *tun = TunJSON(tun->AsMap());
  structure::Value tunnels;  // null when the document has no tunnels
  // Tells a missing section from an empty one: without tunnels the report has null, with an empty
  // list it has [].
  if (raw.Tunnels) {
    structure::List list;
    for (const Tunnel& t : raw.ParsedTunnels) {
      structure::List network(t.network.begin(), t.network.end());
      // The keys are capitalised, unlike those of the document. The text
      // "udp,[::1]:53,dns.example:53" is written with Network ["udp"], Address "[::1]:53", Target
      // "dns.example:53" and an empty Proxy.
      list.push_back(structure::Map{
          {"Network", std::move(network)}, {"Address", t.address}, {"Target", t.target}, {"Proxy", t.proxy}});
    }
    tunnels = std::move(list);
  }
  // The tunnels come right after routing-mark, where the record has them.
  structure::Map ordered;
  // Copies the entries over one by one, since the new key has to land in the middle. The table
  // gives Tunnels the json name "-", so the encoded record brings no tunnels entry of its own that
  // could clash. Were the "routing-mark" key renamed in the table, this comparison would have to
  // follow, or the tunnels would drop out of the report.
  for (auto& e : out) {
    // Only the value is moved out, so the key is still intact for the comparison on the next line.
    ordered.Append(e.key, std::move(e.value));
    if (e.key == "routing-mark") ordered.Append("tunnels", tunnels);
  }
  out = std::move(ordered);
  return ValueJSON(out);
}

}  // namespace harlix::config
