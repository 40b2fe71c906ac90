/*
 * Checks rule parsing and matching from the text of a rule line to the target it returns. Most
 * tests are tables: a line goes through FromLine or MustParse, a Metadata record is filled in, and
 * MatchNow runs the rule's coroutine to its end. Helper counts the resolver and process lookups a
 * rule asks for, and FakeGeo replaces the geo data so that country, site and AS rules need no
 * database. The last test calls ParseRule directly with generated payloads to bound nesting depth
 * and parse time.
 */
#include "Harlix/rules/parser.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>

#include "Harlix/constant/engine_services.h"
#include "Harlix/constant/path.h"
#include "Harlix/rules/common/geo.h"
#include "Harlix/rules/common/payload.h"
#include "Harlix/testing/testing.h"

namespace harlix::rules {
namespace {

using constant::Metadata;
using constant::RuleMatchHelper;
using constant::RuleType;

// Splits first and parses second, as ParseRule expects. The splitter supplies the upper-cased
// type, which is why "match,Proxy" works here although ParseRule compares keywords exactly.
Result<RulePtr> FromLine(std::string_view line, SubRulesPtr sub_rules = nullptr) {
  const common::RulePayload p = common::ParseRulePayload(line, true);
  return ParseRule(p.rule_type, p.payload, p.target, p.params, sub_rules);
}

// On failure this records a non-fatal test failure and returns null, so callers that go on to use
// the rule assert it first. The error text is read only when the expectation fails, since a
// successful result has no error to show.
RulePtr MustParse(std::string_view line, SubRulesPtr sub_rules = nullptr) {
  auto r = FromLine(line, std::move(sub_rules));
  EXPECT_TRUE(r) << line << ": " << r.error().Text();
  return r ? *r : nullptr;
}

// Match is a coroutine, so RunTask drives it to completion. The record is passed by mutable
// reference because rules store lookup results in it, and a second match on the same record can
// see them.
std::pair<bool, std::string> MatchNow(const RulePtr& rule, Metadata& m, const RuleMatchHelper& helper = {}) {
  return testing::RunTask(rule->Match(m, helper));
}

// For literals known to parse: the result is dereferenced without a check.
netip::Addr IP(std::string_view s) { return *netip::Addr::Parse(s); }

// Counts the helper calls a rule makes and fills what they would.
struct Helper {
  int resolves = 0, lookups = 0;
  // The first callback stands for name resolution, the second for the process lookup. Both capture
  // this Helper and the record by reference, so the two must outlive the returned object.
  RuleMatchHelper For(Metadata& m) {
    return RuleMatchHelper{[this, &m]() -> Task<void> {
                             ++resolves;
                             m.dst_ip = IP("10.1.2.3");
                             co_return;
                           },
                           [this, &m]() -> Task<void> {
                             ++lookups;
                             // The capital C makes the rows for "curl" and "/curl$" depend on
                             // matching without regard to case.
                             m.process = "Curl";
                             m.process_path = "/usr/bin/Curl";
                             co_return;
                           }};
  }
};

// Each line must be refused with the expected message. The rows cover the keyword and payload
// checks in ParseRule, the errors of single rule kinds, and the parenthesis and condition-count
// errors of the combining rules.
TEST(ParseRule, Errors) {
  // Geo rules look for their files in the home folder: an empty one here.
  std::string home = (std::filesystem::temp_directory_path() / "norvane-rules-XXXXXX").string();
  // mkdtemp writes the unique name over the X characters in place, so it needs the string's own
  // writable buffer, and home holds the real path afterwards.
  ASSERT_NE(mkdtemp(home.data()), nullptr);
  constant::Paths().SetHomeDir(home);
  struct Case {
    std::string_view line;
    std::string want;
  };
  // The wanted texts are prefixes. "DOMAIN-REGEX,abc" has only two fields, so abc is taken as the
  // target and the payload is empty, which gives the missing-parameters error and not a regex one.
  for (const Case& c : std::initializer_list<Case>{
           {"DOMAIN,,Proxy", "missing subsequent parameters: DOMAIN"},
           {"DOMAIN-REGEX,abc", "missing subsequent parameters: DOMAIN-REGEX"},
           {"UID,1000,DIRECT", "uid rule not support this platform"},
           {"FOO,x,DIRECT", "unsupported rule type: FOO"},
           {"DST-PORT,*,DIRECT", "payloadRule error"},
           {"DST-PORT,80-x,DIRECT", "payloadRule error, "},
           {"DSCP,10-64,DIRECT", "DSCP couldn't be negative or exceed 63"},
           {"DSCP,x,DIRECT", "parse DSCP rule fail: "},
           {"NETWORK,icmp,DIRECT", "unsupported network type, only TCP/UDP"},
           {"IN-USER,u1//u2,DIRECT", "in user couldn't be empty"},
           {"IN-NAME,a/ ,DIRECT", "in name couldn't be empty"},
           {"IN-TYPE,http/ftp,DIRECT", "unknown type: FTP"},
           {"IP-CIDR,10.0.0.0,DIRECT", "payloadRule error"},
           {"IP-SUFFIX,1.2.3.4/33,DIRECT", "payloadRule error"},
           {"DOMAIN-REGEX,(a,DIRECT", "error parsing regexp: "},
           {"PROCESS-NAME-REGEX,[z-a],DIRECT", "error parsing regexp: "},
           {"RULE-SET,ads,REJECT", "rule providers are not available"},
           {"GEOIP,CN,DIRECT", "can't download MMDB: geodata download not available"},  // empty home folder
           {"AND,DOMAIN,Proxy", "payload format error"},
           {"AND,(DOMAIN,a.b)),Proxy", "missing '('"},
           {"AND,((DOMAIN,a.b),Proxy", "format error is missing )"},
           {"AND,((),(DOMAIN,a.b)),Proxy", "[] format is error"},
           {"AND,((MATCH,x)),Proxy", "unsupported rule type [MATCH] on logic rule"},
           {"NOT,((DOMAIN,a.b),(DOMAIN,c.d)),Proxy", "not rule must contain one rule"},
           {"SUB-RULE,NETWORK,TCP,web", "Sub-Rule rule must contain one rule"},  // no parentheses of its own
           {"SUB-RULE,(NETWORK,TCP),(NETWORK,UDP),web", "Sub-Rule rule must contain one rule"},
           {"AND,((DOMAIN-REGEX,^(a|bc$),(NETWORK,TCP)),Proxy", "format error is missing )"},
           {"OR,((DOMAIN,a.b),(FOO,x)),Proxy", "unsupported rule type: FOO"},
       }) {
    auto r = FromLine(c.line);
    ASSERT_FALSE(r) << c.line;
    // rfind with position 0 can match only at the start, so a result of 0 means "begins with".
    // Details after the prefix, such as the regex library's own wording, are left free.
    EXPECT_EQ(r.error().Text().rfind(c.want, 0), 0u) << c.line << ": " << r.error().Text();
  }
  // This call deletes a directory only if it is empty and throws otherwise, so it also shows that
  // no row left a file in the home folder.
  std::filesystem::remove(home);
}

// Checks what a parsed rule reports about itself. The payload may differ from the text in the
// line: host names are lower-cased and converted to their ASCII form, IN-TYPE is upper-cased, and
// "src" changes the reported kind, as IP-CIDR becomes kSrcIPCIDR.
TEST(ParseRule, KindsTargetsAndPayloads) {
  struct Case {
    std::string_view line;
    RuleType type;
    std::string payload, target;
  };
  // AND, OR and NOT rebuild their payload from the parsed conditions: the inner NOT yields
  // "(!(Domain,c.d))", which is then wrapped as "(NOT,(!(Domain,c.d)))" inside the OR. SUB-RULE
  // keeps its condition as written, and parses here without any lists.
  for (const Case& c : std::initializer_list<Case>{
           {"MATCH,DIRECT", RuleType::kMATCH, "", "DIRECT"},
           {"match,Proxy", RuleType::kMATCH, "", "Proxy"},
           {"MATCH", RuleType::kMATCH, "", ""},
           {"DOMAIN,Bücher.Example,Proxy", RuleType::kDomain, "xn--bcher-kva.example", "Proxy"},
           {"DOMAIN-SUFFIX,a.b,Proxy,no-resolve", RuleType::kDomainSuffix, "a.b", "Proxy"},
           {"DOMAIN-WILDCARD,*.A.b,Proxy", RuleType::kDomainWildcard, "*.a.b", "Proxy"},
           {"DOMAIN-REGEX,^(a|b),c$,Proxy", RuleType::kDomainRegex, "^(a|b),c$", "Proxy"},
           {"IP-CIDR,10.0.0.1/8,DIRECT,src", RuleType::kSrcIPCIDR, "10.0.0.1/8", "DIRECT"},
           {"IP-CIDR6,192.168.0.0/16,DIRECT", RuleType::kIPCIDR, "192.168.0.0/16", "DIRECT"},
           {"SRC-IP-SUFFIX,0.0.0.5/8,DIRECT", RuleType::kSrcIPSuffix, "0.0.0.5/8", "DIRECT"},
           {"GEOIP,LAN,DIRECT,src", RuleType::kSrcGeoIP, "lan", "DIRECT"},
           {"SRC-GEOIP,lan,DIRECT", RuleType::kSrcGeoIP, "lan", "DIRECT"},
           {"IN-PORT,7890,DIRECT", RuleType::kInPort, "7890", "DIRECT"},
           {"IN-TYPE,socks/http,DIRECT", RuleType::kInType, "SOCKS/HTTP", "DIRECT"},
           {"NETWORK,UDP,DIRECT", RuleType::kNetwork, "udp", "DIRECT"},
           {"PROCESS-NAME,curl,DIRECT", RuleType::kProcessName, "curl", "DIRECT"},
           {"PROCESS-PATH-REGEX,^/usr/(bin|sbin)/,DIRECT", RuleType::kProcessPathRegex, "^/usr/(bin|sbin)/", "DIRECT"},
           {"AND,((DOMAIN-SUFFIX,a.b),(NETWORK,udp)),Proxy", RuleType::kAND, "((DomainSuffix,a.b) && (Network,udp))",
            "Proxy"},
           {"OR,((DOMAIN,a.b),(NOT,((DOMAIN,c.d)))),Proxy", RuleType::kOR, "((Domain,a.b) || (NOT,(!(Domain,c.d))))",
            "Proxy"},
           {"NOT,((DOMAIN,a.b)),Proxy", RuleType::kNOT, "(!(Domain,a.b))", "Proxy"},
           {"SUB-RULE,(NETWORK,TCP),web", RuleType::kSubRules, "(NETWORK,TCP)", "web"},
       }) {
    RulePtr r = MustParse(c.line);
    ASSERT_TRUE(r) << c.line;
    EXPECT_EQ(r->RuleType(), c.type) << c.line << " is " << r->RuleType().String();
    EXPECT_EQ(r->Payload(), c.payload) << c.line;
    EXPECT_EQ(r->Adapter(), c.target) << c.line;
    EXPECT_TRUE(r->ProviderNames().empty());
  }
}

// One match per row on a new record, without the counting callbacks. Rows that share a line and
// differ only in the record mark the boundary of a rule, such as port 8080 inside and 8081 outside
// 8000-8080.
TEST(RuleMatch, Table) {
  using Setup = std::function<void(Metadata&)>;
  auto host = [](std::string h, std::string sniff = "") {
    // Captures by value, because the setup runs long after host() has returned and its parameters
    // are gone. The dst and src factories do the same.
    return Setup([h, sniff](Metadata& m) {
      m.host = h;
      m.sniff_host = sniff;
    });
  };
  auto dst = [](std::string ip) { return Setup([ip](Metadata& m) { m.dst_ip = IP(ip); }); };
  auto src = [](std::string ip) { return Setup([ip](Metadata& m) { m.src_ip = IP(ip); }); };
  struct Case {
    std::string_view line;
    Setup setup;
    bool want;
  };
  const std::vector<Case> cases = {
      {"DOMAIN,a.b,P", host("a.b"), true},
      {"DOMAIN,a.b,P", host("x.a.b"), false},
      // Host names compare without regard to case, on either side.
      {"DOMAIN,A.B,P", host("a.b"), true},
      {"DOMAIN,a.b,P", host("A.b"), true},
      {"DOMAIN-SUFFIX,a.b,P", host("a.b"), true},
      {"DOMAIN-SUFFIX,a.b,P", host("x.A.B"), true},
      {"DOMAIN-SUFFIX,a.b,P", host("xa.b"), false},
      {"DOMAIN-KEYWORD,goo,P", host("www.GOOgle.com"), true},
      {"DOMAIN-KEYWORD,goo,P", host("bing.com"), false},
      {"DOMAIN-REGEX,^www\\.,P", host("WWW.a.b"), true},
      {"DOMAIN-REGEX,^(?!ads).*\\.b$,P", host("ads.b"), false},
      // The sniffed host wins over Host, except for DOMAIN-WILDCARD.
      {"DOMAIN,s.b,P", host("h.b", "s.b"), true},
      {"DOMAIN,h.b,P", host("h.b", "s.b"), false},
      {"DOMAIN-SUFFIX,s.b,P", host("h.b", "s.b"), true},
      {"DOMAIN-KEYWORD,h.b,P", host("h.b", "s.b"), false},
      {"DOMAIN-REGEX,^s,P", host("h.b", "s.b"), true},
      {"DOMAIN-WILDCARD,h.*,P", host("h.b", "s.b"), true},
      {"DOMAIN-WILDCARD,s.*,P", host("h.b", "s.b"), false},
      {"DOMAIN-WILDCARD,*.a.b,P", host("a.b"), false},
      {"DOMAIN-WILDCARD,*.a.b,P", host("WWW.A.B"), true},
      {"DOMAIN-WILDCARD,a?b,P", host("a.b"), true},
      {"DOMAIN-WILDCARD,a*,P", host("a"), true},
      {"DOMAIN,a.b,P", host(""), false},
      {"DOMAIN-REGEX,.*,P", host(""), false},
      {"PROCESS-NAME-REGEX,.*,P", [](Metadata&) {}, false},
      {"DST-PORT,443/8000-8080,P", [](Metadata& m) { m.dst_port = 443; }, true},
      {"DST-PORT,443/8000-8080,P", [](Metadata& m) { m.dst_port = 8080; }, true},
      {"DST-PORT,443/8000-8080,P", [](Metadata& m) { m.dst_port = 8081; }, false},
      {"DST-PORT,8080-8000,P", [](Metadata& m) { m.dst_port = 8000; }, true},
      {"SRC-PORT,5000,P", [](Metadata& m) { m.src_port = 5000, m.dst_port = 1; }, true},
      {"SRC-PORT,5000,P", [](Metadata& m) { m.dst_port = 5000; }, false},
      {"IN-PORT,7890,P", [](Metadata& m) { m.in_port = 7890; }, true},
      {"DSCP,*,P", [](Metadata& m) { m.dscp = 46; }, true},
      {"DSCP,46,P", [](Metadata& m) { m.dscp = 46; }, true},
      {"DSCP,0-45,P", [](Metadata& m) { m.dscp = 46; }, false},
      {"NETWORK,udp,P", [](Metadata& m) { m.network = constant::NetWork::kUDP; }, true},
      {"NETWORK,udp,P", [](Metadata& m) { m.network = constant::NetWork::kTCP; }, false},
      {"IN-USER,u1/u2,P", [](Metadata& m) { m.in_user = "u2"; }, true},
      {"IN-USER,u1/u2,P", [](Metadata& m) { m.in_user = "U2"; }, false},
      {"IN-NAME,mixed,P", [](Metadata& m) { m.in_name = "mixed"; }, true},
      {"IN-TYPE,socks/http,P", [](Metadata& m) { m.type = constant::Type::kSOCKS4; }, true},
      {"IN-TYPE,socks/http,P", [](Metadata& m) { m.type = constant::Type::kHTTP; }, true},
      {"IN-TYPE,socks/http,P", [](Metadata& m) { m.type = constant::Type::kHTTPS; }, false},
      {"PROCESS-NAME,curl,P", [](Metadata& m) { m.process = "CURL"; }, true},
      {"PROCESS-NAME,über,P", [](Metadata& m) { m.process = "ÜBER"; }, true},
      {"PROCESS-NAME-REGEX,^cu,P", [](Metadata& m) { m.process = "Curl"; }, true},
      {"PROCESS-PATH,/usr/bin/curl,P", [](Metadata& m) { m.process_path = "/USR/bin/curl"; }, true},
      {"PROCESS-PATH,/usr/bin/curl,P", [](Metadata& m) { m.process = "/usr/bin/curl"; }, false},
      {"MATCH,P", [](Metadata&) {}, true},
      {"IP-CIDR,10.0.0.0/8,P,no-resolve", dst("10.9.9.9"), true},
      {"IP-CIDR,10.0.0.0/8,P", dst("11.0.0.1"), false},
      {"IP-CIDR,10.0.0.0/8,P", dst("::ffff:10.0.0.1"), false},  // the families never mix
      {"IP-CIDR6,192.168.0.0/16,P", dst("192.168.3.4"), true},
      {"IP-CIDR,fe80::/10,P", dst("fe80::1%eth0"), true},  // the zone is ignored
      {"IP-CIDR,10.0.0.0/8,P,src", src("10.0.0.1"), true},
      {"SRC-IP-CIDR,10.0.0.0/8,P", dst("10.0.0.1"), false},
      {"IP-SUFFIX,0.0.0.5/8,P", dst("10.1.2.5"), true},
      {"IP-SUFFIX,0.0.0.5/8,P", dst("10.1.2.6"), false},
      {"IP-SUFFIX,0.0.0.5/4,P", dst("10.1.2.21"), true},  // low 4 bits of the last byte
      {"IP-SUFFIX,1.2.3.4/32,P", dst("1.2.3.4"), true},
      {"IP-SUFFIX,1.2.3.4/32,P", dst("1.2.3.5"), false},
      {"IP-SUFFIX,1.2.3.4/0,P", dst("9.9.9.9"), true},
      {"IP-SUFFIX,1.2.3.4/0,P", dst("::1"), false},
      {"IP-SUFFIX,::1/16,P", dst("2001:db8::1"), true},
      {"GEOIP,LAN,P,no-resolve", dst("192.168.1.1"), true},
      {"GEOIP,lan,P,no-resolve", dst("127.0.0.1"), true},
      {"GEOIP,lan,P,no-resolve", dst("0.0.0.0"), true},
      {"GEOIP,lan,P,no-resolve", dst("224.0.0.1"), true},
      {"GEOIP,lan,P,no-resolve", dst("169.254.1.1"), true},
      {"GEOIP,lan,P,no-resolve", dst("fd00::1"), true},
      {"GEOIP,lan,P,no-resolve", dst("8.8.8.8"), false},
      {"GEOIP,lan,P,no-resolve", [](Metadata&) {}, false},
      {"AND,((DOMAIN,a.b),(NETWORK,UDP)),P", [](Metadata& m) { m.host = "a.b", m.network = constant::NetWork::kUDP; },
       true},
      {"AND,((DOMAIN,a.b),(NETWORK,UDP)),P", [](Metadata& m) { m.host = "a.b", m.network = constant::NetWork::kTCP; },
       false},
      {"AND,(DOMAIN,a.b),(NETWORK,UDP),P", [](Metadata& m) { m.host = "a.b", m.network = constant::NetWork::kUDP; },
       true},
      {"AND,(DOMAIN,a.b),P", host("c.d"), true},  // its only group spans the payload: no condition
      {"OR,(DOMAIN,a.b),P", host("a.b"), false},
      {"OR,((DOMAIN,a.b),(DOMAIN,c.d)),P", host("c.d"), true},
      {"NOT,((DOMAIN,a.b)),P", host("c.d"), true},
      {"NOT,((DOMAIN,a.b)),P", host("a.b"), false},
      {"AND,((DOMAIN-REGEX,^(a|b)c$),(NETWORK,TCP)),P", host("bc"), true},
  };
  for (const Case& c : cases) {
    RulePtr r = MustParse(c.line);
    ASSERT_TRUE(r) << c.line;
    // A record must not be reused between rows, since values set or stored by an earlier row would
    // decide the next one.
    Metadata m;
    c.setup(m);
    const auto [hit, target] = MatchNow(r, m);
    EXPECT_EQ(hit, c.want) << c.line << " host=" << m.host << " dst=" << m.dst_ip.String();
    // The target is compared only on a hit; what a miss returns in its place is not checked here.
    if (hit) {
      EXPECT_EQ(target, "P") << c.line;
    }
  }
}

// Counts how often a rule asks for resolution or a process lookup. Both are costly in real use, so
// a rule should ask only if its answer depends on the result.
TEST(RuleMatch, HelperCalls) {
  struct Case {
    std::string_view line;
    int resolves, lookups;
    bool want;
  };
  // Order inside a combining rule matters. With a TCP record NETWORK,UDP fails first, so the AND
  // never reaches the address condition and resolves nothing; in the OR row DOMAIN,a.b hits first,
  // so no process lookup happens.
  for (const Case& c : std::initializer_list<Case>{
           {"IP-CIDR,10.0.0.0/8,P", 1, 0, true},
           {"IP-CIDR,10.0.0.0/8,P,no-resolve", 0, 0, false},
           {"IP-CIDR,10.0.0.0/8,P,src", 0, 0, false},
           {"IP-SUFFIX,0.0.0.3/8,P", 1, 0, true},
           {"GEOIP,lan,P", 1, 0, true},
           {"DOMAIN,a.b,P", 0, 0, true},
           {"PROCESS-NAME,curl,P", 0, 1, true},
           {"PROCESS-PATH-REGEX,/curl$,P", 0, 1, true},
           // Evaluation stops once the answer is known.
           {"AND,((NETWORK,UDP),(IP-CIDR,10.0.0.0/8)),P", 0, 0, false},
           {"OR,((DOMAIN,a.b),(PROCESS-NAME,curl)),P", 0, 0, true},
           {"AND,((IP-CIDR,10.0.0.0/8,no-resolve),(NETWORK,TCP)),P", 0, 0, false},
       }) {
    RulePtr rule = MustParse(c.line);
    ASSERT_TRUE(rule) << c.line;
    Metadata m;
    // The host gives the address rules a name to resolve while the destination address stays
    // unset, and TCP makes the NETWORK,UDP condition miss.
    m.host = "a.b";
    m.network = constant::NetWork::kTCP;
    // New counters for each row, declared in the same scope as the record because the callbacks
    // refer to both until the match has finished.
    Helper h;
    const auto [hit, target] = MatchNow(rule, m, h.For(m));
    EXPECT_EQ(hit, c.want) << c.line;
    EXPECT_EQ(h.resolves, c.resolves) << c.line;
    EXPECT_EQ(h.lookups, c.lookups) << c.line;
  }
  // A case-sensitive parameter: "No-Resolve" is not "no-resolve".
  auto geo = FromLine("GEOIP,lan,P,No-Resolve");
  ASSERT_TRUE(geo);
  Metadata m;
  m.host = "a.b";
  Helper h;
  MatchNow(*geo, m, h.For(m));
  // One resolve shows that the misspelt parameter was dropped without an error and the rule kept
  // its default behaviour.
  EXPECT_EQ(h.resolves, 1);
}

// Covers a list that hits, a nested list that misses, a list without a hit and a list name that
// does not exist.
TEST(RuleMatch, SubRules) {
  auto sets = std::make_shared<SubRules>();
  (*sets)["web"] = {MustParse("DOMAIN,a.b,Proxy"), MustParse("SUB-RULE,(DST-PORT,443),tls"), MustParse("MATCH,DIRECT")};
  (*sets)["tls"] = {MustParse("DOMAIN-SUFFIX,c.d,Secure")};
  (*sets)["none"] = {MustParse("DOMAIN,x.y,Proxy")};
  // Only the outer rules receive the lists. The SUB-RULE inside "web" was parsed without them, so
  // the row ending in "Secure" expects the outer rule's lists to serve the nested search as well.
  RulePtr web = MustParse("SUB-RULE,(NETWORK,TCP),web", sets);
  RulePtr none = MustParse("SUB-RULE,(NETWORK,TCP),none", sets);
  // An unknown list name is no parse error; the rule simply never matches.
  RulePtr missing = MustParse("SUB-RULE,(NETWORK,TCP),absent", sets);
  ASSERT_TRUE(web && none && missing);
  struct Case {
    RulePtr rule;
    std::string host;
    constant::NetWork network;
    std::uint16_t port;
    bool want;
    std::string target;
  };
  // Trace of x.c.d on port 443: DOMAIN,a.b misses, the condition DST-PORT,443 holds, and "tls"
  // hits on the suffix c.d, giving "Secure". With e.f the "tls" list misses and the search resumes
  // in "web", where MATCH gives "DIRECT". Over UDP the outer condition fails, so not even that
  // MATCH is tried.
  for (const Case& c : std::vector<Case>{
           {web, "a.b", constant::NetWork::kTCP, 80, true, "Proxy"},
           {web, "e.f", constant::NetWork::kTCP, 80, true, "DIRECT"},
           {web, "x.c.d", constant::NetWork::kTCP, 443, true, "Secure"},
           {web, "e.f", constant::NetWork::kTCP, 443, true, "DIRECT"},  // the nested list misses: go on
           {web, "a.b", constant::NetWork::kUDP, 80, false, ""},
           {none, "a.b", constant::NetWork::kTCP, 80, false, ""},
           {missing, "a.b", constant::NetWork::kTCP, 80, false, ""},
       }) {
    Metadata m;
    m.host = c.host;
    m.network = c.network;
    m.dst_port = c.port;
    const auto [hit, target] = MatchNow(c.rule, m);
    EXPECT_EQ(hit, c.want) << c.host << " " << c.port;
    if (hit) {
      EXPECT_EQ(target, c.target) << c.host << " " << c.port;
    }
  }
}

// A stand-in for the geodata package: every address is in "cn", except
// 8.8.8.8 in "us" and 9.9.9.9 in no country; AS 64512 for 10/8.
class FakeGeo : public common::GeoData {
 public:
  // Selects between the two ways a GEOIP rule gets its answer: LookupCode when false, a matcher
  // per country when true. The test flips it midway on the shared object.
  bool geodata_mode = false;
  int code_lookups = 0;
  bool GeodataMode() const override { return geodata_mode; }
  Error InitGeoIP() override { return {}; }
  Error InitGeoSite() override { return {}; }
  Error InitASN() override { return {}; }
  // Returns a matcher together with a size; the 7 is what GetRecodeSize is later expected to
  // report.
  Result<std::pair<std::shared_ptr<const constant::IpMatcher>, int>> GeoIPMatcher(std::string_view code) override {
    struct M : constant::IpMatcher {
      std::string code;
      bool MatchIp(const netip::Addr& ip) const override { return (ip == IP("8.8.8.8") ? "us" : "cn") == code; }
    };
    auto m = std::make_shared<M>();
    // The matcher outlives this call, so it keeps its own copy of the code and not the view.
    // MatchIp compares exactly, which means the code has to arrive in lower case.
    m->code = code;
    return std::pair<std::shared_ptr<const constant::IpMatcher>, int>{m, 7};
  }
  Result<std::pair<std::shared_ptr<const constant::DomainMatcher>, int>> GeoSiteMatcher(
      std::string_view code) override {
    // Any other name fails, which lets the test see how the rule wraps this error.
    if (code != "google") return Fail(Error::New("code not found"));
    struct M : constant::DomainMatcher {
      bool MatchDomain(std::string_view d) const override { return d.ends_with("google.com"); }
    };
    return std::pair<std::shared_ptr<const constant::DomainMatcher>, int>{std::make_shared<M>(), 3};
  }
  std::vector<std::string> LookupCode(std::span<const std::uint8_t> ip) override {
    // Counts calls so that the test can tell a stored answer from a new lookup.
    ++code_lookups;
    // Only the first byte is examined, and only for four-byte addresses: 8 gives "us", 9 gives an
    // empty list, and the rest, IPv6 included, gives "cn".
    if (ip.size() == 4 && ip[0] == 8) return {"us"};
    if (ip.size() == 4 && ip[0] == 9) return {};
    return {"cn"};
  }
  // Returns the number and the organisation separately. Addresses outside 10/8 get "0" and an
  // empty name.
  std::pair<std::string, std::string> LookupASN(std::span<const std::uint8_t> ip) override {
    if (ip.size() == 4 && ip[0] == 10) return {"64512", "Example Org"};
    return {"0", ""};
  }
};

// Runs the geo rule kinds against FakeGeo, first with code lookups, then with matchers. The order
// matters: the lookup counts are cumulative, and the mode is switched after they have been
// checked.
TEST(RuleMatch, GeoKindsThroughTheGeoSeam) {
  auto geo = std::make_shared<FakeGeo>();
  // The override has to be in place before the GEOIP lines are parsed, because building such a
  // rule already needs geo data. The local geo pointer refers to the same object, so later changes
  // to it reach the rules.
  constant::ServicesOverride with_geo([&](constant::EngineServices& s) { s.geo_data = geo; });
  // Database mode: one lookup per side serves every later GEOIP rule.
  RulePtr cn = MustParse("GEOIP,CN,P,no-resolve"), us = MustParse("GEOIP,us,P,no-resolve");
  Metadata m;
  m.dst_ip = IP("8.8.8.8");
  // The "cn" rule misses, but its lookup leaves {"us"} on the record. The "us" rule then hits from
  // that stored list, so the count stays at 1.
  EXPECT_FALSE(MatchNow(cn, m).first);
  EXPECT_TRUE(MatchNow(us, m).first);
  EXPECT_EQ(geo->code_lookups, 1);
  // Asserted before the dereference below; an unset value means "not looked up yet", which differs
  // from an empty list.
  ASSERT_TRUE(m.dst_geo_ip);
  EXPECT_EQ(*m.dst_geo_ip, std::vector<std::string>{"us"});
  Metadata none;
  none.dst_ip = IP("9.9.9.9");
  EXPECT_FALSE(MatchNow(cn, none).first);
  EXPECT_FALSE(MatchNow(us, none).first);
  EXPECT_EQ(geo->code_lookups, 2);  // the empty list counts as looked up
  // The source side fills only SrcGeoIP.
  RulePtr src_cn = MustParse("GEOIP,cn,P,src");
  Metadata s;
  s.src_ip = IP("1.1.1.1");
  EXPECT_TRUE(MatchNow(src_cn, s).first);
  EXPECT_TRUE(s.src_geo_ip && !s.dst_geo_ip);

  // DNS fallback filter: outside the country, never for LAN.
  auto filter_rule = common::NewGEOIP("CN", "dns.fallback-filter.geoip", {false, true});
  ASSERT_TRUE(filter_rule);
  auto filter = common::NewDNSFallbackFilter(*filter_rule);
  EXPECT_FALSE(filter->MatchIp(IP("10.0.0.1")));
  EXPECT_TRUE(filter->MatchIp(IP("8.8.8.8")));
  EXPECT_FALSE(filter->MatchIp(IP("1.1.1.1")));

  // Geodata mode: a code found once is kept on the record.
  geo->geodata_mode = true;
  RulePtr list_cn = MustParse("GEOIP,cn,P,no-resolve");
  // The 7 comes from GeoIPMatcher and is visible before any match, so the country list is loaded
  // while the rule is being built. The cast also requires the rule to be a RuleGroup.
  EXPECT_EQ(std::dynamic_pointer_cast<constant::RuleGroup>(list_cn)->GetRecodeSize(), 7);
  Metadata g;
  g.dst_ip = IP("1.1.1.1");
  EXPECT_TRUE(MatchNow(list_cn, g).first);
  EXPECT_EQ(*g.dst_geo_ip, std::vector<std::string>{"cn"});

  RulePtr site = MustParse("GEOSITE,google,P");
  Metadata w;
  w.host = "www.google.com";
  EXPECT_TRUE(MatchNow(site, w).first);
  // With an empty host there is no name to test, so the rule must miss.
  w.host = "";
  EXPECT_FALSE(MatchNow(site, w).first);
  auto bad_site = FromLine("GEOSITE,nope,P");
  ASSERT_FALSE(bad_site);
  // The rule puts its own text in front of the geo data's error and keeps the cause.
  EXPECT_EQ(bad_site.error().Text(), "load GeoSite data error, code not found");

  RulePtr asn = MustParse("IP-ASN,64512,P,no-resolve"), prefixed = MustParse("IP-ASN,AS64512,P,no-resolve");
  Metadata a;
  a.dst_ip = IP("10.2.3.4");
  EXPECT_TRUE(MatchNow(asn, a).first);
  // The number and the organisation are joined by a space and stored on the record.
  EXPECT_EQ(a.dst_ip_asn, "64512 Example Org");
  // The payload is compared with the bare number, so the form with "AS" parses but does not match,
  // even on a record that already holds the right AS.
  EXPECT_FALSE(MatchNow(prefixed, a).first);
}

}  // namespace
}  // namespace harlix::rules

