// The user's panel session through the app library (libApp) as the program
// builds it: the app controller over the real NorvaneCore, the panel's
// services over the test panel (panel_server.py) on loopback. Sign in,
// the managed profile created in the profiles store from the account's
// subscription, plans and orders, the subscription kept in step, bad panel
// answers that change nothing, sign-out that keeps the user's own profiles.
#include <gtest/gtest.h>

#include <QFile>
#include <QNetworkProxy>
#include <QTimer>

#include "app/controller/controller_fixture.h"
#include "app/l10n/app_localizations.h"
#include "app/operations/profile_operations.h"
#include "app/panel/panel_server_fixture.h"
#include "app/panel/user_notifier.h"

namespace norvane {
namespace {

using namespace std::chrono_literals;
using panel::ConfigNotifier;
using panel::PanelServices;
using panel::RouteServices;
using panel::TestPanelServer;
using panel::UserNotifier;

// Every line the process writes through Qt's message handler.
QStringList& printedLines() {
  static QStringList lines;
  return lines;
}
QtMessageHandler previousHandler = nullptr;
void keepLine(QtMsgType type, const QMessageLogContext& context, const QString& line) {
  printedLines() << line;
  if (previousHandler) previousHandler(type, context, line);
}

QByteArray readAll(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

class PanelSessionE2eTest : public ControllerTest, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    // The version the update check compares with, before the app's request
    // layer is first made.
    QCoreApplication::setApplicationVersion(QStringLiteral("1.0.0"));
    ControllerTest::SetUp();
    if (IsSkipped()) return;
    printedLines().clear();
    previousHandler = qInstallMessageHandler(keepLine);
    if (!QFile::exists(QStringLiteral(NORVANE_CORE_BIN))) GTEST_SKIP() << "NorvaneCore is not built";
    ASSERT_TRUE(server.start()) << "the test panel did not start";
    dialect = GetParam();
    server.control({{"panel", {{"dialect", dialect}}}});
    publish();
    services = std::make_unique<RouteServices>(server);
    auto panel = std::make_shared<PanelServices>();
    panel->config = &services->notifier();
    panel->storage = &services->storage;
    panel->fallback = &services->fallback;
    panel->client = &services->client;
    panel->userAgent = [] { return QStringLiteral("Norvane-Client"); };
    panel->resetOnlineSupport = [this]() -> QCoro::Task<> {
      ++supportResets;
      co_return;
    };
    QDir().mkpath(paths_->profilesPath());
    CoreLinkOptions o = options();
    o.corePath = QStringLiteral(NORVANE_CORE_BIN);
    o.answerWait = 15s;
    ControllerTimings timings;
    timings.debounce = 50ms;
    ControllerTest::make(
        std::move(o),
        [this, panel](ControllerEnv& env) {
          env.panel = panel;
          env.openUrl = [this](const QUrl& url) {
            opened << url.toString();
            return true;
          };
        },
        timings);
    session = controller_->panelSession();
    ASSERT_NE(session, nullptr);
    session->setApiLimits({2s, 2s});
  }

  void publish() {
    server.control(
        {{"routes",
          {{"/config.json",
            {{"json",
              {{"hosts", {server.url("/api/v1").toStdString()}}, {"panel_type", dialect}, {"exchange", 1}}}}}}}});
  }

