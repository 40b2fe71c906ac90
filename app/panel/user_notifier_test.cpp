/*
 * Checks the panel session against a local test server: first the pure rules for routes, error
 * classes and expiry, then whole sessions that sign in, refresh, go offline and sign out. The
 * fixture publishes a configuration whose host is that server. The session has no API client until
 * load() has read it, so signIn() loads first. Between steps server.control() changes how the
 * panel behaves, and the session's state, the storage, the fake profile host and the server's
 * request log show the effect. A second UserNotifier over the same storage and host plays the
 * restarted app.
 */
#include "app/panel/user_notifier.h"

#include <gtest/gtest.h>

#include "app/panel/panel_server_fixture.h"

namespace norvane::panel {
namespace {

using namespace std::chrono_literals;

// The fallback engine's endpoint goes into each call, so an active proxy equal to it means that
// the configuration chose the engine's port. With that port active and the API in need of a proxy,
// the running engine decides the order: stopped gives the app's proxy first and the port second,
// running gives the reverse. Without the need for a proxy the route stays direct, even when the
// app's proxy runs.
TEST(UserNotifierRulesTest, TheApiRoute) {
  const QString fallback = QStringLiteral("socks5://127.0.0.1:17890");
  const QString runtime = QStringLiteral("socks5://127.0.0.1:7990");
  const struct {
    const char* what;
    std::optional<QString> active;
    bool needsProxy;
    // None stands for an app proxy that is not running.
    std::optional<QString> runtime;
    bool fallbackActive;
    ApiProxyRoute route;
  } cases[] = {
      {"direct", std::nullopt, false, runtime, false, {}},
      {"the app's proxy", std::nullopt, true, runtime, false, {runtime, std::nullopt}},
      {"fallback port, engine stopped", fallback, true, runtime, false, {runtime, fallback}},
      {"fallback port, engine stopped, no need", fallback, false, runtime, false, {}},
      {"fallback engine running", fallback, true, runtime, true, {fallback, runtime}},
      {"a proxied host",
       QStringLiteral(" socks5://127.0.0.1:1080 "),
       true,
       std::nullopt,
       false,
       {QStringLiteral("socks5://127.0.0.1:1080"), std::nullopt}},
      {"the same proxy twice",
       runtime,
       true,
       QStringLiteral("SOCKS5://127.0.0.1:7990"),
       false,
       {runtime, std::nullopt}},
  };
  for (const auto& c : cases) {
    ConfigState state;
    state.activeProxyUrl = c.active;
    state.apiNeedsProxy = c.needsProxy;
    // The comparison covers both members of the route, so an unused second proxy has to be none,
    // not an empty string. In the last row the two URLs differ only in the case of the scheme and
    // must count as one proxy, or a failed call would be tried again over the same route.
    EXPECT_EQ(UserNotifier::resolveApiProxyRoute(state, c.runtime, c.fallbackActive, fallback), c.route) << c.what;
  }
}

TEST(UserNotifierRulesTest, OnlyTheExactWordSelectsTheXboardDialect) {
  EXPECT_EQ(panelTypeFromText(QStringLiteral("xboard")), PanelType::xboard);
  EXPECT_EQ(panelTypeFromText(QStringLiteral("XBOARD")), PanelType::v2board);
  EXPECT_EQ(panelTypeFromText(std::nullopt), PanelType::v2board);
}

// A status of 401 or 403 ends the session whatever the message says, and known wording does so
// with another status or none. Connection wording counts as unreachable only without a status:
// "connection closed" with 502 came with an HTTP answer, so it must not send the session offline.
TEST(UserNotifierRulesTest, ExpiredSessionsAndUnreachablePanels) {
  const struct {
    ApiError error;
    bool expired;
    bool unreachable;
  } cases[] = {
      {{"whatever", 401}, true, false},
      {{"whatever", 403}, true, false},
      {{"未登录或登陆已过期", 500}, true, false},
      {{"Session Expired", std::nullopt}, true, false},
      {{"网络错误: Connection refused", std::nullopt}, false, true},
      {{"CONNECTION reset by peer", std::nullopt}, false, true},
      {{"请求超时，请检查网络连接", std::nullopt}, false, true},
      {{"connection closed", 502}, false, false},
      {{"请求失败: 500", 500}, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UserNotifier::isSessionExpiredError(c.error), c.expired) << c.error.message.toStdString();
    EXPECT_EQ(UserNotifier::isNetworkUnavailableError(c.error), c.unreachable) << c.error.message.toStdString();
  }
  UserState state;
  EXPECT_TRUE(state.isExpired());
  UserSubscribe noPlan;
  // Expiry times are in seconds. This one lies an hour ahead, so the missing plan alone makes the
  // subscription expired.
  noPlan.expiredAt = QDateTime::currentSecsSinceEpoch() + 3600;
  state.subscribe = std::make_shared<const UserSubscribe>(noPlan);
  EXPECT_TRUE(state.isExpired());
  UserSubscribe noExpiry;
  noExpiry.planId = 1;
  state.subscribe = std::make_shared<const UserSubscribe>(noExpiry);
  EXPECT_FALSE(state.isExpired());
  // Copied from the record with a plan, so only the time, a minute ago, can make it expired.
  UserSubscribe past = noExpiry;
  past.expiredAt = QDateTime::currentSecsSinceEpoch() - 60;
  state.subscribe = std::make_shared<const UserSubscribe>(past);
  EXPECT_TRUE(state.isExpired());
}

class UserNotifierTest : public ::testing::Test {
 protected:
  // The server has to run before its URL can go into the published configuration. Nothing is
  // loaded here, which lets a test look at the session before it has a client.
  void SetUp() override {
    ASSERT_TRUE(server.start());
    publish({{"hosts", {server.url("/api/v1").toStdString()}}, {"exchange", 1}});
    services = std::make_unique<RouteServices>(server);
    session = std::make_unique<UserNotifier>(UserNotifier::Services{services->notifier(),
                                                                    services->storage,
                                                                    services->fallback,
                                                                    host,
                                                                    &services->client,
                                                                    [] { return QStringLiteral("Norvane-Client"); },
                                                                    {}});
    // These limits sit between the two delays the tests use: an answer held back for 0.3 s still
    // arrives, one held back for 2.5 s runs into the timeout.
    session->setApiLimits({1500ms, 1500ms});
  }
  // Changes only what the server hands out; the session sees the new configuration after the next
  // load().
  void publish(const Json& config) { server.control({{"routes", {{"/config.json", {{"json", config}}}}}}); }
  void load() { wait(services->notifier().loadConfig(false, 1)); }
  // Signs in with auto-login and the remembered password both on, which the restart and sign-out
  // tests depend on. A failed ASSERT_TRUE leaves only this helper, and the calling test goes on.
  void signIn() {
    load();
    ASSERT_TRUE(wait(session->login("user@example.com", "secret-pass", true, true)))
        << session->state().error.value_or("").toStdString();
  }

