/*
 * Checks the connection record from outside: how it prints its ends, how a destination is set, the
 * copies it hands out and its exact JSON. Many tests loop over small tables of inputs and expected
 * results, while others change one record step by step, so the order of their statements matters.
 * The golden strings fix key names, key order and value kinds, so any change to the field list
 * shows up there. The last test feeds damaged UTF-8 through the same JSON path.
 */
#include "Harlix/constant/metadata.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Harlix/constant/version.h"

namespace harlix::constant {
namespace {

// Dereferences the parse result unchecked, so `s` must be a well-formed address.
netip::Addr IP(std::string_view s) { return *netip::Addr::Parse(s); }

TEST(MetadataTest, RemoteAndSourceAddresses) {
  struct Case {
    std::string host;
    std::string dst_ip;
    std::string remote;
    std::string string;
  } cases[] = {
      {"example.org", "", "example.org:443", "example.org"},
      {"", "::1", "[::1]:443", "::1"},
      {"", "", "<nil>:443", "<nil>"},
      {"", "fe80::1%eth0", "[fe80::1%eth0]:443", "fe80::1%eth0"},
      {"example.org", "1.2.3.4", "example.org:443", "example.org"},
  };
  // The rows show the order of choice: the host if there is one, then the IP, then "<nil>". Just
  // the IPv6 texts gain brackets, and only in the form with a port.
  for (const auto& c : cases) {
    Metadata m;
    m.host = c.host;
    if (!c.dst_ip.empty()) m.dst_ip = IP(c.dst_ip);
    m.dst_port = 443;
    EXPECT_EQ(m.RemoteAddress(), c.remote);
    EXPECT_EQ(m.String(), c.string);
  }
  Metadata m;
  // An unset source reads "invalid IP" and not "<nil>", because SourceAddress prints the address
  // itself without going through HostOrIP.
  EXPECT_EQ(m.SourceAddress(), "invalid IP:0");
  m.src_ip = IP("2001:db8::2");
  m.src_port = 5000;
  EXPECT_EQ(m.SourceAddress(), "[2001:db8::2]:5000");
}

TEST(MetadataTest, SetRemoteAddress) {
  struct Case {
    std::string text;
    bool ok;
    std::string host;
    std::string ip;  // "" = unset
    std::uint16_t port;
  } cases[] = {
      {"[2001:db8::1]:8080", true, "", "2001:db8::1", 8080}, {"example.org:http", true, "example.org", "", 0},
      {"[::ffff:1.2.3.4]:53", true, "", "1.2.3.4", 53},      {"1.2.3.4:70000", true, "", "1.2.3.4", 0},
      {"example.org", false, "keep.me", "9.9.9.9", 7},       {"[::1", false, "keep.me", "9.9.9.9", 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Metadata m;
    m.host = "keep.me";
    m.dst_ip = IP("9.9.9.9");
    m.dst_port = 7;
    Error err = m.SetRemoteAddress(c.text);
    EXPECT_EQ(err.IsNil(), c.ok) << err.Text();
    EXPECT_EQ(m.host, c.host);
    EXPECT_EQ(m.dst_ip, c.ip.empty() ? netip::Addr() : IP(c.ip));
    EXPECT_EQ(m.dst_port, c.port);
  }
}

TEST(MetadataTest, SetRemoteAddr) {
  Metadata m;
  // A default socket address is absent: that is no error, and the record stays without a
  // destination.
  EXPECT_TRUE(m.SetRemoteAddr(net::SocketAddr()).IsNil());
  EXPECT_FALSE(m.Valid());

  EXPECT_TRUE(m.SetRemoteAddr(net::SocketAddr("udp", netip::AddrPort(IP("::ffff:10.0.0.1"), 53))).IsNil());
  // The IPv4-mapped address is stored unmapped, so it equals the plain IPv4 one.
  EXPECT_EQ(m.dst_ip, IP("10.0.0.1"));
  EXPECT_EQ(m.dst_port, 53);

  Metadata d;
  EXPECT_TRUE(d.SetRemoteAddr(net::SocketAddr("tcp", "example.org", 443)).IsNil());
  EXPECT_EQ(d.host, "example.org");
  EXPECT_FALSE(d.dst_ip.IsValid());
  EXPECT_EQ(d.dst_port, 443);

  // A port of 0 goes through the text form, which clears the host.
  Metadata z;
  z.host = "old";
  EXPECT_TRUE(z.SetRemoteAddr(net::SocketAddr("tcp", netip::AddrPort(IP("1.2.3.4"), 0))).IsNil());
  EXPECT_EQ(z.host, "");
  EXPECT_EQ(z.dst_ip, IP("1.2.3.4"));

  Metadata p;
  // A named address is tried as "host:port" text; "pipe" has no port, so the split fails and the
  // error comes through.
  EXPECT_FALSE(p.SetRemoteAddr(net::SocketAddr::Named("pipe", "pipe")).IsNil());
}

TEST(MetadataTest, SourceDetail) {
  struct Case {
    std::string process;
    std::uint32_t uid;
    Type type;
    std::string want;
  } cases[] = {
      {"curl", 501, Type::kHTTP, "10.0.0.2:5000(curl, uid=501)"},
      {"curl", 0, Type::kHTTP, "10.0.0.2:5000(curl)"},
      {"", 501, Type::kSOCKS5, "10.0.0.2:5000(uid=501)"},
      {"", 0, Type::kTUN, "10.0.0.2:5000"},
      {"curl", 501, Type::kINNER, std::string(kName)},
  };
  // The kINNER row has a process and a uid as well, yet yields just the engine's name, since the
  // type is tested before anything else.
  for (const auto& c : cases) {
    Metadata m;
    m.src_ip = IP("10.0.0.2");
    m.src_port = 5000;
    m.process = c.process;
    m.uid = c.uid;
    m.type = c.type;
    EXPECT_EQ(m.SourceDetail(), c.want);
  }
}

TEST(MetadataTest, PredicatesAndViews) {
  Metadata m;
  // With neither host nor IP the type is still the domain one, so it says nothing about whether a
  // destination exists; Valid() does.
  EXPECT_EQ(m.AddrType(), kAtypDomainName);
  EXPECT_FALSE(m.Valid());
  EXPECT_FALSE(m.Resolved());
  EXPECT_FALSE(m.SourceValid());
  EXPECT_FALSE(m.UDPAddr().has_value());

  m.dst_ip = IP("::ffff:1.2.3.4");
  m.dst_port = 53;
  // AddrType looks at the address as stored, while AddrPort on the next line unmaps it, so the two
  // differ for the same record.
  EXPECT_EQ(m.AddrType(), kAtypIPv6);
  EXPECT_EQ(m.AddrPort().String(), "1.2.3.4:53");
  EXPECT_FALSE(m.UDPAddr().has_value());  // not a UDP flow
  m.network = NetWork::kUDP;
  ASSERT_TRUE(m.UDPAddr().has_value());
  EXPECT_EQ(m.UDPAddr()->String(), "1.2.3.4:53");
  EXPECT_EQ(m.UDPAddr()->Network(), "udp");

  m.dst_ip = IP("1.2.3.4");
  EXPECT_EQ(m.AddrType(), kAtypIPv4);
  m.host = "a.example";
  // Setting a host changes the type although the IPv4 address is still there.
  EXPECT_EQ(m.AddrType(), kAtypDomainName);
  EXPECT_EQ(m.RuleHost(), "a.example");
  m.sniff_host = "b.example";
  EXPECT_EQ(m.RuleHost(), "b.example");

  m.src_ip = IP("10.0.0.1");
  // A source needs both an address and a non-zero port.
  EXPECT_FALSE(m.SourceValid());
  m.src_port = 1;
  EXPECT_TRUE(m.SourceValid());
  m.src_ip = IP("::ffff:10.0.0.1");
  EXPECT_EQ(m.SourceAddrPort().String(), "10.0.0.1:1");
}

TEST(MetadataTest, CloneAndPure) {
  auto m = std::make_shared<Metadata>();
  m->host = "example.org";
  m->dst_ip = IP("1.2.3.4");
  m->dst_geo_ip = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"US"});