namespace harlix::rules {
namespace {

// The payload of an AND rule nested `levels` deep:
// "((AND,((AND,(... (DOMAIN,a.b) ...)))))".
std::string NestedAnd(int levels) {
  // One level turns "(DOMAIN,a.b)" into "(AND,((DOMAIN,a.b)))", and the return adds the outer
  // pair. Each level therefore deepens the parentheses by two: 20 levels give 2 * 20 + 2 = 42.
  std::string inner = "(DOMAIN,a.b)";
  for (int i = 0; i < levels; ++i) inner = "(AND,(" + inner + "))";
  return "(" + inner + ")";
}

// A sanitizer build runs the parser several times slower; a parser that is
// not linear would still take minutes on the wide rule below.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr auto kParseBudget = std::chrono::seconds(20);
#else
// One budget covers the whole test: both nested payloads and the wide rule.
constexpr auto kParseBudget = std::chrono::seconds(2);
#endif

// Nested conditions are parsed by recursion through ParseRule, so depth costs stack while width
// costs time. The test checks a limit on the first and near-linear growth of the second.
TEST(LogicRules, NestingIsBoundedAndParsingStaysFast) {
  const auto start = std::chrono::steady_clock::now();
  // Twenty levels (about forty parentheses deep) parse.
  auto ok = ParseRule("AND", NestedAnd(20), "Proxy", {}, nullptr);
  EXPECT_TRUE(ok.has_value()) << (ok ? "" : ok.error().Text());
  // Thousands of levels are refused with a clear error, not a stack overflow.
  auto refused = ParseRule("AND", NestedAnd(5000), "Proxy", {}, nullptr);
  ASSERT_FALSE(refused.has_value());
  // Searches for a fragment only, so the exact limit may change as long as it accepts 20 levels
  // and refuses 5000.
  EXPECT_NE(refused.error().Text().find("nested deeper than"), std::string::npos) << refused.error().Text();
  // A wide rule of many side-by-side conditions parses in linear time.
  std::string wide = "(";
  for (int i = 0; i < 20000; ++i) wide += "(DOMAIN,a" + std::to_string(i) + ".b),";
  // Each round ends with a comma, and overwriting the last one closes the outer group:
  // "((DOMAIN,a0.b),(DOMAIN,a1.b)," becomes "((DOMAIN,a0.b),(DOMAIN,a1.b))".
  wide.back() = ')';
  auto many = ParseRule("OR", wide, "Proxy", {}, nullptr);
  EXPECT_TRUE(many.has_value()) << (many ? "" : many.error().Text());
  // The wide payload has about 349,000 characters. Rescanning the rest of it for each of the
  // 20,000 conditions would take roughly 3.5 billion steps, far more than one pass, so the limit
  // tells the two apart.
  EXPECT_LT(std::chrono::steady_clock::now() - start, kParseBudget);
}

}  // namespace
}  // namespace harlix::rules