  // Members are destroyed in reverse order, so the session goes first, while the services, the
  // profile host and the server it works with still exist.
  TestPanelServer server;
  std::unique_ptr<RouteServices> services;
  FakeProfileHost host;
  std::unique_ptr<UserNotifier> session;
};

TEST_F(UserNotifierTest, WithoutAClientSignInSaysTheConfigurationIsNotReady) {
  EXPECT_FALSE(wait(session->login("user@example.com", "secret-pass", true, false)));
  EXPECT_EQ(session->state().error, "panelConfigNotReady");
  EXPECT_EQ(wait(session->getReadyApi()).error().message, "panelApiUnavailable");
  EXPECT_EQ(wait(session->changePassword("a", "b")).error().message, "panelApiUnavailable");
  // The sign-in page's configuration falls back to the default, not stored.
  EXPECT_EQ(wait(session->getGuestConfig()).value(), GuestConfig());
  EXPECT_FALSE(session->state().guestConfig);
  // The same session object picks up its client once the configuration is there; it need not be
  // built again.
  load();
  EXPECT_TRUE(wait(session->getGuestConfig()));
  EXPECT_TRUE(session->state().guestConfig);
}

TEST_F(UserNotifierTest, SignInStoresTheSessionAndInitRestoresIt) {
  signIn();
  EXPECT_EQ(host.adds, 1);
  EXPECT_EQ(host.current, "added-1");
  EXPECT_GE(host.applies, 1);
  EXPECT_EQ(services->storage.getSavedEmail(), "user@example.com");
  EXPECT_EQ(wait(services->storage.getSavedPassword()).value(), "secret-pass");
  // The cached subscription is the one fetched, every member kept: what an
  // offline start restores equals what the panel said.
  const auto cached =
      services->storage.getCachedUserSubscribe("Bearer auth-token-1", session->subscribeCacheScopeKey());
  ASSERT_TRUE(cached);
  ASSERT_TRUE(session->state().subscribe);
  // Both sides are dereferenced to compare the records by value; the shared pointers themselves
  // would compare by identity and differ.
  EXPECT_EQ(*cached, *session->state().subscribe);
  EXPECT_EQ(cached->token, "sub-token-1");

  // A new start: auto-login signs in with the stored value, profile found.
  UserNotifier restarted(UserNotifier::Services{
      services->notifier(), services->storage, services->fallback, host, &services->client, {}, {}});
  EXPECT_TRUE(wait(restarted.init()));
  EXPECT_TRUE(restarted.state().isLoggedIn);
  EXPECT_EQ(restarted.state().authData, "Bearer auth-token-1");
  // Still one: the restarted session found the profile that the first sign-in added and did not
  // create a second.
  EXPECT_EQ(host.adds, 1);
}

TEST_F(UserNotifierTest, InitWithoutAutoLoginChangesNothing) {
  signIn();
  ASSERT_TRUE(wait(services->storage.saveEmailPassword(false, "user@example.com", std::nullopt, false)));
  UserNotifier restarted(UserNotifier::Services{
      services->notifier(), services->storage, services->fallback, host, &services->client, {}, {}});
  EXPECT_FALSE(wait(restarted.init()));
  // Comparing with a fresh state also rules out a leftover error or busy flag.
  EXPECT_EQ(restarted.state(), UserState());
}

TEST_F(UserNotifierTest, TwoRefreshesAtOnceAskThePanelOnce) {
  signIn();
  // Clearing the log drops the request made by the sign-in itself. The delay keeps the first
  // request unanswered while the second refresh starts; without it the two might run one after the
  // other.
  server.control({{"clear_log", true}, {"panel", {{"delay", 0.3}}}});
  // A QCoro task runs at once up to its first suspension, so both refreshes are under way before
  // either is waited for.
  auto first = session->refreshSubscribe(false, false);
  auto second = session->refreshSubscribe(false, false);
  wait(std::move(first));
  wait(std::move(second));
  EXPECT_EQ(server.requestsTo("/api/v1/user/getSubscribe").size(), 1u);
  EXPECT_TRUE(session->state().subscribe);
}

TEST_F(UserNotifierTest, APanelThatEndedTheSessionSignsItOutKeepingTheBinding) {
  signIn();
  wait(session->getGuestConfig());
  const auto guest = session->state().guestConfig;
  const auto bound = services->storage.getBoundProfileId();
  ASSERT_TRUE(bound);
  // The panel now expects another authorisation value, so the one the session holds is refused at
  // the next request.
  server.control({{"panel", {{"auth_data", "Bearer another"}}}});
  wait(session->refreshSubscribe(false));
  EXPECT_FALSE(session->state().isLoggedIn);
  EXPECT_EQ(session->state().error, "未登录或登陆已过期");
  // The guest configuration is a shared pointer, so this holds only if the very same object
  // survived the end of the session.
  EXPECT_EQ(session->state().guestConfig, guest);
  EXPECT_EQ(services->storage.getBoundProfileId(), bound);
  // Reading the storage succeeds and yields none: the stored authorisation value is gone, while
  // the binding and the profile stay, unlike after logout().
  EXPECT_FALSE(wait(services->storage.getAuthData()).value());
  EXPECT_EQ(host.ids(), std::vector<std::string>{"added-1"});
}

TEST_F(UserNotifierTest, AnUnreachablePanelRestoresTheSessionOfflineFromTheCache) {
  signIn();
  // A precondition: the sign-in has left the app configuration in the cache as well as the
  // subscription.
  ASSERT_TRUE(services->storage.getCachedAppConfigEntry());
  // The panel stops answering in time.
  server.control({{"panel", {{"delay", 2.5}}}});
  wait(session->refreshSubscribe(false));
  EXPECT_TRUE(services->notifier().state().offlineMode);
  EXPECT_TRUE(session->state().isLoggedIn);
  EXPECT_FALSE(session->state().error);
  EXPECT_EQ(session->state().subscribe->planId, 1);
  // Offline there is no client even though the session counts as signed in, and getReadyApi()
  // names offline mode as the reason instead of "panelApiUnavailable".
  EXPECT_FALSE(session->api());
  EXPECT_EQ(wait(session->getReadyApi()).error().message, "panelOfflineMode");
}

TEST_F(UserNotifierTest, AnUnreachablePanelWithAnExpiredCacheOnlySaysSo) {
  // 1000 seconds after the epoch is in 1970. Set before the sign-in, so that the subscription it
  // caches is already expired.
  server.control({{"panel", {{"expired_at", 1000}}}});
  signIn();
  server.control({{"panel", {{"delay", 2.5}}}});
  wait(session->refreshSubscribe(false));
  // An expired cache does not start offline mode; the timeout's own message reaches the user
  // instead.
  EXPECT_FALSE(services->notifier().state().offlineMode);
  EXPECT_EQ(session->state().error, "请求超时，请检查网络连接");
}

TEST_F(UserNotifierTest, GiftCardsNeedTheExchangeSwitch) {
  // Published before signIn(), whose load() then reads the switch as off.
  publish({{"hosts", {server.url("/api/v1").toStdString()}}, {"exchange", 0}});
  signIn();
  // The refusal is a result holding false, not an error result; the reason stands in the state.
  EXPECT_FALSE(wait(session->redeemGiftCard("GIFT")).value());
  EXPECT_EQ(session->state().error, "giftCardExchangeDisabled");
  EXPECT_FALSE(session->state().isLoading);
  // The switch is checked before anything is sent, so the panel sees no request.
  EXPECT_TRUE(server.requestsTo("/api/v1/user/redeemgiftcard").empty());

  publish({{"hosts", {server.url("/api/v1").toStdString()}}, {"exchange", 1}});
  load();
  // Without this the subscription request of the sign-in would be counted below too.
  server.control({{"clear_log", true}});
  EXPECT_TRUE(wait(session->redeemGiftCard("GIFT")).value());
  EXPECT_FALSE(session->state().isLoading);
  EXPECT_EQ(server.requestsTo("/api/v1/user/redeemgiftcard").size(), 1u);
  EXPECT_EQ(server.requestsTo("/api/v1/user/getSubscribe").size(), 1u);  // refreshed after
}

TEST_F(UserNotifierTest, SignOutDeletesOnlyTheManagedProfile) {
  // Two profiles of the user's own, one without a URL and one with a subscription URL from
  // elsewhere. The sign-in adds the managed one, which makes three.
  host.add("mine", "");
  host.add("own-sub", "https://mine.example/subscribe?token=mine");
  host.current = "mine";
  signIn();
  ASSERT_EQ(host.ids().size(), 3u);
  wait(session->logout());
  EXPECT_EQ(host.stops, 1);
  EXPECT_EQ(host.ids(), (std::vector<std::string>{"mine", "own-sub"}));
  EXPECT_EQ(session->state(), UserState());
  // Passes with no client as well as with a client that has no proxy set; what must not remain is
  // the old route.
  EXPECT_FALSE(session->api() && session->api()->proxyUrl());
  EXPECT_FALSE(services->storage.getBoundSubscribeUrl());
  EXPECT_TRUE(wait(services->storage.getSavedPassword()).value());  // the remembered form stays
}

TEST_F(UserNotifierTest, RegistrationPasswordResetAndEmailCodes) {
  EXPECT_FALSE(wait(session->registerAccount("new@example.com", "pw", std::nullopt, std::nullopt)));
  EXPECT_FALSE(session->state().error);  // no client: false, nothing said
  load();
  EXPECT_TRUE(wait(session->sendEmailVerify("new@example.com", false)));
  // The test panel accepts 123456 as the code. A refused one shows the panel's own words and must
  // also clear the loading flag.
  EXPECT_FALSE(wait(session->registerAccount("new@example.com", "pw", QStringLiteral("000"), std::nullopt)));
  EXPECT_EQ(session->state().error, "邮箱验证码有误");
  EXPECT_FALSE(session->state().isLoading);
  ASSERT_TRUE(wait(session->registerAccount("new@example.com", "pw", QStringLiteral("123456"), std::nullopt)));
  EXPECT_TRUE(session->state().isLoggedIn);
  EXPECT_TRUE(session->state().subscribe);
  EXPECT_EQ(host.adds, 0);  // registration imports nothing
  // The registration's e-mail and password are not remembered.
  EXPECT_FALSE(services->storage.getSavedEmail());

  EXPECT_FALSE(wait(session->resetPassword("new@example.com", "pw2", "bad")));
  EXPECT_EQ(session->state().error, "邮箱验证码有误");
  // The success also removes the error that the refused attempt left in the state.
  EXPECT_TRUE(wait(session->resetPassword("new@example.com", "pw2", "123456")));
  EXPECT_FALSE(session->state().error);
  EXPECT_FALSE(session->state().isLoading);

  // The nodes-update button: refresh, then the import creates the profile.
  const auto profile = wait(session->refreshAndImportSubscribe(false));
  ASSERT_TRUE(profile);
  EXPECT_EQ(host.current, profile->id);
  EXPECT_FALSE(session->state().isImportingSubscribe);
}

// A panel only the fallback engine reaches: the session's client takes the
// route the configuration found and signs in through the engine.
TEST_F(UserNotifierTest, TheClientTakesTheRouteThroughTheFallbackEngine) {
  // The test needs a real proxy program, so a machine without it skips the test instead of
  // failing.
  if (!QFile::exists("/usr/bin/microsocks")) GTEST_SKIP() << "microsocks is not installed";
  server.control({{"restricted", {{"/hidden", "127.0.0.2"}}}});
  publish({{"hosts", {server.url("/hidden").toStdString()}},
           {"fallback_proxies", {"trojan://secret@127.0.0.1:9#fallback"}}});
  wait(services->notifier().loadConfig(true, 1));
  const ConfigState& config = services->notifier().state();
  // This and the next check make sure that the route really leads through the engine; otherwise
  // the sign-in below would prove nothing about it.
  ASSERT_TRUE(config.apiNeedsProxy) << config.error.value_or("").toStdString();
  ASSERT_TRUE(services->fallback.active());
  ASSERT_TRUE(wait(session->login("user@example.com", "secret-pass", true, false)))
      << session->state().error.value_or("").toStdString();
  EXPECT_EQ(session->api()->proxyUrl(), services->notifier().fallbackProxyUrl());
  EXPECT_EQ(session->state().subscribe->planId, 1);
  EXPECT_EQ(host.adds, 1);
  // Directly, the panel refuses.
  PanelApi direct(server.url("/hidden"), PanelType::v2board, {}, &services->client);
  // The same URL and credentials without a route give 403, so the sign-in above can only have
  // worked through the engine.
  EXPECT_EQ(wait(direct.login("user@example.com", "secret-pass")).error().statusCode, 403);
}

TEST_F(UserNotifierTest, PassThroughOperationsReachThePanel) {
  signIn();
  EXPECT_EQ(wait(session->getUserCommConfig())->currencySymbol, "$");
  // This call returns a plain bool. Those returning ApiResult<bool> are opened with value(),
  // because a result is already true when it holds no error, even if the answer in it is false.
  EXPECT_TRUE(wait(session->generateInviteCode()));
  EXPECT_EQ(wait(session->fetchInviteCodes())->codes.size(), 2u);
  EXPECT_TRUE(wait(session->withdraw("acct", "alipay")).value());
  EXPECT_TRUE(wait(session->transfer(100)).value());
  EXPECT_EQ(wait(session->fetchTrafficLogs())->size(), 1u);
  EXPECT_TRUE(wait(session->saveTicket(1, "m", "s")).value());
  EXPECT_TRUE(wait(session->replyTicket(2, "again")).value());
  EXPECT_EQ(wait(session->fetchTickets())->size(), 2u);
  EXPECT_EQ(wait(session->getTicketDetail(2))->message->size(), 2u);
  // The panel's message for an unknown ticket arrives unchanged.
  EXPECT_EQ(wait(session->getTicketDetail(9)).error().message, "工单不存在");
}

}  // namespace
}  // namespace norvane::panel
