// The relay group chaining two real SOCKS5 servers (microsocks): the first
// server must carry the connection to the second, the second to the
// destination, and the bytes must come back intact.
#include <gtest/gtest.h>

#include <fstream>

#include "Harlix/adapter/adapter/adapter.h"
#include "Harlix/adapter/outbound/socks5.h"
#include "Harlix/adapter/outboundgroup/groups.h"
#include "Harlix/adapter/provider/provider.h"
#include "Harlix/testing/testing.h"
#include "Harlix/tunnel/road/road_testing.h"
#include "tests/tunnel_e2e/child.h"

namespace harlix::e2e {
namespace {

using namespace std::chrono_literals;

struct Socks {
  std::unique_ptr<Child> child;
  std::uint16_t port = 0;
  std::string err_log;
};

Socks StartMicrosocks(const TempDir& dir, const std::string& tag) {
  const std::string bin = FindProgram({"/usr/bin/microsocks"});
  Socks s;
  if (bin.empty()) return s;
  s.port = FreeLoopbackPort();
  s.err_log = (dir.path() / (tag + ".err")).string();
  s.child = Child::Start({bin, "-i", "127.0.0.1", "-p", std::to_string(s.port)}, dir.path(),
                         dir.path() / (tag + ".out"), s.err_log);
  if (s.child && !WaitTcpListening(s.port, 5s)) s.child.reset();
  return s;
}

constant::ProxyPtr SocksProxy(const std::string& name, std::uint16_t port) {
  adapter::outbound::Socks5Option o;
  o.name = name;
  o.server = "127.0.0.1";
  o.port = port;
  return adapter::adapter::NewProxy(std::move(*adapter::outbound::NewSocks5(o)));
}

TEST(RelayGroup, ChainsThroughTwoMicrosocks) {
  TempDir dir;
  Socks first = StartMicrosocks(dir, "first");
  if (!first.child) GTEST_SKIP() << "microsocks is not installed or did not start (Debian package microsocks)";
  Socks second = StartMicrosocks(dir, "second");
  ASSERT_TRUE(second.child);
  tunnel::road::testing::EchoServer echo;

  std::vector<constant::ProxyPtr> members = {SocksProxy("hop1", first.port), SocksProxy("hop2", second.port)};
  auto own = std::move(*adapter::provider::NewCompatibleProvider(
      "chain", members, adapter::provider::NewHealthCheck(members, "", 0, 0, false, {})));
  adapter::outboundgroup::GroupCommonOption opt;
  opt.name = "chain";
  auto relay = std::move(*adapter::outboundgroup::NewRelay(opt, {own}));
  EXPECT_EQ(relay->Addr(), "127.0.0.1:" + std::to_string(second.port));

  auto md = std::make_shared<constant::Metadata>();
  md->dst_ip = echo.TcpAddr().addr();
  md->dst_port = echo.TcpAddr().port();
  auto c = testing::RunTask(relay->DialContext(Context::Background(), md));
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  EXPECT_EQ((*c)->Chains(), (constant::Chain{"hop2", "hop1", "chain"}));
  const std::string text = testing::RunTask([](constant::ConnPtr c) -> Task<std::string> {
    std::string out(64 << 10, 'x');
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(i * 31);
    co_await net::WriteAll(*c, std::as_bytes(std::span(out)));
    std::string in(out.size(), '\0');
    Error err = co_await net::ReadFull(*c, std::as_writable_bytes(std::span(in)));
    c->Close();
    co_return err ? err.Text() : in == out ? "intact" : "corrupted";
  }(*c));
  EXPECT_EQ(text, "intact");

  // Each server's log names its own next hop.
  const std::string to_second = "127.0.0.1:" + std::to_string(second.port);
  const std::string to_echo = "127.0.0.1:" + std::to_string(echo.TcpAddr().port());
  EXPECT_TRUE(WaitUntil([&] { return ReadFile(first.err_log).find(to_second) != std::string::npos; }, 3s))
      << ReadFile(first.err_log);
  EXPECT_TRUE(WaitUntil([&] { return ReadFile(second.err_log).find(to_echo) != std::string::npos; }, 3s))
      << ReadFile(second.err_log);
  EXPECT_EQ(ReadFile(first.err_log).find(to_echo), std::string::npos) << "the first hop never sees the destination";
}

}  // namespace
}  // namespace harlix::e2e
