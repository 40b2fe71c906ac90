/*
 * Drives PanelApi over HTTP against a local test panel, running each parameterised test once per
 * dialect, and compares both what the client returns and what the panel received. The fixture owns
 * the panel and the shared network client; a test makes a PanelApi on them, waits for its
 * coroutines, and then reads the panel's request log. Steps inside a test depend on one another,
 * because the panel keeps state: a saved order, a reset password or a checkout changes what later
 * calls answer. Other tests script routes under their own path prefix to produce broken, slow or
 * oversized answers. The last test needs no panel and checks the proxy address parser and the
 * error code helper on their own.
 */
#include "app/panel/panel_api.h"

#include <gtest/gtest.h>

#include <QNetworkProxy>
#include <QUrlQuery>

#include "app/panel/panel_server_fixture.h"
#include "app/panel/user_notifier.h"

namespace norvane::panel {
namespace {

namespace peers = ::norvane::testing;

// gtest builds a new fixture for each test and each dialect, so orders, passwords and tickets made
// in one test do not reach another.
class PanelApiTest : public ::testing::TestWithParam<PanelType> {
 protected:
  // The server has to run before server.url() or server.control() is of use, so a failed start is
  // a fatal assertion, which keeps the test body from running. NoProxy keeps a proxy configured
  // for the machine or the application from catching requests meant for the loopback address. The
  // panel is told the same dialect as the client under test.
  void SetUp() override {
    ASSERT_TRUE(server.start()) << "the test panel did not start";
    client.setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
    dialect = GetParam() == PanelType::xboard ? "xboard" : "v2board";
    server.control({{"panel", {{"dialect", dialect}}}});
  }
  // A prefix other than the default leads to the routes a test scripts itself: "/broken" turns the
  // user info request into "/broken/user/info". The result borrows the fixture's client, so it
  // must not be kept beyond the test.
  std::unique_ptr<PanelApi> api(const QString& prefix = "/api/v1") {
    return std::make_unique<PanelApi>(
        server.url(prefix), GetParam(), [] { return QStringLiteral("Norvane-Client"); }, &client);
  }
  // Gives the whole record of the newest request to the path, with its headers, query and body,
  // despite the name. Without such a request the result is null; reading the body from it as a
  // string then throws, which gtest reports as a failure of the test.
  Json lastBody(const std::string& path) {
    const auto requests = server.requestsTo(path);
    return requests.empty() ? Json() : requests.back();
  }