  // A profile of the user's own, with its file.
  void addOwnProfile(const std::string& id, const std::string& url) {
    Profile profile;
    profile.id = id;
    profile.label = id;
    profile.url = url;
    std::vector<Profile> profiles = container_.read(profilesProvider());
    profiles.push_back(profile);
    container_.set(profilesProvider(), profiles);
    QFile file(paths_->getProfilePath(QString::fromStdString(id)));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("dns:\n  enable: true\n  nameserver: [127.0.0.1]\nproxies: []\nrules:\n  - MATCH,DIRECT\n");
  }
  std::vector<std::string> profileIds() {
    std::vector<std::string> ids;
    for (const Profile& profile : container_.read(profilesProvider())) ids.push_back(profile.id);
    return ids;
  }
  std::optional<Profile> profileWithUrlContaining(const QString& part) {
    for (const Profile& profile : container_.read(profilesProvider())) {
      if (QString::fromStdString(profile.url).contains(part)) return profile;
    }
    return std::nullopt;
  }
  void TearDown() override {
    qInstallMessageHandler(previousHandler);
    // The managed profile's apply runs detached from the controller: it ends
    // before the controller goes, or it would resume into it.
    if (controller_) spinUntil([] { return false; }, 700);
    ControllerTest::TearDown();
  }
  // Lines of the app's log and of the process's output that hold `text`.
  QStringList linesWith(const QString& text) {
    QStringList found = printedLines().filter(text);
    for (const Log& log : logs_) {
      if (QString::fromStdString(log.payload).contains(text)) found << QString::fromStdString(log.payload);
    }
    return found;
  }
  std::optional<QString> secret(const char* key) {
    const auto value = QCoro::waitFor(services->secrets.read(QString::fromLatin1(key)));
    return value ? *value : std::nullopt;
  }
  size_t subscriptionDownloads() { return server.requestsTo("/api/v1/client/subscribe").size(); }
  // Starts the controller, signs in, and answers the managed profile the
  // sign-in added (none when any step failed).
  std::optional<Profile> signInToTheManagedProfile() {
    await(controller_->initAsync());
    await(services->notifier().loadConfig(false, 1));
    if (!await(session->login("user@example.com", "secret-pass", true, false))) return std::nullopt;
    return profileWithUrlContaining(QStringLiteral("flag=harlix"));
  }

  TestPanelServer server;
  std::string dialect;
  std::unique_ptr<RouteServices> services;
  UserNotifier* session = nullptr;
  int supportResets = 0;
  QStringList opened;  // addresses handed to the browser
};

TEST_P(PanelSessionE2eTest, SignInManagedProfilePlansOrdersRefreshAndSignOut) {
  // The user's own profiles: a file and a subscription elsewhere.
  addOwnProfile("mine", "");
  addOwnProfile("own-sub", server.url("/own/profile.yaml").toStdString());
  container_.set(currentProfileIdProvider(), std::optional<std::string>("mine"));
  // Two older profiles of this panel's subscription, neither current.
  addOwnProfile("old-1", server.url("/api/v1/client/subscribe?token=old-1").toStdString());
  addOwnProfile("old-2", server.url("/api/v1/client/subscribe?token=old-2").toStdString());
  await(controller_->initAsync());
  await(services->notifier().loadConfig(false, 1));
  ASSERT_EQ(services->notifier().state().activeApiUrl, server.url("/api/v1"));

  // A wrong password: not signed in, the panel's words shown.
  EXPECT_FALSE(await(session->login("user@example.com", "wrong", true, false)));
  EXPECT_EQ(session->state().error, "邮箱或密码错误");
  EXPECT_FALSE(session->state().isLoggedIn);

  ASSERT_TRUE(await(session->login("user@example.com", "secret-pass", true, false)))
      << session->state().error.value_or("").toStdString();
  const panel::UserState& state = session->state();
  EXPECT_TRUE(state.isLoggedIn);
  EXPECT_FALSE(state.isLoading);
  EXPECT_EQ(state.authData, "Bearer auth-token-1");
  ASSERT_TRUE(state.subscribe);
  EXPECT_EQ(state.subscribe->planId, 1);
  EXPECT_FALSE(state.isExpired());
  EXPECT_FALSE(state.subscribeUpdateError) << state.subscribeUpdateError->toStdString();
  // The credentials are in the secret store, never in the preference file.
  EXPECT_EQ(secret("v2board_auth_data"), "Bearer auth-token-1");
  EXPECT_EQ(secret("v2board_token"), "sub-token-1");
  EXPECT_FALSE(secret("v2board_password"));  // not remembered
  ASSERT_TRUE(services->preferences.flush());
  EXPECT_FALSE(readAll(services->dir.filePath("shared_preferences.json")).contains("auth-token-1"));

  // The managed profile: added from the link with this client's flag,
  // downloaded through the app's profile store, current and bound.
  const auto managed = profileWithUrlContaining(QStringLiteral("token=sub-token-1"));
  ASSERT_TRUE(managed) << "profiles: " << ::testing::PrintToString(profileIds());
  EXPECT_TRUE(QString::fromStdString(managed->url).contains(QStringLiteral("flag=harlix")));
  EXPECT_TRUE(readAll(paths_->getProfilePath(QString::fromStdString(managed->id))).contains("node-a"));
  ASSERT_TRUE(managed->subscriptionInfo);
  EXPECT_EQ(managed->subscriptionInfo->total, 107374182400);
  EXPECT_EQ(container_.read(currentProfileIdProvider()), managed->id);
  EXPECT_EQ(services->storage.getBoundProfileId(), QString::fromStdString(managed->id));
  const auto downloads = server.requestsTo("/api/v1/client/subscribe");
  ASSERT_FALSE(downloads.empty());
  EXPECT_TRUE(QString::fromStdString(downloads.back()["query"]).contains(QStringLiteral("flag=harlix")));
  // Creating runs no clean-up: the older panel profiles are still there.
  EXPECT_EQ(profileIds().size(), 5u);

  // The account, plans and orders through the session's client.
  const auto ready = await(session->getReadyApi());
  ASSERT_TRUE(ready && ready->api);
  const auto info = await(ready->api->getUserInfo());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->json.value("email", ""), "user@example.com");
  const auto plans = await(ready->api->fetchPlans());
  ASSERT_TRUE(plans);
  EXPECT_EQ(plans->size(), 2u);
  const auto trade = await(ready->api->saveOrder("", "month_price", 1));
  ASSERT_TRUE(trade);
  ASSERT_TRUE(await(ready->api->checkoutOrder("alipay", *trade)));
  EXPECT_EQ(await(ready->api->checkOrderStatus(*trade)).value(), 3);
  const auto orders = await(ready->api->fetchOrders());
  ASSERT_TRUE(orders);
  EXPECT_EQ(orders->back().tradeNo, trade->toStdString());

