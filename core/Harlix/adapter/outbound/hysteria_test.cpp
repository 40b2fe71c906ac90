/*
 * Checks how the options of both Hysteria outbounds turn into client settings. A table case starts
 * from a minimal valid entry, changes it through edit and builds the adapter, then either compares
 * the error text or inspects the config that ClientSettings returns. Further checks cover what the
 * adapters report about themselves, such as address, type and dialer proxy. The default windows
 * and times are written out as numbers, so a changed default shows up as a failure here.
 */
#include "Harlix/adapter/outbound/hysteria.h"

#include <gtest/gtest.h>

#include "Harlix/adapter/outbound/hysteria2.h"

namespace harlix::adapter::outbound {
namespace {

// up and down must both be given, since Speed refuses an empty rate.
HysteriaOption Minimal() {
  HysteriaOption o;
  o.name = "hy";
  o.server = "example.test";
  o.port = 443;
  o.up = "100";
  o.down = "50";
  return o;
}

TEST(HysteriaAdapterTest, OptionsBecomeClientSettings) {
  struct Case {
    const char* name;
    // A plain function pointer, as is check, so the lambdas in the table must not capture.
    void (*edit)(HysteriaOption&);
    const char* error;  // empty: construction succeeds
    // Null in the failing cases; the loop moves on before it would be called.
    void (*check)(const transport::hysteria::ClientConfig&);
  };
  const Case cases[] = {
      {"rates from up and down", [](HysteriaOption&) {}, "",
       [](const transport::hysteria::ClientConfig& c) {
         // 100 megabits per second / 8 = 12,500,000 bytes per second; in the same way 50 gives
         // 6,250,000.
         EXPECT_EQ(c.send_bps, 12500000u);
         EXPECT_EQ(c.recv_bps, 6250000u);
         EXPECT_EQ(c.protocol, "udp");
         // The entry leaves the interval at 0, which becomes 10 seconds.
         EXPECT_EQ(c.hop_interval, std::chrono::seconds(10));
         EXPECT_EQ(c.tls.alpn, std::vector<std::string>{"hysteria"});
         EXPECT_EQ(c.tls.server_name, "example.test");
         EXPECT_EQ(c.quic.initial_stream_window, 1572864u);
         EXPECT_EQ(c.quic.max_stream_window, 15728640u);
         EXPECT_EQ(c.quic.initial_connection_window, 6710886u);
         EXPECT_EQ(c.quic.max_connection_window, 67108864u);
         EXPECT_TRUE(c.quic.enable_datagrams);
         EXPECT_EQ(c.quic.keep_alive_period, std::chrono::seconds(10));
         EXPECT_FALSE(c.obfuscator);
         EXPECT_EQ(c.server_addr, "example.test:443");
       }},
      {"up-speed wins over a valid up", [](HysteriaOption& o) { o.up_speed = 30; }, "",
       [](const transport::hysteria::ClientConfig& c) { EXPECT_EQ(c.send_bps, 3750000u); }},
      {"an unreadable up fails even with up-speed",
       [](HysteriaOption& o) {
         // up is parsed before up_speed is looked at, so the 20 cannot rescue the entry.
         o.up = "10 mbps";
         o.up_speed = 20;
       },
       "invaild upload speed: 10 mbps", nullptr},
      {"an empty down fails", [](HysteriaOption& o) { o.down = ""; }, "invaild download speed: ", nullptr},
      {"auth wins over auth-str",
       [](HysteriaOption& o) {
         // This decodes to the two bytes of hi; the text other would show up if auth_str were
         // used.
         o.auth = "aGk=";
         o.auth_str = "other";
       },
       "",
       [](const transport::hysteria::ClientConfig& c) {
         EXPECT_EQ(std::string(reinterpret_cast<const char*>(c.auth.data()), c.auth.size()), "hi");
       }},
      {"auth that is no base64", [](HysteriaOption& o) { o.auth = "!!"; }, "illegal base64 data in auth", nullptr},
      {"stream window alone", [](HysteriaOption& o) { o.recv_window_conn = 1048576; }, "",
       [](const transport::hysteria::ClientConfig& c) {
         // One key sets both stream windows, while the connection windows keep their defaults.
         EXPECT_EQ(c.quic.initial_stream_window, 1048576u);
         EXPECT_EQ(c.quic.max_stream_window, 1048576u);
         EXPECT_EQ(c.quic.initial_connection_window, 6710886u);
         EXPECT_EQ(c.quic.max_connection_window, 67108864u);
       }},
      {"connection window alone", [](HysteriaOption& o) { o.recv_window = 33554432; }, "",
       [](const transport::hysteria::ClientConfig& c) {
         // The reverse of the case above: the stream side stays at its default and both connection
         // values change.
         EXPECT_EQ(c.quic.initial_stream_window, 1572864u);
         EXPECT_EQ(c.quic.initial_connection_window, 33554432u);
         EXPECT_EQ(c.quic.max_connection_window, 33554432u);
       }},
      {"obfs-protocol replaces protocol",
       [](HysteriaOption& o) {
         // Both protocol keys are set, so the case shows which one wins.
         o.protocol = "udp";
         o.obfs_protocol = "wechat-video";
         o.obfs = "key";
         // Only 0 is replaced by the default, so 3 stays 3.
         o.hop_interval = 3;
       },
       "",
       [](const transport::hysteria::ClientConfig& c) {
         EXPECT_EQ(c.protocol, "wechat-video");
         EXPECT_TRUE(c.obfuscator);
         EXPECT_EQ(c.hop_interval, std::chrono::seconds(3));
       }},
      {"sni and alpn",
       [](HysteriaOption& o) {
         // Without sni the server name would be example.test, taken from server.
         o.sni = "front.test";
         o.alpn = {"h3", "x"};
       },
       "",
       [](const transport::hysteria::ClientConfig& c) {
         EXPECT_EQ(c.tls.server_name, "front.test");
         EXPECT_EQ(c.tls.alpn, (std::vector<std::string>{"h3", "x"}));
       }},
      {"a pin replaces the chain check by its own", [](HysteriaOption& o) { o.fingerprint = std::string(64, 'a'); }, "",
       [](const transport::hysteria::ClientConfig& c) {
         // skip_cert_verify is off in the entry; the fingerprint turns the flag on and installs
         // its own callback in exchange.
         EXPECT_TRUE(c.tls.insecure_skip_verify);
         ASSERT_TRUE(c.tls.verify_peer_certificate);
         // A true value is an Error that is set, so the callback refuses these three bytes.
         EXPECT_TRUE(c.tls.verify_peer_certificate({{1, 2, 3}}));  // not the pinned certificate
       }},
      {"a pin too short to be a SHA-256 is refused, not ignored", [](HysteriaOption& o) { o.fingerprint = "ab"; },
       "fingerprint string length error,need sha256 fingerprint", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HysteriaOption o = Minimal();
    c.edit(o);
    auto h = NewHysteria(o);
    // Tests the first character: an empty string starts with its terminator, which is false, so
    // the case expects success.
    if (*c.error) {
      ASSERT_FALSE(h.has_value());
      // The text is compared in full, so a reworded error breaks the case.
      EXPECT_EQ(h.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(h.has_value()) << h.error().Text();
    c.check((*h)->ClientSettings());
  }
}

// Covers what NewHysteria puts in the base record, as opposed to the client config.
TEST(HysteriaAdapterTest, BaseRecord) {
  HysteriaOption o = Minimal();
  // An IPv6 literal has to come back in brackets, which keep its colons apart from the port.
  o.server = "2001:db8::1";
  o.fast_open = true;
  // Contradicts fast_open, which must win: info.tfo is expected to be true below.
  o.basic.tfo = false;
  o.basic.dialer_proxy = "front";
  auto h = NewHysteria(o);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ((*h)->Addr(), "[2001:db8::1]:443");
  EXPECT_TRUE((*h)->SupportUDP());
  EXPECT_EQ((*h)->Type(), constant::AdapterType::kHysteria);
  const auto info = (*h)->ProxyInfo();
  EXPECT_TRUE(info.tfo);
  EXPECT_EQ(info.dialer_proxy, "front");
}

// No rates are needed here, unlike in Minimal, because missing ones become 0.
Hysteria2Option Minimal2() {
  Hysteria2Option o;
  o.name = "hy2";
  o.server = "example.test";
  o.port = 443;
  return o;
}

// Works like the Hysteria table above, then checks the proxy record once after the loop.
TEST(Hysteria2AdapterTest, OptionsBecomeClientSettings) {
  using Config = transport::hysteria2::ClientConfig;
  struct Case {
    const char* name;
    void (*edit)(Hysteria2Option&);
    const char* error;
    void (*check)(const Config&);
  };
  const Case cases[] = {
      {"defaults", [](Hysteria2Option&) {}, "",
       [](const Config& c) {
         EXPECT_EQ(c.server, "example.test:443");
         EXPECT_TRUE(c.ports.empty());
         // Fixes the value of kDefaultUDPMTU, since the entry leaves udp_mtu at 0.
         EXPECT_EQ(c.udp_mtu, 1197u);
         EXPECT_EQ(c.send_bps, 0u);
         EXPECT_EQ(c.quic.initial_stream_window, 8388608u);
         EXPECT_EQ(c.quic.max_connection_window, 20971520u);
         EXPECT_EQ(c.quic.max_idle_timeout, std::chrono::seconds(30));
         EXPECT_TRUE(c.salamander.empty());
         EXPECT_TRUE(c.tls.alpn.empty());  // the client offers "h3"
       }},
      {"port 0 with a range",
       [](Hysteria2Option& o) {
         // Minimal2 sets 443, so the port is cleared to leave the list as the only source.
         o.port = 0;
         o.ports = "20000-20010";
       },
       "",
       [](const Config& c) {
         // Both ends count: 20010 - 20000 + 1 = 11.
         EXPECT_EQ(c.ports.size(), 11u);
         EXPECT_EQ(c.ports.front(), 20000);
         EXPECT_EQ(c.hop_interval, std::chrono::seconds(30));
       }},
      {"a short hop interval becomes 5 s",
       [](Hysteria2Option& o) {
         // A single port is enough for the hop interval to apply; without ports it would not be
         // copied to the client config.
         o.ports = "443";
         o.hop_interval = 2;
       },
       "", [](const Config& c) { EXPECT_EQ(c.hop_interval, std::chrono::seconds(5)); }},
      {"port 0 without ports", [](Hysteria2Option& o) { o.port = 0; }, "invalid port", nullptr},
      {"salamander without a password", [](Hysteria2Option& o) { o.obfs = "salamander"; }, "missing obfs password",
       nullptr},
      {"any obfs without a password fails on the password first", [](Hysteria2Option& o) { o.obfs = "other"; },
       "missing obfs password", nullptr},
      {"the type is compared exactly",
       [](Hysteria2Option& o) {
         // The password is given so that the type check is reached; only the capital S makes it
         // fail.
         o.obfs = "Salamander";
         o.obfs_password = "pw";
       },
       "unknown obfs type: Salamander", nullptr},
      {"salamander, rates, windows and mtu",
       [](Hysteria2Option& o) {
         o.obfs = "salamander";
         o.obfs_password = "pw";
         o.up = "30";
         // NewHysteria would refuse this rate, whereas NewHysteria2 goes on with 0.
         o.down = "fast";
         o.udp_mtu = 1300;
         o.max_stream_receive_window = 1 << 20;
       },
       "",
       [](const Config& c) {
         EXPECT_EQ(c.salamander, "pw");
         // 30 x 125,000 bytes per second.
         EXPECT_EQ(c.send_bps, 3750000u);
         EXPECT_EQ(c.recv_bps, 0u);  // unreadable: unknown
         EXPECT_EQ(c.udp_mtu, 1300u);
         EXPECT_EQ(c.quic.max_stream_window, 1u << 20);
         EXPECT_EQ(c.quic.initial_stream_window, 8388608u);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Hysteria2Option o = Minimal2();
    c.edit(o);
    auto h = NewHysteria2(o);
    if (*c.error) {
      ASSERT_FALSE(h.has_value());
      EXPECT_EQ(h.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(h.has_value()) << h.error().Text();
    c.check((*h)->ClientSettings());
  }
  // A separate entry, since dialer_proxy shows in ProxyInfo and is not looked up in the client
  // settings.
  Hysteria2Option o = Minimal2();
  o.basic.dialer_proxy = "front";
  auto h = NewHysteria2(o);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ((*h)->ProxyInfo().dialer_proxy, "front");
  EXPECT_EQ((*h)->Type(), constant::AdapterType::kHysteria2);
}

}  // namespace
}  // namespace harlix::adapter::outbound
