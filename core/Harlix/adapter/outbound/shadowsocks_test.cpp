// The Shadowsocks entry's construction: what it refuses and with which
// message, and how it fills the adapter's record.
#include "Harlix/adapter/outbound/shadowsocks.h"

#include <gtest/gtest.h>

#include "Harlix/testing/testing.h"

namespace harlix::adapter::outbound {
namespace {

// A complete entry that needs no plug-in. Tests vary the server and cipher, and the fixed port
// 8388 is the one that shows up in the expected messages.
ShadowSocksOption Entry(std::string server, std::string cipher) {
  ShadowSocksOption o;
  o.name = "ss1";
  o.server = std::move(server);
  o.port = 8388;
  o.password = "pw";
  o.cipher = std::move(cipher);
  return o;
}

// Each row changes a valid entry in one respect and compares the whole error text, so a change of
// wording in NewShadowSocks or in the decoder shows up here.
TEST(ShadowSocksEntry, ConstructionFailures) {
  struct Case {
    const char* name;
    ShadowSocksOption option;
    std::string error;  // empty: built
  };
  // Takes the entry by value, edits that copy and returns it, so that a changed entry can be
  // written inside the const table.
  auto with = [](ShadowSocksOption o, auto edit) {
    edit(o);
    return o;
  };
  // The first rows show that cipher names are case-sensitive, that an IPv6 server is put in
  // brackets, and that an unknown plug-in word such as "simple-obfs" builds a plain entry.
  const Case cases[] = {
      {"aead", Entry("1.2.3.4", "aes-128-gcm"), ""},
      {"stream", Entry("1.2.3.4", "rc4-md5"), ""},
      {"none", Entry("1.2.3.4", "none"), ""},
      {"upper case", Entry("1.2.3.4", "AES-128-GCM"),
       "ss 1.2.3.4:8388 cipher: AES-128-GCM initialize error: unknown method: AES-128-GCM"},
      {"ipv6 server", Entry("::1", "bogus"), "ss [::1]:8388 cipher: bogus initialize error: unknown method: bogus"},
      {"own aead", Entry("1.2.3.4", "deoxys-ii-256-128"), ""},
      {"other plug-in word", with(Entry("1.2.3.4", "aes-128-gcm"), [](auto& o) { o.plugin = "simple-obfs"; }), ""},
      {"obfs without mode", with(Entry("1.2.3.4", "aes-128-gcm"), [](auto& o) { o.plugin = "obfs"; }),
       "ss 1.2.3.4:8388 obfs mode error: "},
      {"obfs tls, mode in other letter case",
       with(Entry("1.2.3.4", "aes-128-gcm"),
            [](auto& o) {
              o.plugin = "obfs";
              // Option keys match in any letter case, but the value is compared exactly, so "tls"
              // has to be in lower case.
              o.plugin_opts = structure::Map{{"MODE", "tls"}};
            }),
       ""},
      {"obfs websocket",
       with(Entry("1.2.3.4", "aes-128-gcm"),
            [](auto& o) {
              o.plugin = "obfs";
              // Decodes without error and is refused only by the mode check, as "websocket"
              // belongs to the v2ray and gost plug-ins.
              o.plugin_opts = structure::Map{{"mode", "websocket"}};
            }),
       "ss 1.2.3.4:8388 obfs mode error: websocket"},
      {"obfs host of the wrong kind",
       with(Entry("1.2.3.4", "aes-128-gcm"),
            [](auto& o) {
              o.plugin = "obfs";
              // The mode is valid, so the failure comes from decoding: even with weak types on, a
              // list does not turn into a string.
              o.plugin_opts = structure::Map{{"mode", "http"}, {"host", structure::List{1}}};
            }),
       "ss 1.2.3.4:8388 initialize obfs error: 'host' expected type 'string', got unconvertible type 'list'"},
      {"v2ray-plugin without options",
       with(Entry("1.2.3.4", "aes-128-gcm"), [](auto& o) { o.plugin = "v2ray-plugin"; }),
       "ss 1.2.3.4:8388 initialize v2ray-plugin error: key 'mode' missing"},
      {"v2ray-plugin in another mode",
       with(Entry("::1", "aes-128-gcm"),
            [](auto& o) {
              o.plugin = "v2ray-plugin";
              // The upper-case key is found, so the message is about the mode "quic" and not about
              // a missing key.
              o.plugin_opts = structure::Map{{"MODE", "quic"}};
            }),
       "ss [::1]:8388 obfs mode error: quic"},
      {"shadow-tls without host", with(Entry("1.2.3.4", "aes-128-gcm"), [](auto& o) { o.plugin = "shadow-tls"; }),
       "ss 1.2.3.4:8388 initialize shadow-tls-plugin error: key 'host' missing"},
      {"shadow-tls, host in other letter case and a key with underscores (not matched, no error)",
       with(Entry("1.2.3.4", "aes-128-gcm"),
            [](auto& o) {
              o.plugin = "shadow-tls";
              // "HOST" satisfies the required `host`, and a key that matches no field is passed
              // over.
              o.plugin_opts = structure::Map{{"HOST", "cover.example"}, {"skip_cert_verify", true}};
            }),
       ""},
      {"shadow-tls version of the wrong kind",
       with(Entry("1.2.3.4", "aes-128-gcm"),
            [](auto& o) {
              o.plugin = "shadow-tls";
              o.plugin_opts = structure::Map{{"host", "cover.example"}, {"version", structure::List{3}}};
            }),
       "ss 1.2.3.4:8388 initialize shadow-tls-plugin error: 'version' expected type 'int32', got unconvertible type "
       "'list'"},
      {"gost-plugin without options", with(Entry("1.2.3.4", "aes-128-gcm"), [](auto& o) { o.plugin = "gost-plugin"; }),
       "ss 1.2.3.4:8388 initialize gost-plugin error: key 'mode' missing"},
      {"gost-plugin in another mode",
       with(Entry("1.2.3.4", "aes-128-gcm"),
            [](auto& o) {
              o.plugin = "gost-plugin";
              // gost-plugin shares its branch with v2ray-plugin, and the mode message names
              // neither of them.
              o.plugin_opts = structure::Map{{"mode", "quic"}};
            }),
       "ss 1.2.3.4:8388 obfs mode error: quic"},
      {"restls", with(Entry("1.2.3.4", "aes-128-gcm"), [](auto& o) { o.plugin = "restls"; }),
       "ss 1.2.3.4:8388 initialize restls-plugin error: plug-in transport not available in this build"},
      {"kcptun without a key", with(Entry("1.2.3.4", "aes-128-gcm"), [](auto& o) { o.plugin = "kcptun"; }),
       "ss 1.2.3.4:8388 initialize kcptun-plugin error: kcptun key missing: both ends must name the same key"},
      {"kcptun with a key",
       with(Entry("1.2.3.4", "aes-128-gcm"),
            [](auto& o) {
              o.plugin = "kcptun";
              // A key is enough for the client to be built. Construction opens no session, so the
              // test needs no network.
              o.plugin_opts = structure::Map{{"key", "k"}, {"crypt", "none"}};
            }),
       ""},
      {"uot version 3", with(Entry("1.2.3.4", "aes-128-gcm"), [](auto& o) { o.udp_over_tcp_version = 3; }),
       "ss 1.2.3.4:8388 unknown udp over tcp protocol version: 3"},
  };
  // The texts after << are evaluated only when a check fails, so a.error() is not called on a
  // built adapter. ASSERT_FALSE ends the test early, because the next line needs an error to read.
  for (const auto& c : cases) {
    auto a = NewShadowSocks(c.option);
    if (c.error.empty()) {
      EXPECT_TRUE(a.has_value()) << c.name << ": " << a.error().Text();
    } else {
      ASSERT_FALSE(a.has_value()) << c.name;
      EXPECT_EQ(a.error().Text(), c.error) << c.name;
    }
  }
}

// Covers what a built adapter reports about itself, then the refusal of UDP over TCP when the
// entry does not ask for it.
TEST(ShadowSocksEntry, RecordAndUdpOverTcpDefaults) {
  auto o = Entry("example.org", "chacha20-ietf-poly1305");
  o.udp = true;
  o.udp_over_tcp = true;
  o.basic.dialer_proxy = "front";
  auto a = NewShadowSocks(o);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ((*a)->Addr(), "example.org:8388");
  EXPECT_EQ((*a)->Type(), constant::AdapterType::kShadowsocks);
  EXPECT_TRUE((*a)->SupportUDP());
  EXPECT_TRUE((*a)->SupportUOT());
  // The entry left the version at 0, and construction made it 1.
  EXPECT_EQ((*a)->Option().udp_over_tcp_version, 1);
  EXPECT_EQ((*a)->ProxyInfo().dialer_proxy, "front");
  EXPECT_EQ((*a)->SupportWithDialer(), constant::NetWork::kAll);

  // udp_over_tcp is off here, so the call returns "no support" before it uses the stream. That is
  // why a null connection and empty metadata will do.
  auto plain = NewShadowSocks(Entry("example.org", "aes-128-gcm"));
  auto r = testing::RunTask(
      (*plain)->ListenPacketOnStreamConn(Context::Background(), nullptr, std::make_shared<constant::Metadata>()));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "no support");
}

}  // namespace
}  // namespace harlix::adapter::outbound