  // The panel hands out a new link: the same profile follows it and is
  // downloaded again; the older panel profiles go as stale.
  server.control({{"panel", {{"token", "sub-token-2"}}}});
  const size_t before = subscriptionDownloads();
  await(session->refreshSubscribe());
  EXPECT_FALSE(session->state().error) << session->state().error->toStdString();
  const auto followed = profileWithUrlContaining(QStringLiteral("token=sub-token-2"));
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->id, managed->id);
  EXPECT_GT(subscriptionDownloads(), before);
  EXPECT_EQ(profileIds(), (std::vector<std::string>{"mine", "own-sub", managed->id}));

  // Sign-out: the run stops, the managed profile goes, the user's own stay.
  await(session->logout());
  EXPECT_FALSE(session->state().isLoggedIn);
  EXPECT_FALSE(session->state().authData);
  EXPECT_EQ(profileIds(), (std::vector<std::string>{"mine", "own-sub"}));
  EXPECT_TRUE(QFile::exists(paths_->getProfilePath(QStringLiteral("mine"))));
  EXPECT_FALSE(secret("v2board_auth_data"));
  EXPECT_FALSE(services->storage.getBoundProfileId());
  EXPECT_EQ(services->storage.getSavedEmail(), "user@example.com");
  EXPECT_EQ(supportResets, 1);
  EXPECT_FALSE(container_.read(runTimeProvider()));
  // Addresses with the account's tokens and the authorisation value never
  // reached a log line, though the subscription was downloaded several times.
  for (const char* secretText : {"sub-token-1", "sub-token-2", "auth-token-1"}) {
    EXPECT_EQ(linesWith(QString::fromLatin1(secretText)), QStringList()) << secretText;
  }
  EXPECT_FALSE(printedLines().filter(QStringLiteral("/client/subscribe")).isEmpty());
}

