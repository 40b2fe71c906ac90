// A provider whose download is a base64 subscription of share links, served
// over HTTP on loopback; its proxies reach a real SOCKS5 server (microsocks).
#include <gtest/gtest.h>

#include <filesystem>

#include "Harlix/adapter/provider/parser.h"
#include "Harlix/adapter/provider/provider_testing.h"
#include "Harlix/adapter/provider/set_provider.h"
#include "Harlix/common/convert/base64.h"
#include "Harlix/component/http/httptest/server.h"
#include "Harlix/constant/path.h"
#include "Harlix/testing/testing.h"
#include "tests/tunnel_e2e/child.h"

namespace harlix::adapter::provider {
namespace {

using namespace std::chrono_literals;

// The engine's home folder is set once per process; it outlives every test
// (the cache file stays open in it).
const std::filesystem::path& EngineHome() {
  static e2e::TempDir home;
  static const bool set = [] {
    constant::Paths().SetHomeDir(home.path().string());
    return true;
  }();
  (void)set;
  return home.path();
}

TEST(SubscriptionProviderTest, Base64SubscriptionOverHttpGivesLiveProxies) {
  const std::string microsocks = e2e::FindProgram({"/usr/bin/microsocks"});
  if (microsocks.empty()) GTEST_SKIP() << "microsocks is not installed (Debian package microsocks)";
  EngineHome();
  e2e::TempDir dir;
  const std::uint16_t socks_port = e2e::FreeLoopbackPort();
  auto socks = e2e::Child::Start({microsocks, "-i", "127.0.0.1", "-p", std::to_string(socks_port)}, dir.path(),
                                 dir.path() / "socks.out", dir.path() / "socks.err");
  ASSERT_TRUE(socks && e2e::WaitTcpListening(socks_port, 5s)) << "microsocks did not start";
  const std::uint16_t dead_port = e2e::FreeLoopbackPort();

  // Links of a live and a dead proxy, a broken link and a foreign line,
  // base64 as a whole and wrapped like mail.
  const std::string links = "socks5://127.0.0.1:" + std::to_string(socks_port) + "#live\n" +
                            "vless://no-port@127.0.0.1#broken\n" + "# a comment line\n" +
                            "socks5://127.0.0.1:" + std::to_string(dead_port) + "#dead\n";
  std::string body = common::convert::EncodeBase64With(links, common::convert::Base64Alphabet::kStd, true);
  for (size_t i = 76; i < body.size(); i += 77) body.insert(i, "\r\n");
  auto server = component::http::httptest::Server::Start([&](const std::string& line, const std::string&) {
    return component::http::httptest::Reply{
        line.starts_with("GET /sub ")
            ? component::http::httptest::Response(200, "OK", body, "Content-Type: text/plain\r\n")
            : component::http::httptest::Response(404, "Not Found")};
  });
  ASSERT_TRUE(server.has_value()) << server.error().Text();

  providertest::DelayServer target;
  structure::Map entry{{"type", "http"},
                       {"url", "http://" + (*server)->HostPort() + "/sub"},
                       {"health-check", structure::Map{{"url", target.Url()}, {"timeout", 2000}}}};
  auto p = ParseProxyProvider("sub", entry);
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  Error err = testing::RunTask((*p)->Initial());
  ASSERT_TRUE(err.IsNil()) << err.Text();
  std::vector<std::string> names;
  for (const auto& x : (*p)->Proxies()) names.push_back(x->Name());
  EXPECT_EQ(names, (std::vector<std::string>{"live", "dead"}));
  EXPECT_EQ((*p)->Version(), 1u);

  // The health check goes through each proxy to the test server.
  testing::RunTask((*p)->HealthCheck());
  const auto proxies = (*p)->Proxies();
  ASSERT_EQ(proxies.size(), 2u);
  EXPECT_TRUE(proxies[0]->AliveForTestUrl(target.Url())) << "through microsocks";
  EXPECT_FALSE(proxies[1]->AliveForTestUrl(target.Url())) << "nothing listens there";
  EXPECT_GE(target.state().requests.load(), 1);
  std::dynamic_pointer_cast<ProxySetProvider>(*p)->Close();
}

}  // namespace
}  // namespace harlix::adapter::provider
