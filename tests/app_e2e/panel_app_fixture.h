// The Norvane program against the test panel (tests/panel_e2e/panel_server.py)
// on loopback, on an X display of Xvfb with a private Secret Service: the
// configuration pointing at the panel, and a person's typing and clicks on
// the sign-in screens.
#pragma once

#include <gtest/gtest.h>

#include <QDir>
#include <QImage>

#include "app/builder/config_builder.h"
#include "app/core/core_controller.h"
#include "app/models/app_path.h"
#include "app/models/preferences.h"
#include "app/panel/app_panel_services.h"
#include "app/panel/landing_proxy_service.h"
#include "app/panel/panel_server_fixture.h"
#include "app/providers/config_notifiers.h"
#include "app/providers/selectors.h"
#include "tests/app_e2e/app_fixture.h"

namespace norvane::testing {

using panel::TestPanelServer;

class AuthE2e : public AppFixture {
 protected:
  void SetUp() override {
    if (qEnvironmentVariableIsEmpty("NORVANE_KEYRING_SESSION"))
      GTEST_SKIP() << "needs the private Secret Service session of with_keyring.sh";
    AppFixture::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(server.start()) << "the test panel did not start";
    Json config = {{"hosts", {server.url("/api/v1").toStdString()}},
                   {"panel_type", "v2board"},
                   {"logo", server.url("/logo.svg").toStdString()},
                   {"description", "Fast lanes"},
                   {"exchange", 1},
                   {"TrafficDetails", 1},
                   {"OnlineTicket", 1},
                   {"notice", 1},
                   {"Carousel",
                    {{{"Carouselimages", server.url("/logo.svg").toStdString()}},
                     {{"Carouselimages", server.url("/picture.svg").toStdString()}}}}};
    addToConfig(config);
    server.control({{"routes",
                     {{"/config.json", {{"json", config}}},
                      {"/picture.svg",
                       {{"content_type", "image/svg+xml"},
                        {"body",
                         "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"400\" height=\"300\">"
                         "<rect width=\"400\" height=\"300\" fill=\"#43A047\"/></svg>"}}},
                      {"/logo.svg",
                       {{"content_type", "image/svg+xml"},
                        {"body",
                         "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"80\" height=\"80\">"
                         "<rect width=\"80\" height=\"80\" fill=\"#E53935\"/></svg>"}}}}}});
    writeSettings([this](Config& config) { adjust(config); });
  }
  virtual void adjust(Config&) {}
  // The test's own fields of the remote configuration.
  virtual void addToConfig(Json&) {}

  // The program's start with its configuration from the test panel.
  void start(const QString& configUrl = {}) {
    const QString source = configUrl.isEmpty() ? server.url("/config.json") : configUrl;
    panel::AppPanelServices::instance(
        Preferences::instance(), [] { return QStringLiteral("Norvane-Test"); }, appCoreLink(),
        [source] {
          return std::vector<panel::ConfigSource>{{source, std::nullopt}};
        },
        subscribeKeys, fallbackSettings);
    startApp();
    window()->resize(1000, 720);
  }

  // The fallback engine's link to the program's core, as the program's own
  // services make it (this call comes first, so it makes them): the engine
  // configuration file, the core's set-up and listener, the app's set-up
  // loaded again when the fallback ends.
  static panel::FallbackCoreLink appCoreLink() {
    CoreController* core = &CoreController::instance();
    panel::FallbackCoreLink link;
    link.configFilePath = [] { return AppPath::instance().configFilePath(); };
    link.setupConfig = [core](SetupParams params) { return core->setupConfig(std::move(params)); };
    link.startListener = [core] { return core->startListener(); };
    link.stopListener = [core] { return core->stopListener(); };
    link.appSetupParams = [] {
      return ConfigBuilder(appContainer().globalState(), AppPath::instance(), {}, {},
                           AppController::landingHooks(&panel::LandingProxyService::instance()))
          .getSetupParams();
    };
    link.clearLastSetupState = [] { appContainer().globalState().lastSetupState.reset(); };
    return link;
  }