// Bad answers of the panel to the subscription: never a crash, and the
// managed profile, its file, the user's profiles and the credentials stay.
TEST_P(PanelSessionE2eTest, BadPanelAnswersLoseNothing) {
  addOwnProfile("mine", "");
  container_.set(currentProfileIdProvider(), std::optional<std::string>("mine"));
  await(controller_->initAsync());
  await(services->notifier().loadConfig(false, 1));
  ASSERT_TRUE(await(session->login("user@example.com", "secret-pass", true, true)));
  const auto managed = profileWithUrlContaining(QStringLiteral("flag=harlix"));
  ASSERT_TRUE(managed);
  const QString file = paths_->getProfilePath(QString::fromStdString(managed->id));
  const QByteArray content = readAll(file);
  const std::vector<std::string> ids = profileIds();

  const Json wrongTypes = {{"plan_id", Json::array()},
                           {"token", Json::object()},
                           {"expired_at", "soon"},
                           {"u", true},
                           {"transfer_enable", "lots"},
                           {"subscribe_url", 7},
                           {"plan", 3},
                           {"reset_day", Json::object()},
                           {"email", Json::array()}};
  const std::string path = "/api/v1/user/getSubscribe";
  const struct {
    const char* what;
    Json route;
  } cases[] = {
      {"a web page", {{"body", "<html><body>maintenance</body></html>"}, {"content_type", "text/html"}}},
      {"every field of the wrong type", {{"json", {{"data", wrongTypes}}}}},
      {"data of the wrong kind", {{"json", {{"data", "yes"}}}}},
      {"a body cut off half-way",
       {{"json", {{"data", {{"plan_id", 1}, {"subscribe_url", "http://x/s"}}}}}, {"cut", true}}},
      {"a 50 MB body", {{"filler_bytes", 50 * 1024 * 1024}}},
  };
  for (const auto& c : cases) {
    server.control({{"routes", {{path, c.route}}}});
    await(session->refreshSubscribe(false));
    EXPECT_TRUE(session->state().isLoggedIn) << c.what;
    // Told, or (a failure to reach the panel at all) working offline on the
    // cached subscription.
    EXPECT_TRUE(session->state().error || services->notifier().state().offlineMode) << c.what;
    EXPECT_EQ(profileIds(), ids) << c.what;
    EXPECT_EQ(readAll(file), content) << c.what;
    EXPECT_EQ(secret("v2board_auth_data"), "Bearer auth-token-1") << c.what;
    EXPECT_EQ(session->state().subscribe->planId, 1) << c.what;
  }
  // The panel answers again: the session goes on from where it was.
  server.control({{"drop_routes", {path}}});
  if (services->notifier().state().offlineMode) await(services->notifier().loadConfig(false, 1));
  await(session->refreshSubscribe(false));
  EXPECT_FALSE(session->state().error) << session->state().error->toStdString();
  EXPECT_EQ(profileIds(), ids);
}

// A password change: a panel that keeps sessions keeps the user signed in;
// one that ends them signs the session out, keeps the binding and the
// profiles, and says why.
// A password change ends the session as a sign-out does, whether or not
// the panel would still take the old authorisation, and forgets the
// remembered password, which is the old one: the next sign-in is made with
// the new password and finds the account again.
TEST_P(PanelSessionE2eTest, PasswordChangeSignsOutAndForgetsTheOldPassword) {
  addOwnProfile("mine", "");
  await(controller_->initAsync());
  await(services->notifier().loadConfig(false, 1));
  ASSERT_TRUE(await(session->login("user@example.com", "secret-pass", true, true)));
  ASSERT_EQ(await(services->storage.getSavedPassword()).value(), "secret-pass");

  EXPECT_FALSE(await(session->changePassword("new-pass", "not-the-old-one")).value());
  EXPECT_EQ(session->state().error, "旧密码有误");
  EXPECT_TRUE(session->state().isLoggedIn);
  EXPECT_EQ(await(services->storage.getSavedPassword()).value(), "secret-pass");

  EXPECT_TRUE(await(session->changePassword("new-pass", "secret-pass")).value());
  EXPECT_FALSE(session->state().isLoggedIn);
  EXPECT_EQ(session->state().error, "panelPasswordChangedSignInAgain");
  EXPECT_FALSE(secret("v2board_auth_data"));
  EXPECT_FALSE(await(services->storage.getSavedPassword()).value());
  EXPECT_EQ(services->storage.getSavedEmail(), "user@example.com");
  EXPECT_TRUE(services->storage.getRememberPassword());
  EXPECT_EQ(profileIds(), (std::vector<std::string>{"mine"}));

  EXPECT_FALSE(await(session->login("user@example.com", "secret-pass", true, false)));
  ASSERT_TRUE(await(session->login("user@example.com", "new-pass", true, false)));
  EXPECT_TRUE(profileWithUrlContaining(QStringLiteral("token=sub-token-1")));
}

