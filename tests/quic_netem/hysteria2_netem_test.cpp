// The Hysteria2 client and server across the shaped link of shaped_link.h
// (20 Mbit/s, 50 ms, 1 % loss each way): with an upload rate of 10 Mbit/s
// the connection runs Brutal and holds that rate through the loss; without
// one it runs BBR and fills most of the bottleneck. The client uploads one
// TCP stream for a fixed time; the server counts what arrives.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "Harlix/testing/testing.h"
#include "Harlix/transport/hysteria2/client.h"
#include "Harlix/transport/hysteria2/server.h"
#include "Harlix/transport/quic/quic_testing.h"
#include "tests/quic_netem/shaped_link.h"

namespace harlix::transport::hysteria2 {
namespace {

using namespace std::chrono_literals;
using netem::g_client_ns;
using netem::g_server_ns;
using netem::g_skip;

// Hands the client the socket opened in its namespace.
class FixedDialer final : public hysteria::PacketDialer {
 public:
  FixedDialer(net::NetPacketConnPtr sock, net::SocketAddr server) : sock_(std::move(sock)), server_(server) {}
  ContextPtr Ctx() override { return Context::Background(); }
  Task<Result<net::NetPacketConnPtr>> ListenPacket(const net::SocketAddr&) override { co_return sock_; }
  Task<Result<net::SocketAddr>> RemoteAddr(const std::string&) override { co_return server_; }

 private:
  net::NetPacketConnPtr sock_;
  net::SocketAddr server_;
};

Task<void> Flood(net::NetConnPtr s, std::shared_ptr<std::atomic<bool>> stop) {
  const auto chunk = quic::testing::Pattern(64 * 1024, 7);
  while (!stop->load()) {
    auto w = co_await s->Write(chunk);
    if (!w) break;
  }
}

class Hysteria2NetemTest : public quic::testing::CertFixture {
 protected:
  void SetUp() override {
    if (!g_skip.empty()) GTEST_SKIP() << g_skip;
    CertFixture::SetUp();
  }

  // What the server receives, in Mbit/s after the warm-up, from a client
  // whose upload rate is `up_bps` (0: unknown).
  double Goodput(std::uint64_t up_bps) {
    auto server_udp = netem::UdpIn(g_server_ns, netip::Addr::From4({10, 77, 0, 1}), 0);
    auto client_udp = netem::UdpIn(g_client_ns, netip::Addr::From4({10, 77, 0, 2}), 0);
    EXPECT_TRUE(server_udp && client_udp) << "cannot open the sockets inside the namespaces";
    if (!server_udp || !client_udp) return 0;
    auto total = std::make_shared<std::atomic<size_t>>(0);
    ServerConfig sc;
    sc.users = {{"pw", "u"}};
    sc.tls = Server({"h3"});
    ServerHandler sh;
    sh.tcp = [total](std::string, std::string, net::NetConnPtr c) -> Task<void> {
      std::vector<std::byte> buf(65536);
      for (;;) {
        auto n = co_await c->Read(buf);
        if (!n) break;
        *total += *n;
      }
    };
    sh.udp = [](std::string, std::shared_ptr<UDPSession>) -> Task<void> { co_return; };
    auto server = ServerWith(std::make_shared<netem::DelayedSocket>(server_udp, netem::kRoundTrip), sc, sh);
    if (!server) return 0;
    ClientConfig cc;
    cc.server = server_udp->LocalAddr().String();
    cc.password = "pw";
    cc.send_bps = up_bps;
    cc.tls = Client({"h3"});
    hysteria2::Client client(cc, std::make_shared<FixedDialer>(client_udp, server_udp->LocalAddr()));
    auto s = harlix::testing::RunTask(client.DialTCP("192.0.2.1:80"));
    EXPECT_TRUE(s.has_value()) << s.error().Text();
    if (!s) return 0;
    auto stop = std::make_shared<std::atomic<bool>>(false);
    harlix::testing::Spawn(Flood(*s, stop));
    std::this_thread::sleep_for(netem::kWarmup);
    const size_t from = total->load();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(netem::kRun - netem::kWarmup);
    const size_t to = total->load();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    *stop = true;
    client.Close();
    server->Close();
    return static_cast<double>(to - from) * 8 / seconds / 1e6;
  }

  static std::unique_ptr<hysteria2::Server> ServerWith(net::NetPacketConnPtr pc, ServerConfig sc, ServerHandler sh) {
    auto s = hysteria2::Server::New(std::move(pc), std::move(sc), std::move(sh));
    EXPECT_TRUE(s.has_value());
    return s ? std::move(*s) : nullptr;
  }
};

TEST_F(Hysteria2NetemTest, BrutalHoldsItsRateAndBbrFillsTheBottleneck) {
  const double brutal = Goodput(10'000'000 / 8);
  const double bbr = Goodput(0);
  std::printf("hysteria2 brutal at 10 Mbit/s: %.2f Mbit/s; bbr: %.2f Mbit/s of %.0f\n", brutal, bbr,
              netem::kBottleneckMbit);
  std::fflush(stdout);
  EXPECT_GE(brutal, 9);
  EXPECT_LT(brutal, 10.5);
  EXPECT_GE(bbr, 0.8 * netem::kBottleneckMbit);
}

}  // namespace
}  // namespace harlix::transport::hysteria2