  TestPanelServer server;
  // PanelApi holds a plain pointer to this client. Objects made in a test body are destroyed
  // before the fixture's members, which gives the client the longer life that PanelApi requires.
  QNetworkAccessManager client;
  std::string dialect;
};

// Follows one account from a refused sign-in to its records and back to signed out. The order
// matters: the same getSubscribe call is first refused with 403 and later succeeds once the
// authorisation value is set.
TEST_P(PanelApiTest, SignInThenTheAccountsRecords) {
  auto panel = api();
  const auto refused = wait(panel->login("user@example.com", "wrong"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "邮箱或密码错误");
  EXPECT_EQ(refused.error().statusCode, 500);

  // No authorisation value has been set yet, so the panel itself answers 403, and the status must
  // reach the caller.
  const auto unsigned_ = wait(panel->getSubscribe());
  ASSERT_FALSE(unsigned_);
  EXPECT_EQ(unsigned_.error().statusCode, 403);

  const auto login = wait(panel->login("user@example.com", "secret-pass"));
  ASSERT_TRUE(login) << login.error().message.toStdString();
  EXPECT_EQ(login->authData, "Bearer auth-token-1");
  // The sign-in goes out as JSON in both dialects. Its body is parsed before the comparison, so
  // spacing in the text does not matter.
  const Json sent = lastBody("/api/v1/passport/auth/login");
  EXPECT_EQ(sent["headers"]["user-agent"], "Norvane-Client");
  EXPECT_EQ(Json::parse(sent["body"].get<std::string>()),
            Json({{"email", "user@example.com"}, {"password", "secret-pass"}}));

  // The caller hands the value from the sign-in to the API, with its "Bearer " prefix already in
  // place; it is passed on as received.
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
  // The answer is the new order's trade number. This order has to be saved before the list is
  // fetched below, since it is one of the two orders expected there.
  EXPECT_EQ(wait(panel->saveOrder("", "month_price", 2)).value(), "T2");
  // An empty coupon code must be left out altogether, not sent as an empty member.
  EXPECT_FALSE(Json::parse(lastBody("/api/v1/user/order/save")["body"].get<std::string>()).contains("coupon_code"));
  const auto orders = wait(panel->fetchOrders());
  ASSERT_TRUE(orders);
  EXPECT_EQ(orders->size(), 2u);
  EXPECT_FALSE(wait(panel->getCommConfig()).isEmailVerify);

  // A password change goes form-encoded in both dialects.
  ASSERT_TRUE(wait(panel->changePassword("new-pass", "secret-pass")));
  const Json change = lastBody("/api/v1/user/changePassword");
  EXPECT_EQ(change["headers"]["content-type"], "application/x-www-form-urlencoded");
  // Compared as text, so the names, their order and the pairing are all fixed. The call takes the
  // new password first while the form starts with the old one; both are QStrings, so the compiler
  // would not notice a swap.
  EXPECT_EQ(change["body"], "old_password=secret-pass&new_password=new-pass");

  // Passing nullopt has to drop the stored value: the request that succeeded above is refused with
  // 403 again.
  panel->setAuthData(std::nullopt);
  EXPECT_EQ(wait(panel->getUserInfo()).error().statusCode, 403);
}

TEST_P(PanelApiTest, TheDialectsDifferInTheirFormsAndPaths) {
  auto panel = api();
  ASSERT_TRUE(wait(panel->sendEmailVerify("a@b.c", true)));
  const Json verify = Json::parse(lastBody("/api/v1/passport/comm/sendEmailVerify")["body"].get<std::string>());
  // JSON equality keeps numbers and booleans apart, so 1 does not equal true and each branch
  // really tells the two forms from one another.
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
  // The redeem request differs in both path and member name. Checking that "code" and "giftcard"
  // are each present in one dialect and absent in the other also catches a body that carries both.
  const std::string path =
      GetParam() == PanelType::xboard ? "/api/v1/user/gift-card/redeem" : "/api/v1/user/redeemgiftcard";
  const Json body = Json::parse(lastBody(path)["body"].get<std::string>());
  EXPECT_EQ(body.contains("code"), GetParam() == PanelType::xboard);
  EXPECT_EQ(body.contains("giftcard"), GetParam() == PanelType::v2board);
}

TEST_P(PanelApiTest, FailuresAreMappedAndWebPagesRefused) {
  // The route keys hold the full path including the test's own prefix. The body "oops" has no
  // "message" to offer, so the error falls back to the fixed text with the status, while the HTML
  // page is served to a request that expects JSON.
  server.control(
      {{"routes",
        {{"/broken/user/info", {{"status", 500}, {"body", "oops"}}},
         {"/page/user/info", {{"body", "<html><body>blocked</body></html>"}, {"content_type", "text/html"}}}}}});
  // The temporary PanelApi lives until the end of the full expression, and wait() has delivered
  // the result by then. Splitting this so that the task outlives its API would leave the coroutine
  // with a dangling object.
  const auto broken = wait(api("/broken")->getUserInfo());
  EXPECT_EQ(broken.error().message, "请求失败: 500");
  EXPECT_EQ(broken.error().statusCode, 500);
  const auto page = wait(api("/page")->getUserInfo());
  ASSERT_FALSE(page);
  // A status here would say that the panel answered with an error; a web page in place of the
  // panel's JSON must not look like that.
  EXPECT_FALSE(page.error().statusCode);

  // Connecting to a port with no listener fails before any HTTP exchange, hence a network message
  // and no status. The empty user agent function is part of the case: the constructor has to
  // accept it.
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
  // A started process is not yet a listening one. Without this wait the retry through the proxy
  // could be refused and the test would fail at random.
  ASSERT_TRUE(peers::waitUntil([&] { return peers::accepts(port); }));
  // No listener is started on this port, so a request routed here finds no answer, which is the
  // condition for the fallback.
  const QString deadRoute = QStringLiteral("socks5://127.0.0.1:%1").arg(peers::freePort());
  const QString fallback = QStringLiteral("socks5://127.0.0.1:%1").arg(port);
  auto panel = api();
  panel->setProxyUrl(deadRoute);
  EXPECT_TRUE(wait(panel->getUserInfo()).error().message.startsWith("网络错误: "));
  // The blanks around the address are deliberate: the setter or its user must trim them for the
  // retry to find the proxy.
  panel->setFallbackProxyUrl(" " + fallback + " ");
  const auto viaFallback = wait(panel->login("user@example.com", "secret-pass"));
  EXPECT_TRUE(viaFallback) << viaFallback.error().message.toStdString();
  // The fallback serves the single retry and does not replace the configured route, which must
  // read the same afterwards.
  EXPECT_EQ(panel->proxyUrl(), deadRoute);
  // An answer with an error status is never retried.
  EXPECT_EQ(wait(panel->login("user@example.com", "wrong")).error().statusCode, 500);
  // The same route as the fallback is not tried twice.
  panel->setProxyUrl(deadRoute);
  panel->setFallbackProxyUrl(deadRoute);
  EXPECT_FALSE(wait(panel->login("user@example.com", "secret-pass")));
}

// The body of the last request to `path`, decoded by its content type.
Json sentForm(const Json& request) {
  const std::string body = request["body"].get<std::string>();
  // Lets one expectation serve both dialects: a form body becomes an object of texts, and any
  // other body is parsed as JSON. Form values stay text, so a numeric member would compare unequal
  // to a number; the callers here compare text members only.
  if (request["headers"].value("content-type", "") != "application/x-www-form-urlencoded") return Json::parse(body);
  Json form = Json::object();
  // FullyDecoded turns %26 back into "&" and %20 into a blank. A "+" stays a plus sign, since
  // QUrlQuery does not read it as a blank.
  for (const auto& [key, value] : QUrlQuery(QString::fromStdString(body)).queryItems(QUrl::FullyDecoded)) {
    form[key.toStdString()] = value.toStdString();
  }
  return form;
}

TEST_P(PanelApiTest, RegistrationAndPasswordReset) {
  auto panel = api();
  // The arguments are e-mail, e-mail code, invitation code and password, all QStrings, so a wrong
  // order would compile. The two empty ones must not appear in the body.
  const auto registered = wait(panel->registerAccount("new@example.com", "", "", "pw-1"));
  ASSERT_TRUE(registered) << registered.error().message.toStdString();
  EXPECT_EQ(registered->authData, "Bearer auth-token-1");
  // Empty codes are left out; given ones follow the password, invitation first.
  EXPECT_EQ(Json::parse(lastBody("/api/v1/passport/auth/register")["body"].get<std::string>()),
            Json({{"email", "new@example.com"}, {"password", "pw-1"}}));
  ASSERT_TRUE(wait(panel->registerAccount("new@example.com", "123456", "INV1", "pw-2")));
  // Compared as text and not parsed, which also fixes the order of the members.
  EXPECT_EQ(lastBody("/api/v1/passport/auth/register")["body"],
            R"({"email":"new@example.com","password":"pw-2","invite_code":"INV1","email_code":"123456"})");
  const auto wrongCode = wait(panel->registerAccount("x@example.com", "000000", "", "pw"));
  EXPECT_EQ(wrongCode.error().message, "邮箱验证码有误");

  EXPECT_EQ(wait(panel->resetPassword("new@example.com", "999", "pw-3")).error().message, "邮箱验证码有误");
  ASSERT_TRUE(wait(panel->resetPassword("new@example.com", "123456", "pw-3")));
  EXPECT_EQ(lastBody("/api/v1/passport/auth/forget")["body"],
            R"({"email":"new@example.com","password":"pw-3","email_code":"123456"})");
  // Signing in with the new password shows that the reset changed the account and was not merely
  // acknowledged.
  EXPECT_TRUE(wait(panel->login("new@example.com", "pw-3")));
}

TEST_P(PanelApiTest, OrdersFromDetailToPayment) {
  auto panel = api();
  // Uses the value the test panel hands out at sign-in, which spares this test the sign-in itself.
  panel->setAuthData(QStringLiteral("Bearer auth-token-1"));
  const auto order = wait(panel->getOrderDetail("T1"));
  ASSERT_TRUE(order) << order.error().message.toStdString();
  EXPECT_EQ(order->totalAmount, 1000);
  EXPECT_EQ(lastBody("/api/v1/user/order/detail")["query"], "trade_no=T1");
  EXPECT_EQ(wait(panel->getOrderDetail("nope")).error().message, "订单不存在");

  const auto methods = wait(panel->getPaymentMethods());
  ASSERT_TRUE(methods) << methods.error().message.toStdString();
  ASSERT_EQ(methods->size(), 2u);  // the element that is no object is dropped
  EXPECT_EQ((*methods)[0].id, 1);
  EXPECT_EQ((*methods)[0].handlingFeeFixed, 100.0);
  EXPECT_EQ((*methods)[1].handlingFeePercent, 2.5);

  const auto coupon = wait(panel->verifyCoupon("SAVE10", 2));
  ASSERT_TRUE(coupon);
  EXPECT_EQ(coupon->json["value"], 10);
  EXPECT_EQ(Json::parse(lastBody("/api/v1/user/coupon/check")["body"].get<std::string>())["plan_id"], 2);
  EXPECT_EQ(wait(panel->verifyCoupon("BAD", 2)).error().message, "优惠券无效");

  // The state is read before and after the checkout: 0 here, 3 once checkoutOrder has run. Moving
  // either check across the checkout breaks it.
  EXPECT_EQ(wait(panel->checkOrderStatus("T1")).value(), 0);
  const auto checkout = wait(panel->checkoutOrder("alipay", "T1"));
  ASSERT_TRUE(checkout) << checkout.error().message.toStdString();
  // Both members must survive, because the payment flow reads "type" beside "data"; an operation
  // that unwraps "data" would lose it.
  EXPECT_EQ(checkout->json, Json({{"type", 1}, {"data", "https://pay.example/T1"}}));
  // For v2board the checkout carries an Origin header made of the base URL without its "/api/v1"
  // path; for xboard the header must be absent.
  const Json headers = lastBody("/api/v1/user/order/checkout")["headers"];
  if (GetParam() == PanelType::v2board) {
    EXPECT_EQ(headers.value("origin", ""), server.url().toStdString());
  } else {
    EXPECT_FALSE(headers.contains("origin"));
  }
  // The panel answers the state as a numeric text.
  EXPECT_EQ(wait(panel->checkOrderStatus("T1")).value(), 3);

  ASSERT_TRUE(wait(panel->cancelOrder("T1")));
  const Json cancel = lastBody("/api/v1/user/order/cancel");
  EXPECT_EQ(cancel["headers"]["content-type"],
            GetParam() == PanelType::v2board ? "application/x-www-form-urlencoded" : "application/json");
  EXPECT_EQ(sentForm(cancel), Json({{"trade_no", "T1"}}));
}

TEST_P(PanelApiTest, InvitationsWithdrawalsAndTransfers) {
  auto panel = api();
  panel->setAuthData(QStringLiteral("Bearer auth-token-1"));
  const auto config = wait(panel->getUserCommConfig());
  ASSERT_TRUE(config);
  EXPECT_EQ(config->currencySymbol, "$");
  EXPECT_EQ(config->withdrawMethods, std::vector<std::string>{"alipay"});

  ASSERT_EQ(wait(panel->fetchInviteCodes())->codes.size(), 1u);
  // The new code is checked through the list: one code before this call, two after it.
  ASSERT_TRUE(wait(panel->generateInviteCode()));
  const auto invites = wait(panel->fetchInviteCodes());
  ASSERT_EQ(invites->codes.size(), 2u);
  EXPECT_EQ(invites->totalInvites(), 3);

  // The amount is already in hundredths, so 500 stands for 5.00 units and must go out unscaled.
  ASSERT_TRUE(wait(panel->transfer(500)));
  EXPECT_EQ(Json::parse(lastBody("/api/v1/user/transfer")["body"].get<std::string>()),
            Json({{"transfer_amount", 500}}));

  // Withdrawal: the ticket path first, the invitation path only when the
  // panel has no ticket path.
  const struct {
    const char* panelPath;
    int missingStatus;
    // The number of requests expected at the invitation path after the ticket path was tried. With
    // a missing status of 405 the ticket path is refused, one request follows and the withdrawal
    // has no failure; with 403 no second request is made and 403 is the result.
    size_t invitePathRequests;
    std::optional<int> failure;
  } cases[] = {
      {"/user/ticket/withdraw", 404, 0, std::nullopt},
      {"/user/invite/withdraw", 404, 1, std::nullopt},
      {"/user/invite/withdraw", 405, 1, std::nullopt},
      {"/user/invite/withdraw", 403, 0, 403},
  };
  for (const auto& c : cases) {
    // The log is cleared for every row; otherwise the exact request counts below would include
    // those of earlier rows.
    server.control({{"clear_log", true},
                    {"panel", {{"withdraw_path", c.panelPath}, {"withdraw_missing_status", c.missingStatus}}}});
    const auto result = wait(panel->withdraw("acct@pay", "alipay"));
    EXPECT_EQ(result ? std::nullopt : result.error().statusCode, c.failure) << c.panelPath << " " << c.missingStatus;
    EXPECT_EQ(server.requestsTo("/api/v1/user/ticket/withdraw").size(), 1u);
    const auto second = server.requestsTo("/api/v1/user/invite/withdraw");
    ASSERT_EQ(second.size(), c.invitePathRequests) << c.panelPath << " " << c.missingStatus;
    for (const Json& request : second) {
      // The second attempt must repeat the first body unchanged. In rows that expect no second
      // request this loop has nothing to check.
      EXPECT_EQ(request["body"], lastBody("/api/v1/user/ticket/withdraw")["body"]);
      EXPECT_EQ(sentForm(request), Json({{"withdraw_method", "alipay"}, {"withdraw_account", "acct@pay"}}));
    }
  }
}

TEST_P(PanelApiTest, TrafficAndTickets) {
  auto panel = api();
  panel->setAuthData(QStringLiteral("Bearer auth-token-1"));
  const auto traffic = wait(panel->getTrafficLogs());
  ASSERT_TRUE(traffic) << traffic.error().message.toStdString();
  ASSERT_EQ(traffic->size(), 1u);
  EXPECT_EQ((*traffic)[0].d, 20);
  EXPECT_EQ((*traffic)[0].serverRate, 1.5);

  ASSERT_EQ(wait(panel->fetchTickets())->size(), 1u);
  // The arguments are level, message and subject, but the body starts with the subject. The "&" in
  // the subject is there to test escaping: left raw in a form, it would end the value after
  // "Subject ".
  ASSERT_TRUE(wait(panel->saveTicket(2, "my message", "Subject & more")));
  const Json saved = lastBody("/api/v1/user/ticket/save");
  if (GetParam() == PanelType::v2board) {
    EXPECT_EQ(saved["body"], "subject=Subject%20%26%20more&level=2&message=my%20message");
  } else {
    EXPECT_EQ(saved["body"], R"({"subject":"Subject & more","level":2,"message":"my message"})");
  }
  // Ticket 2 is the one saved just above. Its opening message and this reply make the two messages
  // expected below.
  ASSERT_TRUE(wait(panel->replyTicket(2, "more")));
  const auto ticket = wait(panel->getTicketDetail(2));
  ASSERT_TRUE(ticket) << ticket.error().message.toStdString();
  EXPECT_EQ(ticket->subject, "Subject & more");
  ASSERT_TRUE(ticket->message);
  EXPECT_EQ(ticket->message->size(), 2u);
  EXPECT_EQ(lastBody("/api/v1/user/ticket/fetch")["query"], "id=2");
  EXPECT_EQ(wait(panel->getTicketDetail(99)).error().message, "工单不存在");
}

// Answers that go wrong: each is refused with a message and never taken for
// the panel's word; a success status refused by the client carries no status.
TEST_P(PanelApiTest, AnswersThatGoWrongAreFailuresNotCrashes) {
  // Gives members a JSON type or text the subscription reader does not expect, such as a list for
  // "plan_id" and a word for "expired_at", to show that reading them does not crash.
  const Json everyFieldWrong = {
      {"plan_id", Json::array()}, {"token", Json::object()},    {"expired_at", "soon"}, {"u", true},
      {"d", Json::array({1})},    {"transfer_enable", "lots"},  {"email", 5},           {"subscribe_url", 7},
      {"plan", "Basic"},          {"reset_day", Json::object()}};
  // Each fault has its own prefix, so one operation, getSubscribe, meets them all. The huge body
  // is 50 MiB against a limit of 16 MiB, the slow one waits 1.5 seconds, and the teapot's
  // "message" is a number, which must lead to the fixed text and not to "42".
  server.control({{"routes",
                   {{"/page/user/getSubscribe",
                     {{"body", "<!DOCTYPE html><html><body>blocked</body></html>"}, {"content_type", "text/html"}}},
                    {"/wrong/user/getSubscribe", {{"json", {{"data", everyFieldWrong}}}}},
                    {"/notobject/user/getSubscribe", {{"json", {{"data", "yes"}}}}},
                    {"/huge/user/getSubscribe", {{"filler_bytes", 50 * 1024 * 1024}}},
                    {"/cut/user/getSubscribe",
                     {{"json", {{"data", {{"plan_id", 1}, {"subscribe_url", "http://x/s"}}}}}, {"cut", true}}},
                    {"/slow/user/getSubscribe", {{"json", {{"data", {{"plan_id", 1}}}}}, {"delay", 1.5}}},
                    {"/teapot/user/getSubscribe", {{"status", 418}, {"json", {{"message", 42}}}}}}}});
  const QString closed = QStringLiteral("http://127.0.0.1:%1").arg(peers::freePort());
  // The session takes a failure without a status for a lost network (and
  // restores the offline session): an answer too large is the panel's
  // fault, while a body cut off short is a failed transfer whose bytes,
  // the token among them, appear nowhere.
  const struct {
    QString base;
    const char* messageStart;  // the failure's message begins so; empty: any message
    std::optional<int> status;
    bool lostNetwork;
  } cases[] = {
      {server.url("/page"), "", std::nullopt, false},
      {server.url("/notobject"), "获取订阅信息失败", std::nullopt, false},
      {server.url("/huge"), "The panel's answer is larger than 16 MiB", 200, false},
      {server.url("/cut"), "网络错误: ", std::nullopt, true},
      {server.url("/slow"), "请求超时，请检查网络连接", std::nullopt, true},
      {server.url("/teapot"), "请求失败: 418", 418, false},
      {closed, "网络错误: ", std::nullopt, true},
  };
  for (const auto& c : cases) {
    PanelApi panel(c.base, GetParam(), {}, &client);
    // 700 ms is shorter than the slow route's 1.5 seconds, so that row times out quickly. The
    // default limit is 15 seconds, which is why the same route succeeds at the end of this test.
    panel.setLimits({std::chrono::milliseconds(700), std::chrono::milliseconds(700)});
    const auto result = wait(panel.getSubscribe());
    ASSERT_FALSE(result) << c.base.toStdString();
    EXPECT_TRUE(result.error().message.startsWith(QString::fromUtf8(c.messageStart)))
        << c.base.toStdString() << ": " << result.error().message.toStdString();
    EXPECT_FALSE(result.error().message.isEmpty());
    // The cut body contains this address, so finding it in the message would mean that received
    // bytes leak into error texts.
    EXPECT_FALSE(result.error().message.contains(QStringLiteral("http://x/s"))) << result.error().message.toStdString();
    EXPECT_EQ(result.error().statusCode, c.status) << c.base.toStdString();
    // A missing status alone does not decide this: the web page and the answer that is no object
    // carry none either, yet must not count as a lost network.
    EXPECT_EQ(UserNotifier::isNetworkUnavailableError(result.error()), c.lostNetwork) << c.base.toStdString();
  }
  // Every member of the wrong type: the reader's own refusal, no crash.
  const auto wrong = wait(api("/wrong")->getSubscribe());
  // Both outcomes are accepted, a tolerant reading or a refusal. A refusal must carry no status,
  // because it comes from the client's reader and not from the panel.
  if (!wrong) {
    EXPECT_FALSE(wrong.error().statusCode);
  }
  // The slow panel within the limit is simply slow.
  EXPECT_TRUE(wait(api("/slow")->getSubscribe()));
}

// Every TEST_P above runs twice, with index 0 for v2board and 1 for xboard in the test names.
INSTANTIATE_TEST_SUITE_P(Dialects, PanelApiTest, ::testing::Values(PanelType::v2board, PanelType::xboard));

TEST(PanelProxyEndpointTest, Parse) {
  // An address without a scheme is accepted, and an http one without a port gets 80, while a
  // socks5 one without a port is refused. In the second row the user part decodes to "us:er:pa:ss"
  // and splits at the first colon, giving user "us" and password "er:pa:ss". The brackets of an
  // IPv6 host are removed.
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
  // Addresses compare without regard to case or outer blanks, and a missing address equals a blank
  // one.
  EXPECT_TRUE(PanelProxyEndpoint::isSameUrl(" SOCKS5://A:1", "socks5://a:1"));
  EXPECT_TRUE(PanelProxyEndpoint::isSameUrl(std::nullopt, " "));
  // The argument is trimmed and percent-encoded before it is joined with a colon, so " a b:c "
  // becomes "a%20b%3Ac" and the separator stays unambiguous. A blank argument adds no colon at
  // all.
  EXPECT_EQ(panelErrorCodeWithArg("panelCachedConfigStale", "7"), "panelCachedConfigStale:7");
  EXPECT_EQ(panelErrorCodeWithArg("code", "  "), "code");
  EXPECT_EQ(panelErrorCodeWithArg("code", " a b:c "), "code:a%20b%3Ac");
}

}  // namespace
}  // namespace norvane::panel