// The controller's bulk update passes over other panel subscriptions while
// an account is bound, and deleting the bound profile forgets the binding.
TEST_P(PanelSessionE2eTest, BulkUpdatesFollowTheBinding) {
  const auto managed = signInToTheManagedProfile();
  ASSERT_TRUE(managed);
  const std::string profile =
      "dns:\n  enable: true\n  nameserver: [127.0.0.1]\nproxies: []\nrules:\n  - MATCH,DIRECT\n";
  server.control({{"routes",
                   {{"/own/profile.yaml", {{"body", profile}, {"content_type", "text/yaml"}}},
                    {"/elsewhere/subscribe", {{"body", profile}, {"content_type", "text/yaml"}}}}}});
  addOwnProfile("own-sub", server.url("/own/profile.yaml").toStdString());
  addOwnProfile("other-panel", server.url("/elsewhere/subscribe?token=x").toStdString());
  server.control({{"clear_log", true}});
  const auto updated = await(controller_->profileOperations().updateProfiles());
  EXPECT_TRUE(updated) << updated.error().describe().toStdString();
  EXPECT_EQ(server.requestsTo("/own/profile.yaml").size(), 1u);
  EXPECT_EQ(server.requestsTo("/api/v1/client/subscribe").size(), 1u);
  EXPECT_TRUE(server.requestsTo("/elsewhere/subscribe").empty());

  controller_->profileOperations().deleteProfile(managed->id);
  EXPECT_FALSE(services->storage.getBoundProfileId());
  EXPECT_TRUE(services->storage.getBoundSubscribeUrl());
}

// A refresh of the account's subscription that downloads slowly: a node
// picked on the managed profile meanwhile stays once the new file is in.
TEST_P(PanelSessionE2eTest, ANodePickedWhileTheManagedProfileDownloadsStays) {
  const auto managed = signInToTheManagedProfile();
  ASSERT_TRUE(managed);
  ASSERT_EQ(container_.read(currentProfileIdProvider()), managed->id);
  const std::string profile =
      "dns:\n  enable: true\n  nameserver: [127.0.0.1]\nproxies: []\nproxy-groups:\n"
      "  - {name: Proxy, type: select, proxies: [DIRECT, REJECT]}\nrules:\n  - MATCH,Proxy\n";
  server.control(
      {{"routes", {{"/api/v1/client/subscribe", {{"body", profile}, {"content_type", "text/yaml"}, {"delay", 1.0}}}}}});
  const auto stored = [&] { return getProfile(container_.read(profilesProvider()), managed->id); };

  auto refreshing = session->refreshSubscribe();
  ASSERT_TRUE(spinUntil([&] { return stored() && stored()->isUpdating; }, 5000));
  controller_->updateCurrentSelectedMap(QStringLiteral("Proxy"), QStringLiteral("REJECT"));
  await(std::move(refreshing));

  ASSERT_TRUE(stored());
  EXPECT_FALSE(stored()->isUpdating);
  EXPECT_EQ(stored()->selectedMap, (std::map<std::string, std::string>{{"Proxy", "REJECT"}}));
  EXPECT_EQ(readAll(paths_->getProfilePath(QString::fromStdString(managed->id))), QByteArray::fromStdString(profile));
  EXPECT_FALSE(session->state().subscribeUpdateError);
}

INSTANTIATE_TEST_SUITE_P(Dialects, PanelSessionE2eTest, ::testing::Values("v2board", "xboard"));

// The update check with its address from the remote configuration; the
// update dialogs are answered as the user would.
class UpdateCheckE2eTest : public PanelSessionE2eTest {
 protected:
  struct Prompt {
    QString tagName;
    bool isAutoCheck = false;
    bool forced = false;
    bool downloadAvailable = false;
  };
  // Answers each update dialog with the next of `answers` (none:
  // dismissed), recording it.
  void answerWith(std::vector<std::optional<bool>> answers) {
    answers_ = std::move(answers);
    if (connected_) return;
    connected_ = true;
    QObject::connect(controller_.get(), &AppController::updateDialogRequested, controller_.get(),
                     [this](int id, const QString& tagName, const QString&, bool isAutoCheck, bool forced,
                            bool available, const QString&, const QString&) {
                       prompts.push_back({tagName, isAutoCheck, forced, available});
                       std::optional<bool> answer;
                       if (!answers_.empty()) {
                         answer = answers_.front();
                         answers_.erase(answers_.begin());
                       }
                       QVariant result;
                       if (answer) result = *answer;
                       QTimer::singleShot(0, controller_.get(),
                                          [this, id, result] { controller_->answerMessage(id, result); });
                     });
  }
  void serveUpdate(const Json& description) {
    server.control({{"routes", {{"/update.json", {{"json", description}}}}}});
  }
  size_t updateRequests() { return server.requestsTo("/update.json").size(); }
  bool autoCheck() { return container_.read(appSettingProvider()).autoCheckUpdate; }
  void setAutoCheck(bool on) {
    AppSettingProps setting = container_.read(appSettingProvider());
    setting.autoCheckUpdate = on;
    container_.set(appSettingProvider(), setting);
  }