  auto c = m->Clone();
  // Compares the pointers, so this asks for a distinct object and not for different contents.
  EXPECT_NE(c, m);
  EXPECT_EQ(c->host, "example.org");
  EXPECT_EQ(c->dst_geo_ip, m->dst_geo_ip);  // shared list

  struct Case {
    DNSMode mode;
    bool ip_set;
    bool copied;
  } cases[] = {
      {DNSMode::kNormal, true, false}, {DNSMode::kFakeIP, true, false},   {DNSMode::kMapping, true, true},
      {DNSMode::kHosts, true, true},   {DNSMode::kMapping, false, false},
  };
  // In the last row the mode fits but no IP is set; dropping the host there would leave nothing to
  // dial, so the same record comes back.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.mode.String());
    auto r = std::make_shared<Metadata>(*m);
    r->dns_mode = tc.mode;
    if (!tc.ip_set) r->dst_ip = {};
    auto p = Pure(r);
    // Pointer identity again: an uncopied result is the very record passed in. The next check
    // shows that the original keeps its host even when a copy loses its own.
    EXPECT_EQ(p != r, tc.copied);
    EXPECT_EQ(r->host, "example.org");
    EXPECT_EQ(p->host, tc.copied ? "" : "example.org");
  }
}

TEST(MetadataTest, SwapSrcDst) {
  Metadata m;
  m.src_ip = IP("10.0.0.1");
  m.dst_ip = IP("8.8.8.8");
  m.src_port = 1000;
  m.dst_port = 53;
  m.src_ip_asn = "1 A";
  m.dst_ip_asn = "2 B";
  auto us = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"US"});
  m.dst_geo_ip = us;
  // Set so that the last check can show the host staying put during the exchange.
  m.host = "h";
  m.SwapSrcDst();
  EXPECT_EQ(m.src_ip, IP("8.8.8.8"));
  EXPECT_EQ(m.dst_ip, IP("10.0.0.1"));
  EXPECT_EQ(m.src_port, 53);
  EXPECT_EQ(m.dst_port, 1000);
  EXPECT_EQ(m.src_ip_asn, "2 B");
  EXPECT_EQ(m.dst_ip_asn, "1 A");
  EXPECT_EQ(m.src_geo_ip, us);
  // The source had no list, and that null moves across too; the exchange does not merely copy one
  // way.
  EXPECT_EQ(m.dst_geo_ip, nullptr);
  EXPECT_EQ(m.host, "h");
}