  // Types `text` into the input of the field named `field`, as a person does.
  void typeInto(const QString& field, const QString& text) {
    ASSERT_TRUE(waitForItem(field)) << field.toStdString() << " is not shown; shown: " << shownNames().toStdString();
    // The topmost page's field: a page pushed over another comes later.
    QQuickItem* box = items(field).last();
    QList<QQuickItem*> inputs;
    collect(box, QStringLiteral("authInput"), &inputs);
    ASSERT_FALSE(inputs.isEmpty());
    QTest::qWait(300);  // the page or sheet that holds it has settled
    click(inputs.first());
    ASSERT_TRUE(waitUntil([&] { return inputs.first()->hasActiveFocus(); }, 2000)) << field.toStdString();
    inputs.first()->setProperty("text", QString());
    for (const QChar c : text) QTest::keyClick(window(), c.toLatin1());
    // A password field keeps no blanks.
    const QString typed = box->property("password").toBool() ? QString(text).remove(QLatin1Char(' ')) : text;
    ASSERT_EQ(inputs.first()->property("text").toString(), typed) << field.toStdString();
  }
  void waitForLoginReady() {
    ASSERT_TRUE(waitForItem(QStringLiteral("loginPage"), 20000)) << shownNames().toStdString();
    ASSERT_TRUE(waitUntil([&] { return itemEnabled(QStringLiteral("loginButton")); }, 20000))
        << "the configuration loaded; told: " << allTold().toStdString();
  }
  // The page `name` has replaced the one below it (the cross-fade is over).
  void waitForPage(const QString& name) {
    ASSERT_TRUE(waitForItem(name)) << shownNames().toStdString();
    ASSERT_TRUE(waitUntil([&] { return items(QStringLiteral("loginPage")).isEmpty(); }, 3000));
  }
  // No notice covers the top of the window.
  void waitForNoNotice() {
    waitUntil([] { return !AppController::instance()->notices()->shown(); }, 15000);
  }
  // The first image named `name` is on screen (Image.Ready).
  bool imageShown(const QString& name) const {
    const QList<QQuickItem*> images = items(name);
    return !images.isEmpty() && images.first()->property("status").toInt() == 1;
  }
  bool itemEnabled(const QString& name) const {
    const QList<QQuickItem*> all = items(name);
    return !all.isEmpty() && all.first()->isEnabled();
  }
  bool waitTold(const QString& part, int limitMs = 10000) {
    return waitUntil([&] { return told(part); }, limitMs);
  }
  void signIn(const QString& email, const QString& password) {
    typeInto(QStringLiteral("emailField"), email);
    typeInto(QStringLiteral("passwordField"), password);
    clickNamed(QStringLiteral("loginButton"));
  }
  // The program started and signed in as the test panel's user, on the account page.
  void signInToAccount() {
    start();
    waitForLoginReady();
    signIn(QStringLiteral("user@example.com"), QStringLiteral("secret-pass"));
    ASSERT_TRUE(waitUntil([&] { return shellShown(); }, 15000)) << allTold().toStdString();
    showPage(QStringLiteral("railEntry_account"), PageLabel::account);
    waitForNoNotice();
  }
  bool shellShown() const {
    return !items(QStringLiteral("homeLoader")).isEmpty() && items(QStringLiteral("loginPage")).isEmpty();
  }
  int requestsTo(const char* path) { return static_cast<int>(server.requestsTo(path).size()); }

  TestPanelServer server;
  // The keys the program opens enciphered subscriptions with; none: the
  // build's own.
  std::optional<panel::SubscribeKeys> subscribeKeys;
  // The fallback engine's settings; none: the standard ones.
  std::optional<panel::FallbackSettings> fallbackSettings;
};

// A screen's look: colour mode, window width and language.
struct Look {
  const char* name;
  ThemeMode theme;
  int width;
  const char* locale;
};

// Light and dark, wide and narrow, in English and Korean.
inline auto panelLooks() {
  return ::testing::Values(
      Look{"light_wide_en", ThemeMode::light, 1000, "en"}, Look{"dark_wide_en", ThemeMode::dark, 1000, "en"},
      Look{"light_narrow_ko", ThemeMode::light, 420, "ko"}, Look{"dark_narrow_en", ThemeMode::dark, 420, "en"});
}
inline std::string lookName(const ::testing::TestParamInfo<Look>& info) { return info.param.name; }

// A fixture of the panel screens in one look of the test's parameter.
template <class Base>
class InLook : public Base, public ::testing::WithParamInterface<Look> {
 protected:
  void adjust(Config& config) override {
    config.themeProps.themeMode = GetParam().theme;
    config.appSetting.locale = GetParam().locale;
  }
  // Gives the window the look's width and `height`, and waits for the
  // shell's layout of that width: across the narrow width the shell swaps
  // the side rail for the bottom bar and builds its pages anew, and a sheet
  // opened from a page of the old layout is destroyed with that page.
  void resizeToLook(int height) {
    this->window()->resize(GetParam().width, height);
    const bool narrow = GetParam().width <= 600;
    ASSERT_TRUE(waitUntil(
        [&] {
          return this->items(QStringLiteral("bottomBar")).isEmpty() != narrow &&
                 this->items(QStringLiteral("sideRail")).isEmpty() == narrow;
        },
        10000))
        << this->shownNames().toStdString();
  }
  // The window as it is now, saved as `<prefix>_<what>_<look>.png` among
  // the pictures for a person to look at, once what moves has settled.
  void saveShot(const char* prefix, const char* what, int settleMs = 800) {
    QTest::qWait(settleMs);
    const QString folder = QStringLiteral(NORVANE_AUTH_SHOTS);
    QDir().mkpath(folder);
    const QImage shot = this->window()->grabWindow();
    ASSERT_FALSE(shot.isNull());
    ASSERT_TRUE(
        shot.save(folder + QStringLiteral("/%1_%2_%3.png")
                               .arg(QLatin1String(prefix), QLatin1String(what), QLatin1String(GetParam().name))));
  }
};

}  // namespace norvane::testing