  std::vector<Prompt> prompts;

 private:
  std::vector<std::optional<bool>> answers_;
  bool connected_ = false;
};

TEST_P(UpdateCheckE2eTest, TheAddressComesFromTheRemoteConfigurationAndThePromptIsThrottled) {
  serveUpdate({{"version", "99.0.0"}, {"body", "notes"}, {"download_url", "https://example.test/dl"}});
  // No configuration: no address, no request.
  await(controller_->autoCheckUpdateAsync());
  EXPECT_EQ(updateRequests(), 0u);

  server.control({{"routes",
                   {{"/config.json",
                     {{"json",
                       {{"hosts", {server.url("/api/v1").toStdString()}},
                        {"UpdateUrl", server.url("/update.json").toStdString()}}}}}}}});
  await(services->notifier().loadConfig(false, 1));
  answerWith({std::nullopt});  // "no longer remind"
  await(controller_->autoCheckUpdateAsync());
  ASSERT_TRUE(spinUntil([&] { return !autoCheck(); }));
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(prompts[0].tagName, "v99.0.0");
  EXPECT_TRUE(prompts[0].isAutoCheck);
  EXPECT_FALSE(prompts[0].forced);
  // Turned off: no request at all.
  await(controller_->autoCheckUpdateAsync());
  EXPECT_EQ(updateRequests(), 1u);

  // On again, the same update within 24 hours is found but not prompted.
  setAutoCheck(true);
  await(controller_->autoCheckUpdateAsync());
  spinUntil([] { return false; }, 200);
  EXPECT_EQ(updateRequests(), 2u);
  EXPECT_EQ(prompts.size(), 1u);

  // A mandatory update is prompted anyway; the download opens the browser
  // and the dialog comes back until it is dismissed.
  serveUpdate({{"version", "99.0.1"}, {"download_url", " https://example.test/dl "}, {"force_update", "1"}});
  answerWith({true, std::nullopt});
  await(controller_->autoCheckUpdateAsync());
  ASSERT_TRUE(spinUntil([&] { return prompts.size() == 3u; }));
  EXPECT_TRUE(prompts[1].forced);
  EXPECT_EQ(opened, QStringList{"https://example.test/dl"});

  // An address that is no web address: not usable, so not mandatory.
  setAutoCheck(true);
  container_.globalState().lastUpdatePromptAt.reset();
  serveUpdate({{"version", "99.0.2"}, {"download_url", "ftp://example.test/dl"}, {"force_update", 1}});
  answerWith({std::nullopt});
  await(controller_->autoCheckUpdateAsync());
  ASSERT_TRUE(spinUntil([&] { return prompts.size() == 4u; }));
  EXPECT_FALSE(prompts[3].forced);
  EXPECT_FALSE(prompts[3].downloadAvailable);
}

TEST_P(UpdateCheckE2eTest, TheUsersOwnCheck) {
  // Closing the user's own check's dialog leaves the automatic check on.
  answerWith({std::nullopt});
  Json update = {{"tag_name", "v2.0.0"},
                 {"version", "2.0.0"},
                 {"body", ""},
                 {"download_url", "https://example.test/dl"},
                 {"force_update", 0}};
  await(controller_->checkUpdateResultHandle(update, true));
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_FALSE(prompts[0].isAutoCheck);
  EXPECT_TRUE(autoCheck());
  // Nothing newer: the latest-version message.
  await(controller_->checkUpdateResultHandle(std::nullopt, true));
  ASSERT_TRUE(spinUntil([&] { return !messages_.isEmpty(); }));
  EXPECT_EQ(messages_.last(), AppLocalizations::current()->checkUpdateError());
  // An unusable address is never opened.
  EXPECT_FALSE(await(controller_->openUpdateDownloadUrl("file:///etc/passwd")));
  EXPECT_TRUE(opened.isEmpty());
}

INSTANTIATE_TEST_SUITE_P(OneDialect, UpdateCheckE2eTest, ::testing::Values("v2board"));

}  // namespace
}  // namespace norvane