TEST(MetadataTest, GoldenJSON) {
  Metadata fresh;
  // A fresh record still writes every key: unset addresses are empty texts, missing geo lists are
  // null, ports are the text "0", and uid and dscp are the number 0.
  EXPECT_EQ(fresh.ToJSON(),
            R"({"network":"tcp","type":"HTTP","sourceIP":"","destinationIP":"","sourceGeoIP":null,)"
            R"("destinationGeoIP":null,"sourceIPASN":"","destinationIPASN":"","sourcePort":"0",)"
            R"("destinationPort":"0","inboundIP":"","inboundPort":"0","inboundName":"","inboundUser":"",)"
            R"("host":"","dnsMode":"normal","uid":0,"process":"","processPath":"","specialProxy":"",)"
            R"("specialRules":"","remoteDestination":"","dscp":0,"sniffHost":""})");

  Metadata m;
  m.network = NetWork::kUDP;
  m.type = Type::kINNER;
  m.src_ip = IP("fe80::1%eth0");
  // JSON shows the address as stored, so the mapped form appears in full and is not unmapped.
  m.dst_ip = IP("::ffff:1.2.3.4");
  // An empty list, which must come out as [] and so stay distinct from the null of a missing one.
  m.src_geo_ip = std::make_shared<const std::vector<std::string>>();
  m.dst_geo_ip = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"US", "CA"});
  m.src_ip_asn = "13335 Cloudflare, Inc.";
  m.src_port = 65535;
  m.dst_port = 443;
  m.in_ip = IP("127.0.0.1");
  m.in_port = 7890;
  m.in_name = "DEFAULT-MIXED";
  // The quote must be escaped in the output.
  m.in_user = "u\"q";
  m.host = "example.org";
  m.dns_mode = DNSMode::kFakeIP;
  // The largest 32-bit value, which would turn into -1 if it passed through a signed 32-bit
  // integer.
  m.uid = 4294967295u;
  m.process = "curl";
  m.process_path = "/usr/bin/curl";
  m.special_proxy = "DIRECT";
  m.special_rules = "sub";
  m.remote_dst = "1.2.3.4";
  m.dscp = 46;
  // Filled in to show that the raw address does not reach the JSON.
  m.raw_src_addr = net::SocketAddr("udp", netip::AddrPort(IP("127.0.0.1"), 1));
  m.sniff_host = "sni.example";
  EXPECT_EQ(m.ToJSON(),
            R"({"network":"udp","type":"Inner","sourceIP":"fe80::1%eth0","destinationIP":"::ffff:1.2.3.4",)"
            R"("sourceGeoIP":[],"destinationGeoIP":["US","CA"],"sourceIPASN":"13335 Cloudflare, Inc.",)"
            R"("destinationIPASN":"","sourcePort":"65535","destinationPort":"443","inboundIP":"127.0.0.1",)"
            R"("inboundPort":"7890","inboundName":"DEFAULT-MIXED","inboundUser":"u\"q","host":"example.org",)"
            R"("dnsMode":"fake-ip","uid":4294967295,"process":"curl","processPath":"/usr/bin/curl",)"
            R"("specialProxy":"DIRECT","specialRules":"sub","remoteDestination":"1.2.3.4","dscp":46,)"
            R"("sniffHost":"sni.example"})");

  // The unordered flavour holds the same members.
  nlohmann::json plain = m;
  // Both sides are compared as parsed values, so key order plays no part.
  EXPECT_EQ(plain, nlohmann::json::parse(m.ToJSON()));

  // Embedded in another object, the record keeps its key order.
  nlohmann::ordered_json outer;
  outer["metadata"] = fresh;
  // With sorted keys the first would be "destinationGeoIP", so "network" proves that the declared
  // order survived.
  EXPECT_EQ(outer["metadata"].begin().key(), "network");
}

}  // namespace
}  // namespace harlix::constant

