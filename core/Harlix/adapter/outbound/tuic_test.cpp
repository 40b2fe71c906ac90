/*
 * Checks what a TUIC entry turns into, without dialing anything. V5 and V4 build small valid
 * entries that each test alters. The derived values are read from TuicSettingsOf directly, while
 * refused entries go through NewTuic, since the check of the UDP-over-stream version is made
 * there.
 */
#include "Harlix/adapter/outbound/tuic.h"

#include <gtest/gtest.h>

#include "Harlix/adapter/parser.h"

namespace harlix::adapter::outbound {
namespace {

// Has to be a well-formed UUID, as a version 5 entry with an unreadable one is refused.
constexpr const char* kUser = "b831381d-6324-4d53-ad4f-8cda48b30811";

// Sets only what the tests rely on; the numeric options stay zero and so take their defaults.
TuicOption V5() {
  TuicOption o;
  o.name = "t";
  o.server = "tuic.test";
  o.port = 443;
  o.uuid = kUser;
  o.password = "pw";
  return o;
}

// Keeps the uuid and password of V5, so tests built on it also show that the token decides the
// version.
TuicOption V4() {
  TuicOption o = V5();
  o.token = "tok";
  return o;
}

// The derived sizes and limits an entry gives its client.
TEST(TuicAdapter, DerivedSettings) {
  struct Case {
    const char* name;
    TuicOption option;
    std::int64_t frame;
    size_t relay;
    std::int64_t client_streams;
    std::uint64_t quic_streams;
  };
  // Takes the option by value, so a change in one row cannot leak into another.
  auto with = [](TuicOption o, auto change) {
    change(o);
    return o;
  };
  // With a header reserve of 27, the default 1252 gives a frame of 1279, and 1500 would need 1527,
  // so it is cut to 1400 and leaves 1373. Version 5 stops at 1170 in any case. For streams, 50
  // plus a tenth is 55, and -5 is raised to 1 on both sides.
  const Case cases[] = {
      {"v4 defaults", V4(), 1279, 1252, 90, 110},
      {"v4 relay 1500 is cut to the 1400 frame", with(V4(), [](auto& o) { o.max_udp_relay_packet_size = 1500; }), 1400,
       1373, 90, 110},
      {"v5 never above the fragment payload", V5(), 1279, 1170, 90, 110},
      {"50 streams", with(V5(), [](auto& o) { o.max_open_streams = 50; }), 1279, 1170, 50, 55},
      {"negative streams give one", with(V5(), [](auto& o) { o.max_open_streams = -5; }), 1279, 1170, 1, 1},
  };
  for (const Case& c : cases) {
    auto s = TuicSettingsOf(c.option);
    // Stops the test on an error, because the checks below read the value.
    ASSERT_TRUE(s.has_value()) << c.name << ": " << s.error().Text();
    EXPECT_EQ(s->max_datagram_frame_size, c.frame) << c.name;
    EXPECT_EQ(s->client.max_udp_relay_packet_size, c.relay) << c.name;
    EXPECT_EQ(s->client.max_open_streams, c.client_streams) << c.name;
    EXPECT_EQ(s->client.quic.max_incoming_streams, c.quic_streams) << c.name;
  }
}

TEST(TuicAdapter, VersionModeAndKeepAlive) {
  TuicOption both = V4();
  // A negative heartbeat counts as not set, hence the 10 seconds expected below.
  both.heartbeat_interval = -1;
  // The mode is compared with case, so capitals do not select QUIC streams and native_udp stays
  // true.
  both.udp_relay_mode = "QUIC";
  auto s = TuicSettingsOf(both);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->client.ver, 4);  // a token wins over the uuid
  EXPECT_TRUE(s->client.native_udp);
  EXPECT_EQ(s->client.quic.keep_alive_period, std::chrono::seconds(10));
  EXPECT_EQ(s->client.request_timeout, std::chrono::milliseconds(8000));
  EXPECT_EQ(s->client.tls.alpn, std::vector<std::string>{"h3"});
  EXPECT_EQ(s->client.tls.server_name, "tuic.test");

  TuicOption quic = V5();
  quic.udp_relay_mode = "quic";
  quic.sni = "other.test";
  EXPECT_FALSE(TuicSettingsOf(quic)->client.native_udp);
  EXPECT_EQ(TuicSettingsOf(quic)->client.tls.server_name, "other.test");
  // The name is dropped even though sni is still set. skip_cert_verify must go with it, or there
  // would be no settings to read.
  quic.disable_sni = true;
  quic.skip_cert_verify = true;
  EXPECT_EQ(TuicSettingsOf(quic)->client.tls.server_name, "");
}

TEST(TuicAdapter, EntriesThatAreRefused) {
  struct Case {
    const char* name;
    TuicOption option;
    const char* message;
  };
  TuicOption bad_uuid = V5();
  bad_uuid.uuid = "not-a-uuid";
  TuicOption pinned = V5();
  pinned.fingerprint = "00";
  TuicOption no_sni = V5();
  no_sni.disable_sni = true;
  TuicOption uot = V5();
  // This message names the entry by server and port, where the uuid one uses its name.
  uot.udp_over_stream_version = 3;
  const Case cases[] = {
      {"an unreadable uuid", bad_uuid, "tuic t: invalid uuid: not-a-uuid"},
      {"a pin too short to be a SHA-256", pinned, "fingerprint string length error"},
      {"no server name but a verified certificate", no_sni, "disable-sni needs skip-cert-verify"},
      {"an unknown udp-over-stream version", uot, "tuic tuic.test:443 unknown udp over stream protocol version: 3"},
  };
  for (const Case& c : cases) {
    auto a = NewTuic(c.option);
    ASSERT_FALSE(a.has_value()) << c.name;
    // Looks for a part of the text, so a row can leave out the prefix of a message.
    EXPECT_NE(a.error().Text().find(c.message), std::string::npos) << c.name << ": " << a.error().Text();
  }
  // The address must come from ip even though server is set too.
  TuicOption ip = V5();
  ip.ip = "127.0.0.1";
  auto a = NewTuic(ip);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ((*a)->Addr(), "127.0.0.1:443");
  EXPECT_EQ((*a)->Type(), constant::AdapterType::kTuic);
  EXPECT_TRUE((*a)->SupportUDP());
}

}  // namespace
}  // namespace harlix::adapter::outbound
