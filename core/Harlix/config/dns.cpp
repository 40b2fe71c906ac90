/*
 * Turns the raw DNS section of a configuration into the checked form the resolver is built from.
 * parseDNS drives the work: every server list goes through parseNameServer, which normalises the
 * text, parses it as a URL and derives a transport and an address, while policy keys become plain
 * domains or matchers. Later steps read earlier results, so the server lists and ranges are filled
 * in before the fake-IP and fallback-filter steps run. The first error ends the parse and is
 * returned to the caller, so no partly filled DNS gets out. ResolverConfig then copies the
 * resolver's share of the finished result.
 */
#include "Harlix/config/dns.h"

#include <array>
#include <cctype>

#include "Harlix/common/errors/format.h"
#include "Harlix/component/http/url.h"
#include "Harlix/component/trie/domain_set.h"
#include "Harlix/constant/enum_text.h"
#include "Harlix/log/log.h"
#include "Harlix/rules/common/geo.h"

namespace harlix::config {
namespace {

using component::trie::DomainTrie;
using component::trie::Empty;

// Cuts at each separator and keeps empty pieces: "a,,b" gives "a", "" and "b". An empty input
// gives one empty string, so the result has at least one element.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  for (;;) {
    auto at = s.find(sep);
    out.emplace_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

bool IsAddr(std::string_view text) { return netip::Addr::Parse(text).has_value(); }

// Gives 0 to 15 for a hex digit of either case and -1 for any other character, which the caller
// uses as its error mark.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes a URL fragment; a malformed escape fails like the URL
// parser's other errors.
Result<std::string> UnescapeFragment(std::string_view url, std::string_view fragment) {
  std::string out;
  for (size_t i = 0; i < fragment.size(); ++i) {
    if (fragment[i] != '%') {
      out += fragment[i];
      continue;
    }
    // A digit that lies past the end counts as -1, just like a non-hex character, so a trailing
    // "%" or "%4" is refused without reading out of bounds.
    const int hi = i + 1 < fragment.size() ? HexDigit(fragment[i + 1]) : -1;
    const int lo = i + 2 < fragment.size() ? HexDigit(fragment[i + 2]) : -1;
    if (hi < 0 || lo < 0) {
      return Fail(Errorf("parse %s: invalid URL escape %s", Quote(url), Quote(fragment.substr(i, 3))));
    }
    // For "%41" this is 4 * 16 + 1 = 65, the letter A. The two digits are skipped here and the
    // loop's own increment steps over the percent sign.
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// A dynamic value in its printed text form.
std::string PrintValue(const structure::Value& v) {
  using Kind = structure::Value::Kind;
  switch (v.kind()) {
    case Kind::kNull:
      return "<nil>";
    case Kind::kBool:
      return v.AsBool() ? "true" : "false";
    case Kind::kInt:
      return std::to_string(v.AsInt());
    case Kind::kUint:
      return std::to_string(v.AsUint());
    case Kind::kFloat:
      return Sprintf("%v", v.AsFloat());
    case Kind::kString:
      return v.AsString();
    case Kind::kList: {
      std::string out = "[";
      // The opening bracket is one character, so a longer text means something was already printed
      // and a space is due: the list 1, true becomes "[1 true]".
      for (const auto& item : v.AsList()) out += (out.size() > 1 ? " " : "") + PrintValue(item);
      return out + "]";
    }
    case Kind::kMap: {
      std::string out = "map[";
      // The same test with the four characters of "map[" as the starting length: a=1 and b=2 print
      // as "map[a:1 b:2]".
      for (const auto& e : v.AsMap()) out += (out.size() > 4 ? " " : "") + e.key + ":" + PrintValue(e.value);
      return out + "]";
    }
  }
  return {};
}

// A text gives itself, a list each element's printed text.
Result<std::vector<std::string>> ToStringSlice(const structure::Value& v) {
  // A single text becomes a one-element list. Other scalars are refused on their own, yet inside a
  // list they are printed, so a list item 53 becomes "53".
  if (v.IsString()) return std::vector<std::string>{v.AsString()};
  if (!v.IsList()) return Fail(Error::New("value format error, must be string or array"));
  std::vector<std::string> out;
  for (const auto& item : v.AsList()) out.push_back(PrintValue(item));
  return out;
}

// Compared with the URL's host exactly, so case matters and a port after the name makes it
// unknown.
constexpr std::array<std::string_view, 6> kRcodes = {"success",    "format_error",    "server_failure",
                                                     "name_error", "not_implemented", "refused"};

// The `Net` and `Addr` of one parsed server URL; `rest` is the URL-form text
// after "scheme://".
Result<std::pair<std::string, std::string>> NetAndAddr(const component::http::URL& u, std::string_view rest) {
  auto with_port = [&](std::string_view port) { return hostWithDefaultPort(u.host, port); };
  auto web = [&](std::string_view port) -> Result<std::string> {
    auto host = with_port(port);
    if (!host) return host;
    return u.scheme + "://" + (u.userinfo.empty() ? "" : u.userinfo + "@") + *host + u.path;
  };
  using Pair = std::pair<std::string, std::string>;
  // Passes an address error on, so each scheme below can stay a single line.
  auto pair = [](std::string net, Result<std::string> addr) -> Result<Pair> {
    if (!addr) return Fail(addr.error());
    return Pair{std::move(net), std::move(*addr)};
  };
  const std::string& s = u.scheme;
  // Plain UDP is represented by an empty Net, not by "udp".
  if (s == "udp") return pair("", with_port("53"));
  if (s == "tcp") return pair("tcp", with_port("53"));
  if (s == "tls") return pair("tcp-tls", with_port("853"));
  if (s == "https") return pair("https", web("443"));
  // Shares the Net of https; the scheme kept at the front of Addr is what tells the two apart,
  // along with the default port 80.
  if (s == "http") return pair("https", web("80"));
  if (s == "quic") return pair("quic", with_port("853"));
  if (s == "dhcp") {
    if (rest == "system") return Pair{"system", ""};
    return Pair{"dhcp", std::string(rest)};
  }
  if (s == "system") return Pair{"system", ""};
  if (s == "rcode") {
    for (auto code : kRcodes) {
      if (u.host == code) return Pair{"rcode", u.host};
    }
    return Fail(Errorf("unsupported RCode type: %s", u.host));
  }
  // IsKnownScheme lists exactly the schemes above.
  return Fail(Errorf("unsupport scheme: %s", s));
}

// The schemes NetAndAddr reads.
bool IsKnownScheme(std::string_view s) {
  // Must stay in step with the branches of NetAndAddr: a scheme missing here is rejected by
  // parseNameServer before NetAndAddr sees it.
  for (auto known : {"udp", "tcp", "tls", "https", "http", "quic", "dhcp", "system", "rcode"}) {
    if (s == known) return true;
  }
  return false;
}

// Whether a default nameserver names its host by a bare IP address.
bool IsPureIP(const dns::NameServer& ns) {
  // The system entry has an empty Addr, so it must be accepted before the address checks.
  if (ns.Net == "system") return true;
  if (auto hp = netip::SplitHostPort(ns.Addr); hp && IsAddr(hp->first)) return true;
  auto u = component::http::ParseURL(ns.Addr);
  if (!u) return false;
  if (IsAddr(u->host)) return true;
  auto hp = netip::SplitHostPort(u->host);
  return hp && IsAddr(hp->first);
}

// The domain entries one policy key stands for.
std::vector<std::string> PolicyDomains(const std::string& key) {
  // The lowered copy only serves to detect the prefix. The names themselves are cut from the
  // original key and keep their case.
  const std::string lower = constant::ToLower(key);
  std::vector<std::string> out;
  if (key.find(',') != std::string::npos) {
    for (auto prefix : {"geosite:", "rule-set:"}) {
      if (lower.find(prefix) != std::string::npos) {
        // The prefix is written once but applies to each name: "geosite:cn,private" gives
        // "geosite:cn" and "geosite:private".
        for (const auto& part : Split(Split(key, ':')[1], ',')) out.push_back(prefix + part);
        return out;
      }
    }
    return Split(key, ',');
  }
  // Rewrites the prefix in lower case, so "GEOSITE:cn" becomes "geosite:cn" and passes the
  // case-sensitive starts_with tests in parseNameServerPolicy.
  if (lower.find("geosite:") != std::string::npos) return {"geosite:" + key.substr(8)};
  if (lower.find("rule-set:") != std::string::npos) return {"rule-set:" + key.substr(9)};
  return {key};
}

// Parses one server list into `out`, passing the first failure on.
Error ParseInto(std::vector<dns::NameServer>& out, const std::vector<std::string>& servers, bool respect_rules,
                bool prefer_h3) {
  // `out` is assigned only after the whole list has parsed; on failure it keeps its previous
  // content.
  auto list = parseNameServer(servers, respect_rules, prefer_h3);
  if (!list) return list.error();
  out = std::move(*list);
  return {};
}

// `message` is used only when the prefix parses but belongs to the wrong address family;
// unparsable text returns the parser's own error.
Result<netip::Prefix> ParseRange(const std::string& text, bool want4, const char* message) {
  auto prefix = netip::Prefix::Parse(text);
  if (!prefix) return Fail(prefix.error());
  if (prefix->addr().Is4() != want4) return Fail(Error::New(message));
  return *prefix;
}

// The fake-IP filter and pools of fake-ip mode.
Error ParseFakeIP(const RawDNS& raw, DNS& out, const RuleProviders& rule_providers, bool store_fake_ip) {
  std::optional<DomainTrie<Empty>> fallback_hosts;
  if (!out.Fallback.empty()) {
    fallback_hosts.emplace();
    for (const auto& fb : out.Fallback) {
      // Servers written by name never get fake addresses; a text the trie
      // refuses is no name anyway.
      if (!IsAddr(fb.Addr)) (void)fallback_hosts->Insert(fb.Addr, {});
    }
  }
  auto host = parseDomain(raw.FakeIPFilter, std::move(fallback_hosts), "dns.fake-ip-filter", rule_providers);
  if (!host) return host.error();
  auto skipper = std::make_shared<component::fakeip::Skipper>();
  skipper->Host = std::move(*host);
  skipper->Mode = raw.FakeIPFilterMode;
  out.FakeIPSkipper = std::move(skipper);

  // A range that was not configured stays invalid and leaves its pool null. Either family alone is
  // enough, and only the lack of both is an error.
  if (out.FakeIPRange.IsValid()) {
    auto pool = component::fakeip::New(out.FakeIPRange, 1000, store_fake_ip);
    if (!pool) return pool.error();
    out.FakeIPPool = std::move(*pool);
  }
  if (out.FakeIPRange6.IsValid()) {
    auto pool = component::fakeip::New(out.FakeIPRange6, 1000, store_fake_ip);
    if (!pool) return pool.error();
    out.FakeIPPool6 = std::move(*pool);
  }
  if (!out.FakeIPPool && !out.FakeIPPool6) {
    return Error::New("disallow `fake-ip-range` and `fake-ip-range6` both empty with fake-ip mode");
  }
  return {};
}

// The filters that decide when a fallback answer is taken.
Error ParseFallbackFilter(const RawFallbackFilter& raw, DNS& out) {
  if (raw.GeoIP) {
    auto rule =
        rules::common::NewGEOIP(raw.GeoIPCode, "dns.fallback-filter.geoip", {.source = false, .no_resolve = true});
    // The geo filter is built first, so a failure to load it is reported before any error in the
    // lists below.
    if (!rule) return Errorf("load GeoIP dns fallback filter error, %w", rule.error());
    out.FallbackIPFilter.push_back(rules::common::NewDNSFallbackFilter(*rule));
  }
  if (!raw.IPCIDR.empty()) {
    auto set = std::make_shared<component::cidr::IpCidrSet>();
    for (size_t i = 0; i < raw.IPCIDR.size(); ++i) {
      if (Error e = set->AddIpCidrForString(raw.IPCIDR[i])) return Errorf("DNS FallbackIP[%d] format error: %w", i, e);
    }
    // Runs once, after all ranges have been added and before the set is handed over as a filter.
    if (Error e = set->Merge()) return e;
    out.FallbackIPFilter.push_back(std::move(set));
  }
  if (!raw.Domain.empty()) {
    DomainTrie<Empty> trie;
    for (size_t i = 0; i < raw.Domain.size(); ++i) {
      if (Error e = trie.Insert(raw.Domain[i], {})) return Errorf("DNS FallbackDomain[%d] format error: %w", i, e);
    }
    // All plain domains share one set, whereas each geosite entry below adds a filter of its own.
    out.FallbackDomainFilter.push_back(component::trie::NewDomainSet(trie));
  }
  if (!raw.GeoSite.empty()) {
    log::Warnln("replace fallback-filter.geosite with nameserver-policy, it will be removed in the future");
    for (size_t i = 0; i < raw.GeoSite.size(); ++i) {
      auto rule = rules::common::NewGEOSITE(raw.GeoSite[i], "dns.fallback-filter.geosite");
      if (!rule) return Errorf("DNS FallbackGeosite[%d] format error: %w", i, rule.error());
      // The factory returns a general rule, but the filter list needs a domain matcher. The cast
      // gives null for a rule of another kind, which is reported instead of stored.
      auto matcher = std::dynamic_pointer_cast<const constant::DomainMatcher>(*rule);
      if (!matcher) return Errorf("DNS FallbackGeosite[%d] format error: %s", i, "not a domain matcher");
      out.FallbackDomainFilter.push_back(std::move(matcher));
    }
  }
  return {};
}

}  // namespace

std::string parsePureDNSServer(std::string_view server) {
  if (server == "system") return "system://";
  if (auto ip = netip::Addr::Parse(server)) {
    return ip->Is4() ? "udp://" + std::string(server) : "udp://[" + std::string(server) + "]";
  }
  if (server.find("://") != std::string_view::npos) return std::string(server);
  return "udp://" + std::string(server);
}

Result<std::string> hostWithDefaultPort(std::string_view host, std::string_view port) {
  auto hp = netip::SplitHostPort(host);
  if (!hp) {
    if (hp.error().Text().find("missing port in address") == std::string::npos) return Fail(hp.error());
    hp = netip::SplitHostPort(std::string(host) + ":" + std::string(port));
    if (!hp) return Fail(hp.error());
  }
  const auto& [name, p] = *hp;
  // A colon left in the split-off name means IPv6, so the brackets have to be put back before the
  // port.
  if (name.find(':') != std::string::npos) return "[" + name + "]:" + p;
  return name + ":" + p;
}

// Keeps the input order and drops repeats. One bad entry fails the whole list, and the error
// carries its zero-based index.
Result<std::vector<dns::NameServer>> parseNameServer(const std::vector<std::string>& servers, bool respect_rules,
                                                     bool prefer_h3) {
  std::vector<dns::NameServer> out;
  for (size_t i = 0; i < servers.size(); ++i) {
    const std::string text = parsePureDNSServer(servers[i]);
    auto u = component::http::ParseURL(text);
    if (!u) return Fail(Errorf("DNS NameServer[%d] format error: %s", i, u.error().Text()));

    dns::NameServer ns;
    if (auto hash = text.find('#'); hash != std::string::npos) {
      auto fragment = UnescapeFragment(text, std::string_view(text).substr(hash + 1));
      if (!fragment) return Fail(Errorf("DNS NameServer[%d] format error: %s", i, fragment.error().Text()));
      if (!fragment->empty()) {
        // Parts with "=" become parameters, the others name the proxy: "#proxy&h3=true" sets
        // ProxyName to "proxy" and Params["h3"] to "true". Decoding comes first, so an escaped
        // "%26" also separates parts.
        for (const auto& part : Split(*fragment, '&')) {
          if (auto eq = part.find('='); eq != std::string::npos) {
            ns.Params[part.substr(0, eq)] = part.substr(eq + 1);
          } else {
            ns.ProxyName = part;
          }
        }
      }
    }

    // Tested before NetAndAddr so that an unknown scheme gets its own message rather than a format
    // error.
    if (!IsKnownScheme(u->scheme)) return Fail(Errorf("DNS NameServer[%d] unsupport scheme: %s", i, u->scheme));
    const auto sep = text.find("://");
    const std::string_view rest =
        sep == std::string::npos ? std::string_view{} : std::string_view(text).substr(sep + 3);
    auto net_addr = NetAndAddr(*u, rest);
    if (!net_addr) return Fail(Errorf("DNS NameServer[%d] format error: %s", i, net_addr.error().Text()));
    ns.Net = std::move(net_addr->first);
    ns.Addr = std::move(net_addr->second);
    // A proxy named in the fragment wins; "RULES" only fills the gap.
    if (respect_rules && ns.ProxyName.empty()) ns.ProxyName = "RULES";
    ns.PreferH3 = prefer_h3;

    bool duplicate = false;
    for (const auto& have : out) duplicate = duplicate || have.Equal(ns);
    if (!duplicate) out.push_back(std::move(ns));
  }
  return out;
}

Result<std::vector<dns::Policy>> parseNameServerPolicy(const structure::Map& policies,
                                                       const RuleProviders& rule_providers, bool respect_rules,
                                                       bool prefer_h3) {
  std::vector<dns::Policy> out;
  for (const auto& entry : policies) {
    auto servers = ToStringSlice(entry.value);
    if (!servers) return Fail(servers.error());
    auto ns = parseNameServer(*servers, respect_rules, prefer_h3);
    if (!ns) return Fail(ns.error());
    // One key can stand for several domains, so each policy gets its own copy of the server list.
    // Prefixed names still sit in Domain at this point, and the loop below resolves them.
    for (auto& domain : PolicyDomains(entry.key)) out.push_back({std::move(domain), nullptr, *ns});
  }

  static const std::string kLabel = "dns.nameserver-policy";
  for (auto& policy : out) {
    // This is a reference into the policy, so Domain may be cleared only after the last use of
    // `d`. An empty Domain beside a set Matcher marks an entry that matches by set rather than by
    // name.
    const std::string& d = policy.Domain;
    if (d.size() >= 9 && d.starts_with("rule-set:")) {
      auto matcher = parseDomainRuleSet(d.substr(9), kLabel, rule_providers);
      if (!matcher) return Fail(matcher.error());
      policy.Matcher = std::move(*matcher);
      policy.Domain.clear();
    } else if (d.starts_with("geosite:")) {
      auto rule = rules::common::NewGEOSITE(d.substr(8), kLabel);
      if (!rule) return Fail(rule.error());
      policy.Matcher = std::dynamic_pointer_cast<const constant::DomainMatcher>(*rule);
      if (!policy.Matcher) return Fail(Errorf("GeoSite %s cannot match domains", d.substr(8)));
      policy.Domain.clear();
    } else if (!component::trie::ValidAndSplitDomain(d).second) {
      return Fail(Errorf("DNS ResoverRule invalid domain: %s", d));
    }
  }
  return out;
}

Result<DNS> parseDNS(const RawDNS& raw, const RuleProviders& rule_providers, bool store_fake_ip) {
  // An empty main list is accepted while DNS is turned off.
  if (raw.Enable && raw.NameServer.empty()) {
    return Fail(Error::New("if DNS configuration is turned on, NameServer cannot be empty"));
  }
  // With respect-rules on, the main, fallback and policy servers without a proxy get "RULES". The
  // list demanded here is parsed with that switch off.
  if (raw.RespectRules && raw.ProxyServerNameserver.empty()) {
    return Fail(
        Error::New("if \u201crespect-rules\u201d is turned on, \u201cproxy-server-nameserver\u201d cannot be empty"));
  }

  DNS out;
  out.Enable = raw.Enable;
  out.PreferH3 = raw.PreferH3;
  out.IPv6 = raw.IPv6;
  out.IPv6Timeout = raw.IPv6Timeout;
  out.UseHosts = raw.UseHosts;
  out.UseSystemHosts = raw.UseSystemHosts;
  out.Listen = raw.Listen;
  out.EnhancedMode = raw.EnhancedMode;
  out.CacheAlgorithm = raw.CacheAlgorithm;
  out.CacheMaxSize = static_cast<int>(raw.CacheMaxSize);

  if (Error e = ParseInto(out.NameServer, raw.NameServer, raw.RespectRules, raw.PreferH3)) return Fail(e);
  if (Error e = ParseInto(out.Fallback, raw.Fallback, raw.RespectRules, raw.PreferH3)) return Fail(e);
  auto policy = parseNameServerPolicy(raw.NameServerPolicy, rule_providers, raw.RespectRules, raw.PreferH3);
  if (!policy) return Fail(policy.error());
  out.NameServerPolicy = std::move(*policy);
  // Passing false for this list, and for the direct and default lists, keeps "RULES" out of them;
  // a proxy named in a server's own fragment still applies.
  if (Error e = ParseInto(out.ProxyServerNameserver, raw.ProxyServerNameserver, false, raw.PreferH3)) return Fail(e);
  if (Error e = ParseInto(out.DirectNameServer, raw.DirectNameServer, false, raw.PreferH3)) return Fail(e);
  out.DirectFollowPolicy = raw.DirectNameServerFollowPolicy;

  // Checked even when DNS is disabled, unlike the main server list.
  if (raw.DefaultNameserver.empty()) return Fail(Error::New("default nameserver should have at least one nameserver"));
  if (Error e = ParseInto(out.DefaultNameserver, raw.DefaultNameserver, false, raw.PreferH3)) return Fail(e);
  // These servers must be reachable without a name lookup, so a host name is refused after
  // parsing, when the address has its final form.
  for (const auto& ns : out.DefaultNameserver) {
    if (!IsPureIP(ns)) return Fail(Error::New("default nameserver should be pure IP"));
  }

  if (!raw.FakeIPRange.empty()) {
    auto range = ParseRange(raw.FakeIPRange, true, "dns.fake-ip-range must be a IPv4 prefix");
    if (!range) return Fail(range.error());
    out.FakeIPRange = *range;
  }
  if (!raw.FakeIPRange6.empty()) {
    auto range = ParseRange(raw.FakeIPRange6, false, "dns.fake-ip-range6 must be a IPv6 prefix");
    if (!range) return Fail(range.error());
    out.FakeIPRange6 = *range;
  }

  // Needs the parsed fallback servers and both ranges in `out`, so it cannot move above them. In
  // other modes the ranges are still checked, but no pool or skipper is made.
  if (raw.EnhancedMode == constant::DNSMode::kFakeIP) {
    if (Error e = ParseFakeIP(raw, out, rule_providers, store_fake_ip)) return Fail(e);
  }
  // Without fallback servers the filter section is not read at all, so its geo data is not loaded
  // and its mistakes raise no error.
  if (!raw.Fallback.empty()) {
    if (Error e = ParseFallbackFilter(raw.FallbackFilter, out)) return Fail(e);
  }
  return out;
}

// Copies the values and leaves this object unchanged, so it can be called again. PreferH3 and
// respect-rules have no line here because parseNameServer already wrote their effect into each
// server. The listen address, hosts switches and fake-IP parts are not passed on.
dns::Config DNS::ResolverConfig() const {
  dns::Config c;
  c.Main = NameServer;
  c.Fallback = Fallback;
  c.Default = DefaultNameserver;
  c.ProxyServer = ProxyServerNameserver;
  c.DirectServer = DirectNameServer;
  c.DirectFollowPolicy = DirectFollowPolicy;
  c.IPv6 = IPv6;
  c.IPv6Timeout = IPv6Timeout;
  c.FallbackIPFilter = FallbackIPFilter;
  c.FallbackDomainFilter = FallbackDomainFilter;
  c.Policy = NameServerPolicy;
  c.CacheAlgorithm = CacheAlgorithm;
  c.CacheMaxSize = CacheMaxSize;
  return c;
}

}  // namespace harlix::config
