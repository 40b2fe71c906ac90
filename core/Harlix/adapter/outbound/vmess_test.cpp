// The VMess, VLESS and Trojan entries' construction: refusals with their
// messages, the UDP encoding rules, and what the records are filled with.
#include "Harlix/adapter/outbound/vmess.h"

#include <gtest/gtest.h>

#include "Harlix/adapter/outbound/trojan.h"
#include "Harlix/adapter/outbound/vless.h"
#include "Harlix/common/net/deadline/pipe.h"
#include "Harlix/testing/testing.h"

namespace harlix::adapter::outbound {
namespace {

// One well-formed user id serves both the VMess and the VLESS entries; the cases that need another
// id replace it themselves.
constexpr const char* kId = "b831381d-6324-4d53-ad4f-8cda48b30811";

// The smallest entry NewVmess accepts. Each case starts from it and changes only the fields under
// test, so a refusal can be traced to that change.
VmessOption VmessEntry() {
  VmessOption o;
  o.name = "vm";
  o.server = "192.0.2.1";
  o.port = 443;
  o.uuid = kId;
  o.cipher = "auto";
  return o;
}
VlessOption VlessEntry() {
  VlessOption o;
  o.name = "vl";
  o.server = "192.0.2.1";
  o.port = 443;
  o.uuid = kId;
  return o;
}
// `sni` stays empty here on purpose of the test at the end of TrojanEntry, which expects it to be
// filled from `server`.
TrojanOption TrojanEntry() {
  TrojanOption o;
  o.name = "tr";
  o.server = "192.0.2.1";
  o.port = 443;
  o.password = "pw";
  return o;
}

// The entry is taken by value and returned, so the edit touches a copy and a whole case can be
// written inside a table initializer.
template <class O, class F>
O With(O o, F edit) {
  edit(o);
  return o;
}

// An empty `error` means that construction must succeed. Any other text must match the refusal
// exactly, so a change of wording in the adapter has to be made here too.
TEST(VmessEntry, Refusals) {
  struct Case {
    const char* name;
    VmessOption option;
    std::string error;
  };
  // The first and third cases belong together: the cipher is lowered before it is looked up, so
  // "AUTO" passes, and "AES-256-GCM" is refused with its lower-case form in the message.
  const Case cases[] = {
      {"auto in capitals", With(VmessEntry(), [](auto& o) { o.cipher = "AUTO"; }), ""},
      {"text user id", With(VmessEntry(), [](auto& o) { o.uuid = "any text"; }), ""},
      {"unlisted security", With(VmessEntry(), [](auto& o) { o.cipher = "AES-256-GCM"; }),
       "vmess: unsupported security type: aes-256-gcm"},
      {"bad reality key", With(VmessEntry(), [](auto& o) { o.reality_opts = RealityOptions{.public_key = "x"}; }),
       "invalid REALITY public key"},
      {"bad ech config", With(VmessEntry(), [](auto& o) { o.ech_opts = ECHOptions{.enable = true, .config = "@"}; }),
       "base64 decode ech config string failed: illegal base64 data at input byte 0"},
  };
  for (const auto& c : cases) {
    auto a = NewVmess(c.option);
    if (c.error.empty()) {
      EXPECT_TRUE(a.has_value()) << c.name << ": " << a.error().Text();
    } else {
      // ASSERT leaves the test at once here, because a successful result has no error for the next
      // line to read.
      ASSERT_FALSE(a.has_value()) << c.name;
      EXPECT_EQ(a.error().Text(), c.error) << c.name;
    }
  }
}

// Checks how the two flags and the encoding text combine into the flags the adapter keeps, and
// then what a sparse "h2" entry is filled with.
TEST(VmessEntry, UdpEncodingAndRecord) {
  struct Case {
    bool xudp, packet_addr;
    std::string encoding;
    bool want_xudp, want_packet_addr;
  };
  // The columns are the two flags, the encoding text and the two expected flags. A known text
  // overrides the flags: in the third row packet_addr is set, yet "xudp" turns it off and xudp on.
  // The text "Packet" selects neither encoding, so both flags remain false.
  const Case cases[] = {
      {false, false, "", false, false},       {false, false, "xudp", true, false},
      {false, true, "xudp", true, false},     {false, false, "packetaddr", false, true},
      {false, false, "Packet", false, false},
  };
  for (const auto& c : cases) {
    auto a = NewVmess(With(VmessEntry(), [&](auto& o) {
      o.xudp = c.xudp;
      o.packet_addr = c.packet_addr;
      o.packet_encoding = c.encoding;
    }));
    ASSERT_TRUE(a.has_value());
    // Option() is the adapter's own copy after the rules were applied, not the record passed in,
    // so the rewritten flags are visible here.
    EXPECT_EQ((*a)->Option().xudp, c.want_xudp) << c.encoding;
    EXPECT_EQ((*a)->Option().packet_addr, c.want_packet_addr) << c.encoding;
    EXPECT_EQ((*a)->ProxyInfo().xudp, c.want_xudp) << c.encoding;
  }
  // One entry covers three fillings: an IPv6 server must get brackets in the address,
  // `dialer_proxy` must reach ProxyInfo, and the missing h2 options must be replaced.
  auto h2 = NewVmess(With(VmessEntry(), [](auto& o) {
    o.network = "h2";
    o.server = "::1";
    o.basic.dialer_proxy = "front";
  }));
  ASSERT_TRUE(h2.has_value());
  EXPECT_EQ((*h2)->Addr(), "[::1]:443");
  EXPECT_EQ((*h2)->Type(), constant::AdapterType::kVmess);
  // The entry sets no h2_opts, so the constructor has to create the record itself, with the
  // placeholder as its only host.
  EXPECT_EQ((*h2)->Transport().h2->host, std::vector<std::string>{kH2PlaceholderHost});
  EXPECT_EQ((*h2)->ProxyInfo().dialer_proxy, "front");
  EXPECT_TRUE((*h2)->SupportUOT());
}

TEST(VlessEntry, RefusalsAndUdpEncoding) {
  struct Case {
    const char* name;
    VlessOption option;
    std::string error;
  };
  // 43 base64 characters carry 258 bits, which is one 32-byte key and two spare zero bits. The key
  // is therefore well formed in length and only the other items decide these cases.
  const std::string key(43, 'A');
  // 1578 characters of six one bits give 9468 bits, and "8" (binary 111100) adds four more ones
  // and two spare zeros: 9472 bits, or 1184 bytes of FF.
  const std::string unreduced = std::string(1578, '_') + "8";
  // The flow cases depend on length as well as on text: "none" is passed over, while the 16
  // characters of "xtls-rprx-direct" are compared and refused. The encryption cases go from a
  // missing key item, through an unknown mode, to a key that has the right size but fails when it
  // is used.
  const Case cases[] = {
      {"short flow ignored", With(VlessEntry(), [](auto& o) { o.flow = "none"; }), ""},
      {"other long flow", With(VlessEntry(), [](auto& o) { o.flow = "xtls-rprx-direct"; }),
       "unsupported xtls flow type: xtls-rprx-direct"},
      {"vision", With(VlessEntry(), [](auto& o) { o.flow = "xtls-rprx-vision-udp443"; }), ""},
      {"encryption none", With(VlessEntry(), [](auto& o) { o.encryption = "none"; }), ""},
      {"encryption three items", With(VlessEntry(), [](auto& o) { o.encryption = "mlkem768x25519plus.native.0rtt"; }),
       "invaild vless encryption value: mlkem768x25519plus.native.0rtt"},
      {"encryption bad mode",
       With(VlessEntry(), [&](auto& o) { o.encryption = "mlkem768x25519plus.fast.0rtt." + key; }),
       "invaild vless encryption value: mlkem768x25519plus.fast.0rtt." + key},
      {"encryption well formed",
       With(VlessEntry(), [&](auto& o) { o.encryption = "mlkem768x25519plus.native.1rtt." + key; }), ""},
      // 1184 bytes of FF: every coefficient of the ML-KEM key is out of range.
      {"encryption ML-KEM key not reduced",
       With(VlessEntry(), [&](auto& o) { o.encryption = "mlkem768x25519plus.native.1rtt." + unreduced; }),
       "failed to use encryption: mlkem: invalid encapsulation key"},
  };
  for (const auto& c : cases) {
    auto a = NewVless(c.option);
    if (c.error.empty()) {
      EXPECT_TRUE(a.has_value()) << c.name << ": " << a.error().Text();
    } else {
      ASSERT_FALSE(a.has_value()) << c.name;
      EXPECT_EQ(a.error().Text(), c.error) << c.name;
    }
  }
  auto plain = NewVless(VlessEntry());
  ASSERT_TRUE(plain.has_value());
  EXPECT_TRUE((*plain)->Option().xudp) << "XUDP is the default";
  EXPECT_TRUE((*plain)->ProxyInfo().xudp);
  // The encoding text wins over an explicit flag here as well: "packet" switches packet_addr on
  // and xudp off, although the entry asked for xudp.
  auto packet = NewVless(With(VlessEntry(), [](auto& o) {
    o.xudp = true;
    o.packet_encoding = "packet";
  }));
  EXPECT_TRUE((*packet)->Option().packet_addr);
  EXPECT_FALSE((*packet)->Option().xudp);
}

TEST(VlessEntry, DestinationRecord) {
  constant::Metadata m;
  m.host = "abc";
  m.dst_port = 443;
  auto d = ParseVlessAddr(m, true);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->addr_type, transport::vless::kAtypDomainName);
  // A host name is written as one length byte and then its characters, so "abc" becomes 3, 'a',
  // 'b', 'c'.
  EXPECT_EQ(d->addr, (std::vector<std::uint8_t>{3, 'a', 'b', 'c'}));
  EXPECT_FALSE(d->mux) << "a TCP record is never multiplexed";
  // A record with neither host nor address still parses, to a single zero byte.
  constant::Metadata none;
  EXPECT_EQ(ParseVlessAddr(none, false)->addr, std::vector<std::uint8_t>{0});
  constant::Metadata mapped;
  mapped.network = constant::NetWork::kUDP;
  // A mapped IPv4 address is not unwrapped: it goes out as IPv6. As this record is UDP and the
  // second argument is true, `mux` is set, unlike in the TCP record above.
  mapped.dst_ip = *netip::Addr::Parse("::ffff:1.2.3.4");
  auto v6 = ParseVlessAddr(mapped, true);
  EXPECT_EQ(v6->addr_type, transport::vless::kAtypIPv6);
  EXPECT_TRUE(v6->mux);
}

TEST(TrojanEntry, RefusalsAndDefaults) {
  struct Case {
    const char* name;
    TrojanOption option;
    std::string error;
  };
  // The nested password and method are looked at only when `enabled` is true, which is why the
  // first case passes with both empty. Method names are accepted in capitals.
  const Case cases[] = {
      {"ss disabled, no password", With(TrojanEntry(), [](auto& o) { o.ss_opts = TrojanSSOption{.enabled = false}; }),
       ""},
      {"ss enabled, no password", With(TrojanEntry(), [](auto& o) { o.ss_opts = TrojanSSOption{.enabled = true}; }),
       "empty password"},
      {"ss method in capitals",
       With(TrojanEntry(),
            [](auto& o) { o.ss_opts = TrojanSSOption{.enabled = true, .method = "AES-256-GCM", .password = "p"}; }),
       ""},
      {"ss unknown method",
       With(TrojanEntry(),
            [](auto& o) { o.ss_opts = TrojanSSOption{.enabled = true, .method = "rot13", .password = "p"}; }),
       "unknown method: rot13"},
      {"bad short id",
       With(TrojanEntry(),
            [](auto& o) {
              // The public key is a well-formed one, so the refusal can only come from the short
              // id, whose "xyz" is not hexadecimal.
              o.reality_opts =
                  RealityOptions{.public_key = "jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0", .short_id = "xyz1"};
            }),
       "invalid REALITY short ID"},
  };
  for (const auto& c : cases) {
    auto a = NewTrojan(c.option);
    if (c.error.empty()) {
      EXPECT_TRUE(a.has_value()) << c.name << ": " << a.error().Text();
    } else {
      ASSERT_FALSE(a.has_value()) << c.name;
      EXPECT_EQ(a.error().Text(), c.error) << c.name;
    }
  }
  auto t = NewTrojan(TrojanEntry());
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ((*t)->Option().sni, "192.0.2.1") << "no sni: the server";
  EXPECT_FALSE((*t)->ProxyInfo().xudp);
}

// Transport headers from a configuration or subscription are written into
// the upgrade request: one that cannot stand as one header line is refused
// when the proxy is made, for each protocol that takes them.
TEST(StreamEntries, TransportHeadersThatCannotBeSentAreRefused) {
  // The length is given because a string built from the bare literal would end at the NUL and hold
  // just "v".
  const std::string nul("v\0w", 3);
  const WSOptions ws{.path = "/", .headers = {{"X-A", nul}}};
  // The bad value stands second in the list, after a good one, so a check that looked only at the
  // first value of a header would fail this test.
  const HTTPOptions http{.method = "GET", .path = {"/"}, .headers = {{"X-A", {"ok", "v\r\nX-B: 1"}}}};
  // The constructors return different adapter types; converting them to one Result type lets a
  // single loop check them all.
  const Result<constant::ProxyAdapterPtr> made[] = {
      NewVmess(With(VmessEntry(), [&](auto& o) { o.network = "ws", o.ws_opts = ws; })),
      NewVmess(With(VmessEntry(), [&](auto& o) { o.network = "http", o.http_opts = http; })),
      NewVless(With(VlessEntry(), [&](auto& o) { o.network = "ws", o.ws_opts = ws; })),
      NewTrojan(With(TrojanEntry(), [&](auto& o) { o.network = "ws", o.ws_opts = ws; })),
  };
  for (const auto& a : made) {
    ASSERT_FALSE(a.has_value());
    // Only a part of the message is compared, since the text before it names the proxy and differs
    // between the entries.
    EXPECT_NE(a.error().Text().find(": header \"X-A\" cannot be sent: its value holds a line break or NUL"),
              std::string::npos)
        << a.error().Text();
  }
  // The counterpart: an ordinary Host header must still be accepted, so the check cannot pass by
  // refusing every header.
  EXPECT_TRUE(NewVmess(With(VmessEntry(), [&](auto& o) {
                o.network = "ws", o.ws_opts = WSOptions{.path = "/", .headers = {{"Host", "h.example"}}};
              })).has_value());
}

TEST(StreamEntries, TlsLayerRefusesUnbuiltEnginesAtDialWithoutSendingARequest) {
  // REALITY needs a browser hello, which this build does not have.
  auto t = NewTrojan(With(TrojanEntry(), [](auto& o) {
    // The key is valid and no client fingerprint is set. Construction therefore succeeds, and the
    // missing browser hello shows only when the TLS layer runs.
    o.reality_opts = RealityOptions{.public_key = "jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0"};
  }));
  ASSERT_TRUE(t.has_value());
  auto md = std::make_shared<constant::Metadata>();
  md->host = "example.org";
  md->dst_port = 80;
  // One end of a pipe takes the place of a dialed connection, so the test needs no server.
  auto [a, b] = net::deadline::Pipe();
  auto r = testing::RunTask((*t)->StreamConnContext(Context::Background(), a, md));
  ASSERT_FALSE(r.has_value());
  // The address in the message is the entry's server and port, not the destination example.org:80
  // from the record.
  EXPECT_EQ(r.error().Text(), "192.0.2.1:443 connect error: REALITY is based on uTLS, please set a client-fingerprint");
}

}  // namespace
}  // namespace harlix::adapter::outbound
