#include "app/panel/panel_api.h"

#include <gtest/gtest.h>

#include <QNetworkProxy>

#include "app/panel/panel_server_fixture.h"

namespace norvane::panel {
namespace {

namespace peers = ::norvane::testing;

template <class T>
T wait(QCoro::Task<T>&& task) {
  return QCoro::waitFor(std::move(task));
}

class PanelApiTest : public ::testing::TestWithParam<PanelType> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.start()) << "the test panel did not start";
    client.setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
    dialect = GetParam() == PanelType::xboard ? "xboard" : "v2board";
    server.control({{"panel", {{"dialect", dialect}}}});
  }
  std::unique_ptr<PanelApi> api(const QString& prefix = "/api/v1") {
    return std::make_unique<PanelApi>(
        server.url(prefix), GetParam(), [] { return QStringLiteral("Norvane-Client"); }, &client);
  }
  Json lastBody(const std::string& path) {
    const auto requests = server.requestsTo(path);
    return requests.empty() ? Json() : requests.back();
  }

  TestPanelServer server;
  QNetworkAccessManager client;
  std::string dialect;
};

TEST_P(PanelApiTest, SignInThenTheAccountsRecords) {
  auto panel = api();
  const auto refused = wait(panel->login("user@example.com", "wrong"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "邮箱或密码错误");
  EXPECT_EQ(refused.error().statusCode, 500);

  const auto unsigned_ = wait(panel->getSubscribe());
  ASSERT_FALSE(unsigned_);
  EXPECT_EQ(unsigned_.error().statusCode, 403);

  const auto login = wait(panel->login("user@example.com", "secret-pass"));
  ASSERT_TRUE(login) << login.error().message.toStdString();
  EXPECT_EQ(login->authData, "Bearer auth-token-1");
  const Json sent = lastBody("/api/v1/passport/auth/login");
  EXPECT_EQ(sent["headers"]["user-agent"], "Norvane-Client");
  EXPECT_EQ(Json::parse(sent["body"].get<std::string>()),
            Json({{"email", "user@example.com"}, {"password", "secret-pass"}}));

  panel->setAuthData(QString::fromStdString(login->authData));
  const auto subscribe = wait(panel->getSubscribe());
  ASSERT_TRUE(subscribe) << subscribe.error().message.toStdString();
  EXPECT_EQ(subscribe->planName(), "Basic");
  EXPECT_TRUE(subscribe->subscribeUrl->find("token=sub-token-1") != std::string::npos);
  EXPECT_EQ(wait(panel->getUserInfo())->json.value("email", ""), "user@example.com");
  const auto plans = wait(panel->fetchPlans());
  ASSERT_TRUE(plans);
  ASSERT_EQ(plans->size(), 2u);
  EXPECT_EQ((*plans)[1].transferEnable, 300);
  EXPECT_EQ((*plans)[1].yearPrice, 9900);
  EXPECT_EQ(wait(panel->getNotice())->size(), 1u);
  EXPECT_EQ(wait(panel->saveOrder("", "month_price", 2)).value(), "T2");
  EXPECT_FALSE(Json::parse(lastBody("/api/v1/user/order/save")["body"].get<std::string>()).contains("coupon_code"));
  const auto orders = wait(panel->fetchOrders());
  ASSERT_TRUE(orders);
  EXPECT_EQ(orders->size(), 2u);
  EXPECT_FALSE(wait(panel->getCommConfig()).isEmailVerify);

  // A password change goes form-encoded in both dialects.
  ASSERT_TRUE(wait(panel->changePassword("new-pass", "secret-pass")));
  const Json change = lastBody("/api/v1/user/changePassword");
  EXPECT_EQ(change["headers"]["content-type"], "application/x-www-form-urlencoded");
  EXPECT_EQ(change["body"], "old_password=secret-pass&new_password=new-pass");

  panel->setAuthData(std::nullopt);
  EXPECT_EQ(wait(panel->getUserInfo()).error().statusCode, 403);
}

TEST_P(PanelApiTest, TheDialectsDifferInTheirFormsAndPaths) {
  auto panel = api();
  ASSERT_TRUE(wait(panel->sendEmailVerify("a@b.c", true)));
  const Json verify = Json::parse(lastBody("/api/v1/passport/comm/sendEmailVerify")["body"].get<std::string>());
  if (GetParam() == PanelType::xboard) {
    EXPECT_EQ(verify["isForgetPassword"], 1);
  } else {
    EXPECT_EQ(verify["isForgetPassword"], true);
  }
  const auto login = wait(panel->login("user@example.com", "secret-pass"));
  panel->setAuthData(QString::fromStdString(login->authData));
  const auto redeemed = wait(panel->redeemGiftCard("GIFT"));
  ASSERT_TRUE(redeemed) << redeemed.error().message.toStdString();
  EXPECT_EQ(redeemed->json["success"], true);
  const std::string path =
      GetParam() == PanelType::xboard ? "/api/v1/user/gift-card/redeem" : "/api/v1/user/redeemgiftcard";
  const Json body = Json::parse(lastBody(path)["body"].get<std::string>());
  EXPECT_EQ(body.contains("code"), GetParam() == PanelType::xboard);
  EXPECT_EQ(body.contains("giftcard"), GetParam() == PanelType::v2board);
}

TEST_P(PanelApiTest, FailuresAreMappedAndWebPagesRefused) {
  server.control(
      {{"routes",
        {{"/broken/user/info", {{"status", 500}, {"body", "oops"}}},
         {"/page/user/info", {{"body", "<html><body>blocked</body></html>"}, {"content_type", "text/html"}}}}}});
  const auto broken = wait(api("/broken")->getUserInfo());
  EXPECT_EQ(broken.error().message, "请求失败: 500");
  EXPECT_EQ(broken.error().statusCode, 500);
  const auto page = wait(api("/page")->getUserInfo());
  ASSERT_FALSE(page);
  EXPECT_FALSE(page.error().statusCode);

  PanelApi closed(QStringLiteral("http://127.0.0.1:%1").arg(peers::freePort()), GetParam(), {}, &client);
  const auto refused = wait(closed.getUserInfo());
  EXPECT_TRUE(refused.error().message.startsWith("网络错误: ")) << refused.error().message.toStdString();
  EXPECT_FALSE(refused.error().statusCode);
  // Transport failures leave the sign-in page's configuration empty.
  EXPECT_EQ(wait(closed.getCommConfig()), GuestConfig());
}

TEST_P(PanelApiTest, ARequestThatFoundNoAnswerIsRetriedOnceThroughTheFallbackProxy) {
  if (!QFile::exists("/usr/bin/microsocks")) GTEST_SKIP() << "microsocks is not installed";
  const quint16 port = peers::freePort();
  peers::Peer socks;
  ASSERT_TRUE(socks.start("/usr/bin/microsocks", {"-i", "127.0.0.1", "-p", QString::number(port)}));
  ASSERT_TRUE(peers::waitUntil([&] { return peers::accepts(port); }));
  const QString deadRoute = QStringLiteral("socks5://127.0.0.1:%1").arg(peers::freePort());
  const QString fallback = QStringLiteral("socks5://127.0.0.1:%1").arg(port);
  auto panel = api();
  panel->setProxyUrl(deadRoute);
  EXPECT_TRUE(wait(panel->getUserInfo()).error().message.startsWith("网络错误: "));
  panel->setFallbackProxyUrl(" " + fallback + " ");
  const auto viaFallback = wait(panel->login("user@example.com", "secret-pass"));
  EXPECT_TRUE(viaFallback) << viaFallback.error().message.toStdString();
  EXPECT_EQ(panel->proxyUrl(), deadRoute);
  // An answer with an error status is never retried.
  EXPECT_EQ(wait(panel->login("user@example.com", "wrong")).error().statusCode, 500);
  // The same route as the fallback is not tried twice.
  panel->setProxyUrl(deadRoute);
  panel->setFallbackProxyUrl(deadRoute);
  EXPECT_FALSE(wait(panel->login("user@example.com", "secret-pass")));
}

INSTANTIATE_TEST_SUITE_P(Dialects, PanelApiTest, ::testing::Values(PanelType::v2board, PanelType::xboard));

TEST(PanelProxyEndpointTest, Parse) {
  const struct {
    const char* url;
    std::optional<PanelProxyEndpoint> endpoint;
  } cases[] = {
      {"127.0.0.1:1080", PanelProxyEndpoint{"127.0.0.1", 1080, std::nullopt, std::nullopt}},
      {" socks5://us%3Aer:pa:ss@10.0.0.1:7 ", PanelProxyEndpoint{"10.0.0.1", 7, "us", "er:pa:ss"}},
      {"socks5://user@[::1]:9", PanelProxyEndpoint{"::1", 9, "user", std::nullopt}},
      {"http://proxy.example", PanelProxyEndpoint{"proxy.example", 80, std::nullopt, std::nullopt}},
      {"socks5://127.0.0.1", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(PanelProxyEndpoint::parse(QString(c.url)), c.endpoint) << c.url;
  EXPECT_TRUE(PanelProxyEndpoint::isSameUrl(" SOCKS5://A:1", "socks5://a:1"));
  EXPECT_TRUE(PanelProxyEndpoint::isSameUrl(std::nullopt, " "));
  EXPECT_EQ(panelErrorCodeWithArg("panelCachedConfigStale", "7"), "panelCachedConfigStale:7");
  EXPECT_EQ(panelErrorCodeWithArg("code", "  "), "code");
  EXPECT_EQ(panelErrorCodeWithArg("code", " a b:c "), "code:a%20b%3Ac");
}

}  // namespace
}  // namespace norvane::panel
