#include "Harlix/transport/quic/own_tls.h"

#include <gtest/gtest.h>

#include "Harlix/common/runtime/context.h"
#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/runtime/time_source.h"
#include "Harlix/component/ca/keypair.h"
#include "Harlix/component/ca/tls_server.h"
#include "Harlix/component/ech/config.h"
#include "Harlix/component/tls/ech.h"
#include "Harlix/component/tls/ech_server.h"
#include "Harlix/testing/testing.h"
#include "Harlix/transport/quic/errors.h"
#include "Harlix/transport/quic/quic_testing.h"
#include "Harlix/transport/quic/transport.h"

namespace harlix::transport::quic {
namespace {

using harlix::testing::RunTask;
using namespace std::chrono_literals;

// QUIC connections whose TLS is the engine's own, with ECH, through ngtcp2
// on loopback: our client against our listener with ECH keys.
class OwnTlsTest : public testing::CertFixture {
 protected:
  // A listener whose certificate names only "localhost" (and 127.0.0.1),
  // with ECH `keys`; each stream's bytes come back, and each connection's
  // exported keying material goes to `exported`.
  void StartServer(std::vector<component::ech::ServerKey> keys) {
    auto pair = component::ca::LoadTLSKeyPair(e2e::ReadFile(cert_), e2e::ReadFile(key_), nullptr);
    ASSERT_TRUE(pair) << pair.error().Text();
    component::ca::TLSServerConfig cfg;
    cfg.certificates = {*pair};
    cfg.ech_keys = std::move(keys);
    auto ctx = component::ca::TLSServerContext::New(std::move(cfg));
    ASSERT_TRUE(ctx) << ctx.error().Text();
    auto ech = component::tls::EchServer::New(*ctx);
    ASSERT_TRUE(ech && *ech);
    ServerTls tls = Server();
    tls.ech = *ech;
    auto udp = Udp();
    addr_ = udp->LocalAddr();
    auto l = Listen(udp, tls, {});
    ASSERT_TRUE(l) << l.error().Text();
    listener_ = *l;
    harlix::testing::Spawn(AcceptLoop(listener_, exported_));
  }
  void TearDown() override {
    if (listener_) (void)listener_->Close();
  }

  static Task<void> Echo(StreamPtr s) {
    std::vector<std::byte> buf(65536);
    for (;;) {
      auto n = co_await s->Read(buf);
      if (!n || !(co_await s->Write(std::span(buf).first(*n)))) break;
    }
    (void)s->CloseWrite();
  }
  static Task<void> AcceptLoop(std::shared_ptr<Listener> l, std::shared_ptr<Chan<std::vector<std::byte>>> exported) {
    for (;;) {
      auto c = co_await l->Accept();
      if (!c) co_return;
      if (!co_await (*c)->HandshakeComplete()) continue;
      auto km = (*c)->ExportKeyingMaterial("EXPORTER-test", {}, 32);
      std::vector<std::byte> material;
      if (km) material = std::move(*km);
      (void)co_await exported->Send(std::move(material));
      auto s = co_await (*c)->AcceptStream();
      if (s) harlix::testing::Spawn(Echo(*s));
    }
  }

  Result<ConnectionPtr> DialServer(component::ech::Bytes list, Config cfg = {}) {
    ClientTls tls = Client();
    tls.ech_config_list = std::move(list);
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 5s);
    auto c = RunTask(Dial(Udp(), addr_, std::move(tls), cfg, ctx.get()));
    cancel();
    return c;
  }

  static Task<Result<std::vector<std::byte>>> RoundTrip(ConnectionPtr c, std::vector<std::byte> data) {
    auto s = c->OpenStream();
    if (!s) co_return Fail(s.error());
    if (auto w = co_await (*s)->Write(data); !w) co_return Fail(w.error());
    (void)(*s)->CloseWrite();
    std::vector<std::byte> got, buf(65536);
    for (;;) {
      auto n = co_await (*s)->Read(buf);
      if (!n) break;
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    co_return got;
  }

  net::SocketAddr addr_;
  std::shared_ptr<Listener> listener_;
  std::shared_ptr<Chan<std::vector<std::byte>>> exported_ = std::make_shared<Chan<std::vector<std::byte>>>(4);
};

TEST_F(OwnTlsTest, EchAcceptedCarriesStreamsAndBothEndsExportTheSameKeyingMaterial) {
  // The outer hello names "public.test", for which the server holds no
  // certificate: only a server that took the inner hello ("localhost")
  // completes the handshake.
  auto key = component::ech::GenerateServerKey(7, "public.test");
  ASSERT_TRUE(key);
  StartServer({*key});
  auto c = DialServer(component::ech::MarshalConfigList({key->config}));
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ((*c)->NegotiatedProtocol(), "norvane-test");
  const auto data = testing::Pattern(300000, 3);
  auto got = RunTask(RoundTrip(*c, data));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, data);
  auto mine = (*c)->ExportKeyingMaterial("EXPORTER-test", {}, 32);
  ASSERT_TRUE(mine) << mine.error().Text();
  auto theirs = RunTask(exported_->Recv(RuntimeNow() + 5s));
  ASSERT_TRUE(theirs);
  EXPECT_EQ(*mine, *theirs);
  EXPECT_EQ(mine->size(), 32u);
  (void)(*c)->CloseWithError(0, "");
}

TEST_F(OwnTlsTest, StaleConfigurationFailsTheDialWithTheServersRetryConfigurations) {
  // Here the public name is one the server's certificate proves.
  auto current = component::ech::GenerateServerKey(7, "localhost");
  auto stale = component::ech::GenerateServerKey(7, "localhost");
  ASSERT_TRUE(current && stale);
  current->send_as_retry = true;
  StartServer({*current});
  auto c = DialServer(component::ech::MarshalConfigList({stale->config}));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), component::tls::kEchRejectedText);
  auto detail = c.error().Detail<component::tls::EchRejection>();
  ASSERT_TRUE(detail);
  EXPECT_EQ(detail->retry_configs, component::ech::MarshalConfigList({current->config}));
  // The retry configurations open the door.
  auto again = DialServer(detail->retry_configs);
  ASSERT_TRUE(again) << again.error().Text();
  (void)(*again)->CloseWithError(0, "");
}

TEST_F(OwnTlsTest, AHandshakeThatTimesOutEndsWhileItWaitsForTheServer) {
  // A socket that never answers: the handshake waits for the server's
  // hello until the connection gives up, and ends with it.
  auto key = component::ech::GenerateServerKey(7, "public.test");
  ASSERT_TRUE(key);
  auto silent = Udp();
  addr_ = silent->LocalAddr();
  Config cfg;
  cfg.handshake_idle_timeout = 300ms;
  auto c = DialServer(component::ech::MarshalConfigList({key->config}), cfg);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(ErrHandshakeTimeout())) << c.error().Text();
}

}  // namespace
}  // namespace harlix::transport::quic
