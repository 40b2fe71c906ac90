/*
 * Drives the TUIC manager through keeping, refusing, restarting and disabling a server, with real
 * sockets on the loopback address. It also checks the arithmetic that derives relay sizes.
 */
#include "Harlix/listener/tuic/manager.h"

#include <gtest/gtest.h>

#include "Harlix/component/ca/keypair.h"
#include "Harlix/testing/testing.h"

namespace harlix::listener::tuic {
namespace {

class NullTunnel final : public constant::Tunnel {
 public:
  Task<void> HandleTCPConn(net::NetConnPtr conn, constant::MetadataPtr) override {
    conn->Close();
    co_return;
  }
  void HandleUDPPacket(constant::UDPPacketPtr packet, constant::MetadataPtr) override { packet->Drop(); }
  constant::NatTable& NatTable() override { std::abort(); }
};

TuicServer Settings() {
  auto pair = component::ca::NewRandomTLSKeyPair("p256");
  EXPECT_TRUE(pair.has_value());
  TuicServer s;
  s.enable = true;
  // Port 0 lets the system choose a free port, so the test does not depend on a fixed one.
  s.listen = "127.0.0.1:0";
  s.users = {{"b831381d-6324-4d53-ad4f-8cda48b30811", "pw"}};
  s.certificate = pair->cert_pem;
  s.private_key = pair->key_pem;
  return s;
}

TEST(TuicManager, UnchangedSettingsKeepTheServer) {
  auto tunnel = std::make_shared<NullTunnel>();
  // One record is used throughout, as a second call to Settings would generate another key pair
  // and so count as a change.
  const TuicServer s = Settings();
  ReCreateTuic(s, tunnel);
  ASSERT_TRUE(GetTuicConf().enable);
  const std::string first = ConfigJSON(GetTuicConf());
  ReCreateTuic(s, tunnel);
  EXPECT_EQ(ConfigJSON(GetTuicConf()), first);

  TuicServer no_pair = s;
  no_pair.certificate.clear();
  no_pair.private_key.clear();
  // The running server is closed before the new start fails, so none is left, while the refused
  // record is still remembered.
  ReCreateTuic(no_pair, tunnel);  // refused: logged, no server
  EXPECT_FALSE(GetTuicConf().enable);
  EXPECT_EQ(ConfigJSON(LastTuicConf()), ConfigJSON(no_pair));

  ReCreateTuic(s, tunnel);
  EXPECT_TRUE(GetTuicConf().enable);
  TuicServer off = s;
  off.enable = false;
  ReCreateTuic(off, tunnel);
  EXPECT_FALSE(GetTuicConf().enable);
  StopTuic();
}

TEST(TuicManager, RelaySizesFollowTheFrameLimit) {
  struct Case {
    std::int64_t configured, frame, relay;
  };
  // The expected values imply a header reserve of 27: 0 counts as 1500, and 1527 is capped at
  // 1400, which leaves 1373; 1000 gives 1027, under the cap, and stays 1000.
  for (const Case& c : {Case{0, 1400, 1373}, Case{1500, 1400, 1373}, Case{1000, 1027, 1000}}) {
    const RelaySizes r = DeriveRelaySizes(c.configured);
    EXPECT_EQ(r.frame, c.frame) << c.configured;
    EXPECT_EQ(r.relay, c.relay) << c.configured;
  }
}

}  // namespace
}  // namespace harlix::listener::tuic
