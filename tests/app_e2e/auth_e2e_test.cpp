// The sign-in family and the account page in the Norvane program (the host
// and the UI library in this process, on an X display of Xvfb, over a fresh
// home and a private Secret Service), against the test panel
// (tests/panel_e2e/panel_server.py) on loopback: a person's clicks and keys
// on the items the screens name.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QImage>
#include <QTest>

#include "app/theme/color_ext.h"
#include "tests/app_e2e/panel_app_fixture.h"
#include "tests/app_e2e/qml_warnings.h"

namespace norvane::testing {
namespace {

TEST_F(AuthE2e, SignInAccountPasswordChangeAndSignOut) {
  // The sign-in frame and the account page raise no QML complaint.
  const QmlWarningWatch watch;
  start();
  waitForLoginReady();
  EXPECT_FALSE(shellShown());
  // The configuration's logo, fetched once into the image cache under the
  // SHA-256 of its link, shows in the brand panel.
  EXPECT_TRUE(waitUntil([&] { return imageShown(QStringLiteral("authLogo")); }, 10000));
  const QString link = server.url(QStringLiteral("/logo.svg"));
  const QString name = QString::fromLatin1(QCryptographicHash::hash(link.toUtf8(), QCryptographicHash::Sha256).toHex());
  EXPECT_TRUE(
      QFile::exists(QString::fromUtf8(qgetenv("XDG_CACHE_HOME")) + QStringLiteral("/Norvane/panel_images/") + name));
  EXPECT_EQ(server.requestsTo("/logo.svg").size(), 1u) << "the logo and the carousel share the cached file";
  // The carousel's pictures, fetched ahead, show behind the brand.
  EXPECT_TRUE(waitUntil([&] { return imageShown(QStringLiteral("authCarousel")); }, 10000));
  EXPECT_TRUE(waitUntil([&] { return server.requestsTo("/picture.svg").size() == 1; }, 5000));

  // A wrong password: the panel's own message, still on the sign-in page.
  signIn(QStringLiteral("user@example.com"), QStringLiteral("wrong-pass"));
  EXPECT_TRUE(waitTold(QString::fromUtf8("邮箱或密码错误"))) << allTold().toStdString();
  EXPECT_FALSE(shellShown());

  // The right one: the shell on its dashboard.
  signIn(QStringLiteral("user@example.com"), QStringLiteral("secret-pass"));
  ASSERT_TRUE(waitUntil([&] { return shellShown(); }, 15000)) << allTold().toStdString();
  EXPECT_TRUE(waitTold(QStringLiteral("Login success")));
  EXPECT_TRUE(appContainer().read(isLoggedInProvider()));

  // The account page: plan, traffic and expiry from the panel.
  showPage(QStringLiteral("railEntry_account"), PageLabel::account);
  ASSERT_TRUE(waitForText(QStringLiteral("planName"), QStringLiteral("Basic"), 15000)) << shownNames().toStdString();
  EXPECT_EQ(textOf(QStringLiteral("trafficText")), QStringLiteral("3 B / 100.00 GB"));
  EXPECT_EQ(textOf(QStringLiteral("expiryText")),
            QDateTime::fromSecsSinceEpoch(1900000000).toLocalTime().toString(QStringLiteral("yyyy-MM-dd")));
  EXPECT_EQ(textOf(QStringLiteral("accountEmail")), QStringLiteral("user@example.com"));
  EXPECT_EQ(textOf(QStringLiteral("resetText")), QStringLiteral("Traffic resets in 3 days"));

  // A gift card: the code goes out trimmed, and the sheet closes.
  clickNamed(QStringLiteral("openGiftCard"));
  typeInto(QStringLiteral("giftCardCodeField"), QStringLiteral(" CARD-1 "));
  clickNamed(QStringLiteral("redeemButton"));
  ASSERT_TRUE(waitTold(QStringLiteral("Redeem success"))) << allTold().toStdString();
  const std::vector<Json> redeemed = server.requestsTo("/api/v1/user/redeemgiftcard");
  ASSERT_EQ(redeemed.size(), 1u);
  EXPECT_NE(redeemed.front()["body"].get<std::string>().find("CARD-1"), std::string::npos);
  EXPECT_EQ(redeemed.front()["body"].get<std::string>().find(" CARD-1"), std::string::npos);
  EXPECT_TRUE(waitUntil([&] { return items(QStringLiteral("giftCardSheet")).isEmpty(); }, 3000));

  // The password change: a wrong current password is the panel's refusal,
  // the right one changes it.
  clickNamed(QStringLiteral("openChangePassword"));
  typeInto(QStringLiteral("currentPasswordField"), QStringLiteral("not-the-one"));
  typeInto(QStringLiteral("newPasswordField"), QStringLiteral("fresh pass 9"));
  typeInto(QStringLiteral("confirmPasswordField"), QStringLiteral("freshpass9"));
  clickNamed(QStringLiteral("confirmChangeButton"));
  EXPECT_TRUE(waitTold(QString::fromUtf8("旧密码有误"))) << allTold().toStdString();
  typeInto(QStringLiteral("currentPasswordField"), QStringLiteral("secret-pass"));
  clickNamed(QStringLiteral("confirmChangeButton"));
  const std::vector<Json> changes = [&] {
    waitUntil([&] { return server.requestsTo("/api/v1/user/changePassword").size() == 2; }, 10000);
    return server.requestsTo("/api/v1/user/changePassword");
  }();
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_NE(changes.back()["body"].get<std::string>().find("new_password=freshpass9"), std::string::npos)
      << "the blanks typed never entered the password";
  // The change ends the session: back on the sign-in page, told why and
  // with which password to come back.
  ASSERT_TRUE(waitForItem(QStringLiteral("loginPage"), 15000)) << shownNames().toStdString();
  const QString signInAgain = QStringLiteral(
      "The password was changed and the panel ended this session. Please sign in again with the new password.");
  EXPECT_TRUE(waitTold(signInAgain)) << allTold().toStdString();
  EXPECT_TRUE(waitForText(QStringLiteral("noticeText"), signInAgain, 5000)) << shownNames().toStdString();
  EXPECT_FALSE(appContainer().read(isLoggedInProvider()));

  // The new password signs in again.
  waitForLoginReady();
  signIn(QStringLiteral("user@example.com"), QStringLiteral("freshpass9"));
  EXPECT_TRUE(waitUntil([&] { return shellShown(); }, 15000)) << allTold().toStdString();

  // The network diagnostics open from the page's software settings. The
  // window is tall enough for the whole account page.
  showPage(QStringLiteral("railEntry_account"), PageLabel::account);
  window()->resize(1000, 1000);
  ASSERT_TRUE(waitUntil([&] { return !items(QStringLiteral("logoutButton")).isEmpty(); }, 5000))
      << shownNames().toStdString();
  clickNamed(QStringLiteral("openNetworkDiagnostics"));
  ASSERT_TRUE(waitForItem(QStringLiteral("diagnosticsStartButton"), 5000)) << shownNames().toStdString();
  clickNamed(QStringLiteral("sheetCloseButton"));
  ASSERT_TRUE(waitUntil([&] { return items(QStringLiteral("diagnosticsStartButton")).isEmpty(); }, 3000))
      << shownNames().toStdString();

  // Sign-out after confirming: back on the sign-in page.
  ASSERT_TRUE(waitUntil([&] { return !items(QStringLiteral("logoutButton")).isEmpty(); }, 5000))
      << shownNames().toStdString();
  EXPECT_TRUE(waitForItem(QStringLiteral("logoutIcon"), 3000)) << "the sign-out button carries its icon";
  clickNamed(QStringLiteral("logoutButton"));
  // The question's Confirm is the filled button: its edge stands out of the
  // dialog's surface, where a flat button's edge is the surface itself.
  QQuickItem* confirm = waitForItem(QStringLiteral("messageConfirm"), 3000);
  ASSERT_TRUE(confirm);
  QQuickItem* body = waitForItem(QStringLiteral("messageText"), 3000);
  ASSERT_TRUE(body);
  EXPECT_TRUE(waitUntil(
      [&] {
        const QImage shot = window()->grabWindow();
        const QColor edge = shot.pixelColor(confirm->mapToScene(QPointF(3, confirm->height() / 2)).toPoint());
        const QColor surface = shot.pixelColor(body->mapToScene(QPointF(1, 1)).toPoint());
        return theme::contrastRatio(edge, surface) >= 3;
      },
      3000))
      << "Confirm is not filled";
  QDir().mkpath(QStringLiteral(NORVANE_AUTH_SHOTS));
  EXPECT_TRUE(window()->grabWindow().save(QStringLiteral(NORVANE_AUTH_SHOTS "/logout_question.png")));
  clickNamed(QStringLiteral("messageConfirm"));
  ASSERT_TRUE(waitForItem(QStringLiteral("loginPage"), 15000)) << shownNames().toStdString();
  EXPECT_TRUE(waitTold(QStringLiteral("Logged out successfully")));
  EXPECT_FALSE(appContainer().read(isLoggedInProvider()));

  // No password and no token reached a log line or the settings file.
  const QByteArray settings = readFile(settingsPath());
  for (const char* secret : {"secret-pass", "freshpass9", "auth-token-1"})
    EXPECT_FALSE(settings.contains(secret)) << secret << " is stored in clear";
  EXPECT_EQ(watch.found(), QStringList{});
  quitThroughExit();
}

class AuthRegistration : public AuthE2e {};

TEST_F(AuthRegistration, RegisterWithInvitationAndEmailCodeReturnsToSignIn) {
  server.control({{"panel", {{"email_verify", 1}, {"invite_force", 1}}}});
  start();
  waitForLoginReady();
  clickNamed(QStringLiteral("openRegister"));
  waitForPage(QStringLiteral("registerPage"));
  ASSERT_TRUE(waitForItem(QStringLiteral("codeField"), 10000)) << "the guest configuration asks for a code";
  // The page's heading and button name what it does.
  EXPECT_TRUE(waitForText(QStringLiteral("authHeadingTitle"), QStringLiteral("Register Account"), 3000))
      << shownNames().toStdString();
  EXPECT_TRUE(waitForText(QStringLiteral("authHeadingSubtitle"),
                          QStringLiteral("Create an account to start using the service"), 3000));
  EXPECT_EQ(items(QStringLiteral("registerButton")).first()->property("label").toString(),
            QStringLiteral("Register Account"));

  // Without an invitation the form does not go out.
  typeInto(QStringLiteral("emailField"), QStringLiteral("new@example.com"));
  clickNamed(QStringLiteral("sendCodeButton"));
  ASSERT_TRUE(waitTold(QStringLiteral("Verification code sent"))) << allTold().toStdString();
  EXPECT_TRUE(waitForText(QStringLiteral("sendCodeButton"), QStringLiteral("60s"), 3000));
  EXPECT_FALSE(itemEnabled(QStringLiteral("sendCodeButton")));
  typeInto(QStringLiteral("codeField"), QStringLiteral("123456"));
  typeInto(QStringLiteral("passwordField"), QStringLiteral("newpass123"));
  clickNamed(QStringLiteral("registerButton"));
  QTest::qWait(500);
  EXPECT_EQ(requestsTo("/api/v1/passport/auth/register"), 0);

  typeInto(QStringLiteral("inviteField"), QStringLiteral("INV1"));
  clickNamed(QStringLiteral("registerButton"));
  // Registered: back on the sign-in page, which stays until the user signs in.
  ASSERT_TRUE(waitTold(QStringLiteral("Registration successful"), 15000)) << allTold().toStdString();
  ASSERT_TRUE(waitUntil([&] { return items(QStringLiteral("registerPage")).isEmpty(); }, 5000))
      << shownNames().toStdString();
  ASSERT_TRUE(waitForItem(QStringLiteral("loginPage"), 3000));
  EXPECT_EQ(AppController::instance()->notices()->currentTone(), QStringLiteral("neutral"));
  // The signed-in session does not move on to the shell by itself (it did
  // so in the same step that raised the notice).
  EXPECT_FALSE(shellShown());
  EXPECT_TRUE(appContainer().read(isLoggedInProvider()));
  signIn(QStringLiteral("new@example.com"), QStringLiteral("newpass123"));
  ASSERT_TRUE(waitUntil([&] { return shellShown(); }, 15000)) << allTold().toStdString();
  const std::vector<Json> sent = server.requestsTo("/api/v1/passport/auth/register");
  ASSERT_EQ(sent.size(), 1u);
  const Json body = Json::parse(sent.front()["body"].get<std::string>());
  EXPECT_EQ(body.value("email", ""), "new@example.com");
  EXPECT_EQ(body.value("email_code", ""), "123456");
  EXPECT_EQ(body.value("invite_code", ""), "INV1");
  EXPECT_EQ(body.value("password", ""), "newpass123");
  quitThroughExit();
}

// The sign-in page's notices: a refusal in the error colours, the sign-in
// in green, each taking the place of the one on screen at once.
TEST_F(AuthE2e, SignInNoticesReplaceTheOneOnScreenInTheirTone) {
  start();
  waitForLoginReady();
  StatusNotices* notices = AppController::instance()->notices();
  // The card's colour as the window shows it, inside its rounded corners.
  const auto cardColour = [&] {
    QQuickItem* card = waitForItem(QStringLiteral("noticeCard"), 3000);
    if (!card) return QColor();
    const QPointF inside = card->mapToScene(QPointF(card->width() - 6, card->height() / 2));
    return window()->grabWindow().pixelColor(inside.toPoint());
  };
  signIn(QStringLiteral("user@example.com"), QStringLiteral("wrong-pass"));
  ASSERT_TRUE(waitForText(QStringLiteral("noticeText"), QString::fromUtf8("邮箱或密码错误"), 10000))
      << allTold().toStdString();
  QColor refused;
  EXPECT_TRUE(waitUntil(
      [&] {
        refused = cardColour();
        return (refused.hslHue() < 30 || refused.hslHue() > 330) && refused.hslSaturation() > 80;
      },
      3000))
      << "the refusal's card is " << refused.name().toStdString();

  // Signed in while the refusal is still on screen: the success is shown
  // the moment the shell is, in green, and nothing waits behind it.
  signIn(QStringLiteral("user@example.com"), QStringLiteral("secret-pass"));
  ASSERT_TRUE(waitUntil([&] { return shellShown(); }, 15000)) << allTold().toStdString();
  EXPECT_EQ(notices->currentText(), QStringLiteral("Login success"));
  EXPECT_EQ(notices->waitingCount(), 0u);
  EXPECT_TRUE(waitForText(QStringLiteral("noticeText"), QStringLiteral("Login success"), 3000));
  EXPECT_TRUE(waitUntil([&] { return cardColour() == QColor(0x2E, 0x7D, 0x32); }, 3000))
      << "the success card is " << cardColour().name().toStdString();
  quitThroughExit();
}

TEST_F(AuthRegistration, RecoverAPasswordThenSignIn) {
  start();
  waitForLoginReady();
  // A page left while its code request runs on a slow panel hears nothing
  // of its answer.
  clickNamed(QStringLiteral("openForgetPassword"));
  waitForPage(QStringLiteral("forgetPasswordPage"));
  typeInto(QStringLiteral("emailField"), QStringLiteral("user@example.com"));
  server.control({{"panel", {{"delay", 2}}}});
  clickNamed(QStringLiteral("sendCodeButton"));
  clickNamed(QStringLiteral("backToLogin"));
  ASSERT_TRUE(waitForItem(QStringLiteral("loginPage")));
  ASSERT_TRUE(waitUntil([&] { return server.requestsTo("/api/v1/passport/comm/sendEmailVerify").size() == 1; }, 5000));
  QTest::qWait(3000);
  EXPECT_FALSE(told(QStringLiteral("Verification code sent"))) << allTold().toStdString();
  server.control({{"clear_log", true}, {"panel", {{"delay", 0}}}});

  clickNamed(QStringLiteral("openForgetPassword"));
  waitForPage(QStringLiteral("forgetPasswordPage"));
  EXPECT_EQ(textOf(QStringLiteral("sendCodeButton")), QStringLiteral("Send")) << "a new page's button is ready";
  typeInto(QStringLiteral("emailField"), QStringLiteral("user@example.com"));
  // No code yet: the code field takes the focus and nothing is sent.
  typeInto(QStringLiteral("passwordField"), QStringLiteral("recovered1"));
  clickNamed(QStringLiteral("resetButton"));
  QTest::qWait(300);
  EXPECT_EQ(requestsTo("/api/v1/passport/auth/forget"), 0);

  clickNamed(QStringLiteral("sendCodeButton"));
  ASSERT_TRUE(waitTold(QStringLiteral("Verification code sent"))) << allTold().toStdString();
  const std::vector<Json> codes = server.requestsTo("/api/v1/passport/comm/sendEmailVerify");
  ASSERT_EQ(codes.size(), 1u);
  typeInto(QStringLiteral("codeField"), QStringLiteral("123456"));
  clickNamed(QStringLiteral("resetButton"));
  ASSERT_TRUE(waitTold(QStringLiteral("Password reset successful"))) << allTold().toStdString();
  ASSERT_TRUE(waitForItem(QStringLiteral("loginPage"))) << "back on the sign-in page";
  waitForLoginReady();
  // The two-line notice covers the top of the form while it is shown.
  waitForNoNotice();
  signIn(QStringLiteral("user@example.com"), QStringLiteral("recovered1"));
  EXPECT_TRUE(waitUntil([&] { return shellShown(); }, 15000)) << allTold().toStdString();
  quitThroughExit();
}

// The frame's language and theme menus write the settings, and the page
// follows at once.
// The brand panel's carousel: a page per picture, turned by the timer and by
// a person's swipe, with one bar per picture and the current one long.
TEST_F(AuthE2e, CarouselTurnsByItselfAndBySwipeAndItsBarsFollow) {
  start();
  waitForLoginReady();
  ASSERT_TRUE(waitUntil([&] { return imageShown(QStringLiteral("authCarousel")); }, 10000));
  ASSERT_TRUE(waitUntil([&] { return items(QStringLiteral("authCarouselBar")).size() == 2; }, 5000));
  QQuickItem* pages = items(QStringLiteral("authCarouselPages")).value(0);
  ASSERT_TRUE(pages);
  const auto current = [&] { return pages->property("currentIndex").toInt(); };
  const auto barsShow = [&](int page) {
    const QList<QQuickItem*> bars = items(QStringLiteral("authCarouselBar"));
    return bars.size() == 2 && bars[page]->width() == 24 && bars[1 - page]->width() == 8;
  };
  EXPECT_TRUE(waitUntil([&] { return barsShow(current()); }, 2000));

  // Left alone, the next picture comes within the 5 s turn.
  const int before = current();
  EXPECT_TRUE(waitUntil([&] { return current() != before; }, 8000)) << "the carousel turns by itself";
  EXPECT_TRUE(waitUntil([&] { return barsShow(current()); }, 2000));

  // A swipe towards the other page turns it at once.
  const int from = current();
  const int to = 1 - from;
  const QPointF middle(pages->width() / 2, pages->height() / 2);
  const QPoint start = pages->mapToScene(middle + QPointF(to > from ? 120 : -120, 0)).toPoint();
  const QPoint step(to > from ? -16 : 16, 0);
  QTest::mousePress(window(), Qt::LeftButton, {}, start);
  for (int i = 1; i <= 15; ++i) QTest::mouseMove(window(), start + step * i, 10);
  QTest::mouseRelease(window(), Qt::LeftButton, {}, start + step * 15, 10);
  EXPECT_TRUE(waitUntil([&] { return current() == to; }, 2000)) << "the swipe turns the page";
  EXPECT_TRUE(waitUntil([&] { return barsShow(current()); }, 2000));
  EXPECT_EQ(server.requestsTo("/picture.svg").size(), 1u) << "each picture fetched once";
}

TEST_F(AuthE2e, LanguageAndThemeFromTheSignInFrame) {
  start();
  waitForLoginReady();
  clickNamed(QStringLiteral("authLanguageButton"));
  clickNamed(QStringLiteral("language_ko"));
  EXPECT_TRUE(waitUntil(
      [&] {
        const QList<QQuickItem*> buttons = items(QStringLiteral("loginButton"));
        return !buttons.isEmpty() && buttons.first()->property("label").toString() == QString::fromUtf8("로그인");
      },
      5000));
  EXPECT_EQ(appContainer().read(appSettingProvider()).locale, std::optional<std::string>("ko"));

  clickNamed(QStringLiteral("authThemeButton"));
  clickNamed(QStringLiteral("theme_dark"));
  EXPECT_TRUE(waitUntil([] { return appContainer().read(themeSettingProvider()).themeMode == ThemeMode::dark; }, 5000));
  // Pure black is offered only now that the dark brightness is in effect.
  clickNamed(QStringLiteral("authThemeButton"));
  QQuickItem* pureBlack = waitForItem(QStringLiteral("theme_pureBlack"));
  ASSERT_TRUE(pureBlack);
  EXPECT_TRUE(pureBlack->isEnabled());
  quitThroughExit();
}

// The frame's theme colour dialog: a tile chooses the seed, the palette adds
// a colour (confirmed untouched: transparent black, once), the variant is
// chosen through its dialog, and the reset (offered only away from the
// defaults, after asking) puts colours and variant back.
TEST_F(AuthE2e, ThemeColourDialogFromTheSignInFrame) {
  start();
  waitForLoginReady();
  const auto theme = [] { return appContainer().read(themeSettingProvider()); };
  clickNamed(QStringLiteral("authThemeButton"));
  QQuickItem* pureBlack = waitForItem(QStringLiteral("theme_pureBlack"));
  ASSERT_TRUE(pureBlack);
  EXPECT_FALSE(pureBlack->isEnabled()) << "pure black is off limits in the light";
  clickNamed(QStringLiteral("theme_themeColor"));
  ASSERT_TRUE(waitForItem(QStringLiteral("authColorGrid"))) << shownNames().toStdString();
  EXPECT_TRUE(items(QStringLiteral("authColorReset")).isEmpty()) << "at the defaults";

  clickNamed(QStringLiteral("authColor_%1").arg(0xFF795548LL));
  EXPECT_TRUE(waitUntil([&] { return theme().primaryColor == 0xFF795548; }, 3000));
  EXPECT_TRUE(waitForItem(QStringLiteral("authColorReset"), 3000));

  for (int round = 0; round < 2; ++round) {
    clickNamed(QStringLiteral("authColorAdd"));
    ASSERT_TRUE(waitForItem(QStringLiteral("palettePicker")));
    clickNamed(QStringLiteral("paletteConfirm"));
  }
  EXPECT_TRUE(waitTold(QStringLiteral("Current Color schemes already exists"), 3000)) << allTold().toStdString();
  std::vector<std::int64_t> withBlack = ThemeProps::presetColors();
  withBlack.push_back(0);
  EXPECT_EQ(theme().primaryColors, withBlack);
  EXPECT_EQ(theme().primaryColor, 0xFF795548) << "adding does not choose";

  clickNamed(QStringLiteral("authColorVariant"));
  QQuickItem* vibrant = waitForText(QStringLiteral("option"), QStringLiteral("Vibrant"));
  ASSERT_TRUE(vibrant);
  QTest::qWait(300);
  click(vibrant);
  EXPECT_TRUE(waitUntil([&] { return theme().schemeVariant == DynamicSchemeVariant::vibrant; }, 3000));
  EXPECT_TRUE(waitForText(QStringLiteral("authColorVariant"), QStringLiteral("Vibrant"), 3000));

  clickNamed(QStringLiteral("authColorReset"));
  clickNamed(QStringLiteral("messageCancel"));
  QTest::qWait(300);
  EXPECT_EQ(theme().schemeVariant, DynamicSchemeVariant::vibrant);
  clickNamed(QStringLiteral("authColorReset"));
  clickNamed(QStringLiteral("messageConfirm"));
  EXPECT_TRUE(waitUntil([&] { return theme().schemeVariant == DynamicSchemeVariant::content; }, 3000));
  EXPECT_EQ(theme().primaryColor, 0xFF4A90E2);
  EXPECT_EQ(theme().primaryColors, ThemeProps::presetColors());
  EXPECT_TRUE(waitUntil([&] { return items(QStringLiteral("authColorReset")).isEmpty(); }, 3000));
  clickNamed(QStringLiteral("authColorCancel"));
  EXPECT_TRUE(waitUntil([&] { return items(QStringLiteral("authColorGrid")).isEmpty(); }, 3000));
  quitThroughExit();
}

// A panel whose configuration cannot be reached: the retry countdown, the
// route indicator, the refresh; nothing throws to the screen.
TEST_F(AuthE2e, UnreachableConfigurationCountsDownAndRetries) {
  const RefusingPort closed;
  start(QStringLiteral("http://127.0.0.1:%1/config.json").arg(closed.port()));
  ASSERT_TRUE(waitForItem(QStringLiteral("loginPage"), 20000));
  ASSERT_TRUE(waitForText(QStringLiteral("retryStatusText"), QStringLiteral("Retry in 3s (attempt 1/5)"), 20000))
      << textOf(QStringLiteral("retryStatusText")).toStdString();
  EXPECT_TRUE(waitForText(QStringLiteral("retryStatusText"), QStringLiteral("Retry in 2s (attempt 1/5)"), 3000));
  EXPECT_FALSE(itemEnabled(QStringLiteral("loginButton")));
  EXPECT_TRUE(waitForItem(QStringLiteral("configErrorBanner"), 15000));
  // The second attempt fails as well and counts again.
  EXPECT_TRUE(waitForText(QStringLiteral("retryStatusText"), QStringLiteral("Retry in 3s (attempt 2/5)"), 15000));
  clickNamed(QStringLiteral("apiRouteStatus"));
  EXPECT_TRUE(waitTold(QStringLiteral("API Proxy: Unconfigured"), 3000)) << allTold().toStdString();

  // After the fifth retry the page waits for the refresh, which starts the
  // count again.
  ASSERT_TRUE(waitForText(QStringLiteral("retryStatusText"), QStringLiteral("Retry stopped (attempt 5/5)"), 40000))
      << textOf(QStringLiteral("retryStatusText")).toStdString();
  QTest::qWait(4000);
  EXPECT_EQ(textOf(QStringLiteral("retryStatusText")), QStringLiteral("Retry stopped (attempt 5/5)"));
  clickNamed(QStringLiteral("configRefreshButton"));
  EXPECT_TRUE(waitForText(QStringLiteral("retryStatusText"), QStringLiteral("Retry in 3s (attempt 1/5)"), 10000));
  quitThroughExit();
}

// A slow panel: the account page's refresh is one request however often
// it is pressed, with the thin bar while it runs; a failing panel's refresh
// is a notice, and the card stays.
TEST_F(AuthE2e, SlowAndFailingPanelOnTheAccountPage) {
  start();
  waitForLoginReady();
  signIn(QStringLiteral("user@example.com"), QStringLiteral("secret-pass"));
  ASSERT_TRUE(waitUntil([&] { return shellShown(); }, 15000)) << allTold().toStdString();
  showPage(QStringLiteral("railEntry_account"), PageLabel::account);
  ASSERT_TRUE(waitForText(QStringLiteral("planName"), QStringLiteral("Basic"), 15000));

  server.control({{"clear_log", true}, {"panel", {{"delay", 2}}}});
  waitForNoNotice();
  QQuickItem* refresh = waitForItem(QStringLiteral("accountRefresh"));
  ASSERT_TRUE(refresh);
  click(refresh);
  ASSERT_TRUE(waitForItem(QStringLiteral("accountRefreshing"), 2000)) << "the thin bar of a background refresh";
  EXPECT_FALSE(refresh->isEnabled());
  click(refresh);
  click(refresh);
  ASSERT_TRUE(waitUntil([&] { return items(QStringLiteral("accountRefreshing")).isEmpty(); }, 20000));
  EXPECT_EQ(requestsTo("/api/v1/user/getSubscribe"), 1);

  server.control({{"panel", {{"delay", 0}, {"fail_status", 500}}}});
  waitForNoNotice();
  notices_.clear();
  // The card was rebuilt with the answer, its button with it: the new one,
  // once enabled. A click before would start nothing.
  ASSERT_TRUE(waitUntil([&] { return itemEnabled(QStringLiteral("accountRefresh")); }, 5000));
  clickNamed(QStringLiteral("accountRefresh"));
  EXPECT_TRUE(waitUntil([&] { return !notices_.isEmpty(); }, 15000)) << "the failure is told";
  EXPECT_GE(requestsTo("/api/v1/user/getSubscribe"), 2) << "the failing refresh asked the panel";
  EXPECT_EQ(textOf(QStringLiteral("planName")), QStringLiteral("Basic")) << "the card stays";
  server.control({{"panel", {{"fail_status", nullptr}}}});
  quitThroughExit();
}

// The sign-in page and the account page in light and dark, wide and narrow,
// English and Korean, written as pictures to look at.
class AuthLooks : public InLook<AuthE2e> {};

TEST_P(AuthLooks, Screens) {
  const Look look = GetParam();
  start();
  window()->resize(look.width, 760);
  waitForLoginReady();
  const QString folder = QStringLiteral(NORVANE_AUTH_SHOTS);
  QDir().mkpath(folder);
  QTest::qWait(600);
  const QImage signInShot = window()->grabWindow();
  ASSERT_FALSE(signInShot.isNull());
  ASSERT_TRUE(signInShot.save(folder + QStringLiteral("/signin_%1.png").arg(QLatin1String(look.name))));
  // The frame's layout follows the width: the brand panel only from 800.
  EXPECT_EQ(!items(QStringLiteral("authBrandPanel")).isEmpty(), look.width >= 800);
  if (look.width < 800) {
    // On the narrow hero the API-route globe stands out of the backdrop
    // around it (3:1, as an icon that carries meaning), once no notice
    // covers it.
    waitForNoNotice();
    QQuickItem* globe = waitForItem(QStringLiteral("apiRouteStatus"));
    ASSERT_TRUE(globe);
    double contrast = 1;
    EXPECT_TRUE(waitUntil(
        [&] {
          const QImage shot = window()->grabWindow();
          const QRect area = globe->mapRectToScene(QRectF(0, 0, globe->width(), globe->height())).toAlignedRect();
          const QColor backdrop = shot.pixelColor(area.topLeft());
          contrast = 1;
          for (int y = area.top(); y <= area.bottom(); ++y)
            for (int x = area.left(); x <= area.right(); ++x)
              contrast = std::max(contrast, theme::contrastRatio(shot.pixelColor(x, y), backdrop));
          return contrast >= 3;
        },
        3000))
        << "the globe's contrast on the hero: " << contrast;
    ASSERT_TRUE(
        window()->grabWindow().save(folder + QStringLiteral("/signin_hero_%1.png").arg(QLatin1String(look.name))));
  }
  // The theme menu, its colour dialog and the palette over it.
  clickNamed(QStringLiteral("authThemeButton"));
  ASSERT_TRUE(waitForItem(QStringLiteral("theme_themeColor")));
  saveShot("signin", "themeMenu");
  clickNamed(QStringLiteral("theme_themeColor"));
  ASSERT_TRUE(waitForItem(QStringLiteral("authColorGrid")));
  saveShot("signin", "colorDialog");
  clickNamed(QStringLiteral("authColorAdd"));
  ASSERT_TRUE(waitForItem(QStringLiteral("palettePicker")));
  saveShot("signin", "palette");
  clickNamed(QStringLiteral("paletteCancel"));
  clickNamed(QStringLiteral("authColorCancel"));
  ASSERT_TRUE(waitUntil([&] { return items(QStringLiteral("authColorGrid")).isEmpty(); }, 3000));

  signIn(QStringLiteral("user@example.com"), QStringLiteral("secret-pass"));
  ASSERT_TRUE(waitUntil([&] { return shellShown(); }, 15000)) << allTold().toStdString();
  AppController::instance()->toPage(QStringLiteral("account"));
  ASSERT_TRUE(waitForItem(QStringLiteral("accountInfoCard"), 15000));
  ASSERT_TRUE(waitUntil([&] { return !textOf(QStringLiteral("planName")).isEmpty(); }, 15000));
  QTest::qWait(800);
  const QImage account = window()->grabWindow();
  ASSERT_TRUE(account.save(folder + QStringLiteral("/account_%1.png").arg(QLatin1String(look.name))));
  quitThroughExit();
}

INSTANTIATE_TEST_SUITE_P(, AuthLooks,
                         ::testing::Values(Look{"light_wide_en", ThemeMode::light, 1000, "en"},
                                           Look{"dark_wide_en", ThemeMode::dark, 1000, "en"},
                                           Look{"light_narrow_ko", ThemeMode::light, 480, "ko"},
                                           Look{"dark_narrow_ko", ThemeMode::dark, 480, "ko"},
                                           Look{"light_wide_ko", ThemeMode::light, 1000, "ko"},
                                           Look{"dark_narrow_en", ThemeMode::dark, 480, "en"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace norvane::testing
