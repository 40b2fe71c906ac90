/*
 * Feeds small YAML entries to ParseListener and checks the listener it returns or the text of its
 * error. Entry loads the text and FromNode turns the node tree into the Value and Map types that
 * ParseListener takes; OptionOf then views a listener's Config() as the concrete option record, so
 * that single decoded fields can be compared. The tests share no state. None of them calls Listen,
 * so ports are parsed and printed back without being bound.
 */
#include "Harlix/listener/parse/parse.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "Harlix/common/netip/addr.h"
#include "Harlix/common/utils/ranges.h"
#include "Harlix/listener/inbound/local.h"
#include "Harlix/listener/inbound/transparent.h"
#include "Harlix/listener/inbound/tunnel.h"

namespace harlix::listener::parse {
namespace {

// Plain YAML scalars become booleans and integers where they read as one.
structure::Value FromNode(const YAML::Node& n) {
  // Items and map values go through FromNode again, so the typing rules for scalars hold at each
  // depth of a nested block.
  if (n.IsSequence()) {
    structure::List list;
    for (const auto& item : n) list.push_back(FromNode(item));
    return list;
  }
  if (n.IsMap()) {
    structure::Map map;
    for (const auto& e : n) map.Append(e.first.as<std::string>(), FromNode(e.second));
    return map;
  }
  // Null nodes end here as an empty Value, which is how `name: null` and `type: null` reach
  // ParseListener.
  if (!n.IsScalar()) return {};
  const std::string text = n.Scalar();
  // yaml-cpp tags an unquoted scalar "?" and a quoted one "!", so quoting decides the type: 7891
  // becomes an integer while '99999' stays text.
  if (n.Tag() == "?") {
    if (text == "true" || text == "false") return text == "true";
    if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos) return std::stoll(text);
  }
  return text;
}

// The top level of the text has to be a mapping, since the converted value is read as a Map.
structure::Map Entry(const std::string& yaml) { return FromNode(YAML::Load(yaml)).AsMap(); }

// The reference points at the listener's own record, so the listener has to outlive its use.
template <class Option>
const Option& OptionOf(const constant::InboundListener& l) {
  auto o = dynamic_cast<const Option*>(&l.Config());
  EXPECT_TRUE(o);
  return *o;
}

TEST(ParseListenerTest, EveryKindParsesWithItsPresets) {
  auto http = ParseListener(Entry(R"(
name: http-in
type: http
listen: 127.0.0.1
port: 7891
users: [{username: alice, password: s3cret}]
rule: sub-rule-1
proxy: DIRECT
)"));
  ASSERT_TRUE(http) << http.error().Text();
  EXPECT_EQ((*http)->Name(), "http-in");
  EXPECT_EQ((*http)->RawAddress(), "127.0.0.1:7891");
  const auto& ho = OptionOf<inbound::LocalOption>(**http);
  // `users` is optional: set but empty for `[]`, unset when the key is missing. The socks and
  // mixed entries below check those two cases.
  ASSERT_TRUE(ho.users);
  ASSERT_EQ(ho.users->size(), 1u);
  EXPECT_EQ((*ho.users)[0].username, "alice");
  EXPECT_EQ((*ho.users)[0].password, "s3cret");
  // Without a `udp` key this is the preset of http; the mixed entry below lacks the key too and
  // gets true.
  EXPECT_FALSE(ho.udp);
  EXPECT_EQ(ho.base.rule, "sub-rule-1");
  EXPECT_EQ(ho.base.proxy, "DIRECT");

  auto socks = ParseListener(Entry("{name: socks-in, type: socks, port: '7892-7893', udp: false, users: []}"));
  ASSERT_TRUE(socks) << socks.error().Text();
  // A port range gives one address per port, joined by commas, and a missing `listen` becomes
  // 0.0.0.0.
  EXPECT_EQ((*socks)->RawAddress(), "0.0.0.0:7892,0.0.0.0:7893");
  const auto& so = OptionOf<inbound::LocalOption>(**socks);
  EXPECT_FALSE(so.udp);
  ASSERT_TRUE(so.users);
  EXPECT_TRUE(so.users->empty());

  // Keys match without regard to case and with "_" read as "-".
  auto mixed = ParseListener(
      Entry("{name: mixed-in, type: mixed, port: 7890, listen: '::1', private_key: key.pem, Certificate: cert.pem, "
            "Client-Auth-Type: require-and-verify}"));
  ASSERT_TRUE(mixed) << mixed.error().Text();
  // An IPv6 host is put in brackets so that its colons do not run into the port.
  EXPECT_EQ((*mixed)->RawAddress(), "[::1]:7890");
  const auto& mo = OptionOf<inbound::LocalOption>(**mixed);
  EXPECT_TRUE(mo.udp);
  EXPECT_FALSE(mo.users);
  EXPECT_EQ(mo.private_key, "key.pem");
  EXPECT_EQ(mo.certificate, "cert.pem");
  EXPECT_EQ(mo.client_auth_type, "require-and-verify");

  // The REALITY block is read whole, for each of the three kinds.
  for (const char* kind : {"http", "socks", "mixed"}) {
    SCOPED_TRACE(kind);
    // The quoted '' has to survive as a list element of its own, and limit-fallback-download sets
    // a single key to show that a partial block decodes as well.
    auto r = ParseListener(Entry(std::string("{name: r, type: ") + kind + R"(, port: 7897, reality-config: {
        dest: 'example.org:443', private-key: k, short-id: ['', ab], server-names: [a.example, b.example],
        max-time-difference: 1000000, proxy: P,
        limit-fallback-upload: {after-bytes: 1, bytes-per-sec: 2, burst-bytes-per-sec: 3},
        limit-fallback-download: {bytes-per-sec: 4}}})"));
    ASSERT_TRUE(r) << r.error().Text();
    const auto& rc = OptionOf<inbound::LocalOption>(**r).reality_config;
    EXPECT_EQ(rc.dest, "example.org:443");
    EXPECT_EQ(rc.private_key, "k");
    EXPECT_EQ(rc.short_id, (std::vector<std::string>{"", "ab"}));
    EXPECT_EQ(rc.server_names, (std::vector<std::string>{"a.example", "b.example"}));
    EXPECT_EQ(rc.max_time_difference, 1000000);
    EXPECT_EQ(rc.proxy, "P");
    EXPECT_EQ(rc.limit_fallback_upload.after_bytes, 1u);
    EXPECT_EQ(rc.limit_fallback_upload.bytes_per_sec, 2u);
    EXPECT_EQ(rc.limit_fallback_upload.burst_bytes_per_sec, 3u);
    EXPECT_EQ(rc.limit_fallback_download.bytes_per_sec, 4u);
    // A changed block is a changed entry (the running one is replaced).
    auto plain = ParseListener(Entry(std::string("{name: r, type: ") + kind + ", port: 7897}"));
    ASSERT_TRUE(plain);
    EXPECT_FALSE((*r)->Config().Equal((*plain)->Config()));
  }

  auto redir = ParseListener(Entry("{name: redir-in, type: redir, port: 7895}"));
  ASSERT_TRUE(redir) << redir.error().Text();
  EXPECT_TRUE(dynamic_cast<const inbound::RedirOption*>(&(*redir)->Config()));

  auto tproxy = ParseListener(Entry("{name: tproxy-in, type: tproxy, port: 7896}"));
  ASSERT_TRUE(tproxy) << tproxy.error().Text();
  // The entry has no `udp` key, so true is the preset of tproxy.
  EXPECT_TRUE(OptionOf<inbound::TProxyOption>(**tproxy).udp);

  auto tunnel = ParseListener(
      Entry("{name: tunnel-in, type: tunnel, port: 6553, network: [tcp, udp], target: '192.0.2.1:53', proxy: P}"));
  ASSERT_TRUE(tunnel) << tunnel.error().Text();
  const auto& to = OptionOf<inbound::TunnelOption>(**tunnel);
  EXPECT_EQ(to.network, (std::vector<std::string>{"tcp", "udp"}));
  EXPECT_EQ(to.target, "192.0.2.1:53");
  EXPECT_EQ(to.base.proxy, "P");
  EXPECT_EQ((*tunnel)->RawAddress(), "0.0.0.0:6553");
}

TEST(ParseListenerTest, EntryWithoutNameParses) {
  auto l = ParseListener(Entry("{type: socks, port: 0, name: null}"));
  ASSERT_TRUE(l) << l.error().Text();
  // A null name counts as no name, and port 0 is accepted and printed as it stands.
  EXPECT_EQ((*l)->Name(), "");
  EXPECT_EQ((*l)->RawAddress(), "0.0.0.0:0");
}

TEST(ParseListenerTest, BadEntriesGiveTheirErrors) {
  struct Case {
    std::string yaml;
    std::string error;
  };
  // An integer or null `type` counts as missing and is not converted to text. The address and port
  // rows take their expected text from the parsers themselves, which pins that ParseListener
  // passes those errors on unchanged.
  const Case cases[] = {
      {"{name: a, port: 1}", "missing type"},
      {"{name: a, type: 7}", "missing type"},
      {"{name: a, type: null}", "missing type"},
      {"{name: a, type: HTTP}", "unsupport proxy type: HTTP"},
      {"{name: a, type: wireguard}", "unsupport proxy type: wireguard"},
      {"{name: a, type: tun, stack: lwip}", "invalid tun stack"},
      {"{name: a, type: http, listen: localhost}", netip::Addr::Parse("localhost").error().Text()},
      {"{name: a, type: http, port: '99999'}", common::utils::NewUnsignedRanges<std::uint16_t>("99999").error().Text()},
      {"{name: a, type: mixed, port: 'x-y'}", common::utils::NewUnsignedRanges<std::uint16_t>("x-y").error().Text()},
  };
  for (const auto& c : cases) {
    auto l = ParseListener(Entry(c.yaml));
    ASSERT_FALSE(l) << c.yaml;
    EXPECT_EQ(l.error().Text(), c.error) << c.yaml;
  }
  // Values of the wrong kind fail in the decoder, naming the key.
  for (auto yaml : {"{type: socks, udp: maybe}", "{type: http, users: alice}", "{type: tunnel, network: {a: b}}"}) {
    auto l = ParseListener(Entry(yaml));
    ASSERT_FALSE(l) << yaml;
  }
}

}  // namespace
}  // namespace harlix::listener::parse