namespace harlix::constant {
namespace {

// Texts taken from clients may hold any bytes; the JSON form replaces what
// is not UTF-8 instead of throwing, and keeps what is.
TEST(MetadataTest, JSONOfTextsThatAreNotUTF8) {
  // The literals are split after \xff because a following "b" would be read as part of the hex
  // escape. Each rejected byte gets its own U+FFFD: F4 90 80 80 gives four, and the "x" after it
  // is kept.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a\xff"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xc3", "\xEF\xBF\xBD"},                                                    // cut short
      {"\xc0\xaf", "\xEF\xBF\xBD\xEF\xBF\xBD"},                                    // overlong
      {"\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},                    // surrogate
      {"\xf4\x90\x80\x80x", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDx"},  // above U+10FFFF
      {"\xe4\xbe\x8b.\xf0\x9f\x98\x80", "\xe4\xbe\x8b.\xf0\x9f\x98\x80"},          // valid, kept
  };
  for (const auto& c : cases) {
    Metadata m;
    m.host = c.in;
    m.process = c.in;
    std::string text;
    // By default dump() throws on invalid UTF-8, so the replacement has to happen before the text
    // reaches the tree.
    ASSERT_NO_THROW(text = m.ToJSON());
    const auto j = nlohmann::json::parse(text);
    EXPECT_EQ(j["host"].get<std::string>(), c.want);
    EXPECT_EQ(j["process"].get<std::string>(), c.want);
  }
}

}  // namespace
}  // namespace harlix::constant
