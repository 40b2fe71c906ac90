#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "Harlix/component/ca/keypair.h"
#include "Harlix/component/ca/tls_server.h"
#include "Harlix/component/ech/config.h"
#include "Harlix/component/tls/ech_server.h"
#include "Harlix/transport/quic/initial_testing.h"
#include "Harlix/transport/quic/quic_testing.h"
#include "Harlix/transport/quic/server_handshake_testing.h"

namespace harlix::transport::quic {
namespace {

// A new connection of a real listener, in GnuTLS and in the engine's own
// TLS (with ECH keys), handed one protected Initial carrying a ClientHello
// from the handshake fuzz target's seeds: a sound one is answered with the
// server's Initial and Handshake packets; one without transport parameters
// fails before the version is negotiated and is answered with a
// CONNECTION_CLOSE in an Initial alone (ngtcp2 used to abort on it).
class ServerHandshakeTest : public testing::CertFixture, public ::testing::WithParamInterface<bool> {
 protected:
  std::shared_ptr<Listener> MakeListener(bool ech) {
    ServerTls tls = Server({"h3"});
    if (ech) {
      auto pair = component::ca::LoadTLSKeyPair(e2e::ReadFile(cert_), e2e::ReadFile(key_), nullptr);
      EXPECT_TRUE(pair);
      auto key = component::ech::GenerateServerKey(1, "public.test");
      EXPECT_TRUE(key);
      component::ca::TLSServerConfig cfg;
      cfg.certificates = {*pair};
      cfg.ech_keys = {*key};
      auto server = component::tls::QuicEchServer(cfg);
      EXPECT_TRUE(server);
      tls.ech = *server;
    }
    auto l = Listen(Udp(), tls, {});
    EXPECT_TRUE(l);
    return *l;
  }

  static std::vector<std::uint8_t> Seed(const std::string& name) {
    const char* root = std::getenv("NORVANE_SOURCE_DIR");
    const std::string text = e2e::ReadFile(std::filesystem::path(root ? root : ".") /
                                           "tests/fuzz/quic/handshake_corpus" / (name + "_gnutls"));
    return std::vector<std::uint8_t>(text.begin() + (text.empty() ? 0 : 1), text.end());  // past the mode byte
  }
};

TEST_P(ServerHandshakeTest, AHelloWithoutTransportParametersClosesInAnInitial) {
  auto listener = MakeListener(GetParam());
  const std::uint8_t dcid[] = {1, 2, 3, 4, 5, 6, 7, 8};
  const std::uint8_t scid[] = {'f', 'u', 'z', 'z', 's', 'c', 'i', 'd'};
  const net::SocketAddr from("udp", netip::AddrPort(netip::Addr::From4({127, 0, 0, 1}), 9));
  struct Case {
    std::string seed;
    bool completes;
  } cases[] = {{"sound", true}, {"no_transport_parameters", false}, {"empty_transport_parameters", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seed);
    const auto hello = Seed(c.seed);
    ASSERT_FALSE(hello.empty());
    testing::ServerHandshake server(listener, from);
    std::vector<int> kinds;
    for (const auto& answer : server.Input(testing::ClientInitial(dcid, scid, hello))) {
      const auto k = testing::PacketKinds({reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size()});
      kinds.insert(kinds.end(), k.begin(), k.end());
    }
    ASSERT_TRUE(server.Started());
    ASSERT_FALSE(kinds.empty());
    EXPECT_EQ(kinds.front(), 0);
    if (c.completes) {
      EXPECT_FALSE(server.Err()) << server.Err().Text();
      EXPECT_EQ(server.NegotiatedVersion(), 1u);
      EXPECT_NE(std::find(kinds.begin(), kinds.end(), 2), kinds.end());
    } else {
      EXPECT_TRUE(server.Err());
      EXPECT_EQ(server.NegotiatedVersion(), 0u);
      EXPECT_TRUE(std::all_of(kinds.begin(), kinds.end(), [](int k) { return k == 0; }));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(GnuTlsAndOwnTls, ServerHandshakeTest, ::testing::Bool());

}  // namespace
}  // namespace harlix::transport::quic
