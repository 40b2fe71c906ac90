// The support chat in the Norvane program: the reseller's chat page served
// by the test panel on loopback, shown in the embedded web view; what the
// page may do there on its own and what only the user's tap does; the chat
// kept between openings and dropped with its cookies and storage at sign-out.
#include <QDesktopServices>
#include <QUrlQuery>

#include "app/panel/online_support_session.h"
#include "tests/app_e2e/panel_app_fixture.h"

namespace norvane::testing {
namespace {

// Stands in for the system's handlers: the links the app asked to open.
class OpenedLinks : public QObject {
  Q_OBJECT
 public:
  QList<QUrl> opened;
 public slots:
  void open(const QUrl& url) { opened << url; }
};

const char* const kSchemes[] = {"http", "https", "mailto"};

class OnlineSupportE2e : public AuthE2e {
 protected:
  void SetUp() override {
    AuthE2e::SetUp();
    if (IsSkipped()) return;
    // "localhost" is another host than the chat's 127.0.0.1: the same
    // server, reached under a second name.
    elsewhere = QStringLiteral("http://localhost:%1/support/elsewhere").arg(server.url().section(':', -1));
    const QString page = QStringLiteral(R"(<!doctype html><html><head><title>Chat</title></head>
<body style="margin:0;font-family:sans-serif;background:#E3F2FD">
<a id="away" href="%1" style="display:block;height:160px;background:#FFCC80;font-size:28px"
   onclick="setTimeout(leaveAfterTap, 200); return true">Our other site</a>
<p style="padding:16px">Hello, how can we help?</p>
<script>
  // What this page finds of an earlier visit, told to the server.
  new Image().src = "/support/report?cookie=" + encodeURIComponent(document.cookie || "none") +
      "&storage=" + encodeURIComponent(localStorage.getItem("visitor") || "none");
  document.cookie = "visitor=v1; path=/";
  localStorage.setItem("visitor", "v1");
  // On its own the page tries to take the view, then the system, elsewhere.
  setTimeout(function () { location.href = "%1?by=script"; }, 300);
  setTimeout(function () { location.href = "mailto:sales@example.com"; }, 600);
  // And once more right after the user's click on the link.
  function leaveAfterTap() { location.href = "%1?by=script-after-tap"; }
</script></body></html>)")
                             .arg(elsewhere);
    server.control({{"routes",
                     {{"/support/chat", {{"content_type", "text/html"}, {"body", page.toStdString()}}},
                      {"/support/report", {{"content_type", "text/plain"}, {"body", "ok"}}},
                      {"/support/elsewhere", {{"content_type", "text/html"}, {"body", "<p>elsewhere</p>"}}}}}});
    for (const char* scheme : kSchemes) QDesktopServices::setUrlHandler(QLatin1String(scheme), &links, "open");
  }
  void TearDown() override {
    for (const char* scheme : kSchemes) QDesktopServices::unsetUrlHandler(QLatin1String(scheme));
    AuthE2e::TearDown();
  }
  void addToConfig(Json& config) override {
    config["chat_type"] = "crisp";
    config["chat_link"] = chatLink().toStdString();
  }
  virtual QString chatLink() const { return server.url("/support/chat"); }

  // What the chat page found of an earlier visit, each time it loaded.
  QStringList reports() {
    QStringList out;
    for (const Json& call : server.requestsTo("/support/report")) {
      const QUrlQuery query(QString::fromStdString(call["query"].get<std::string>()));
      out << query.queryItemValue(QStringLiteral("cookie"), QUrl::FullyDecoded) + QLatin1Char('|') +
                 query.queryItemValue(QStringLiteral("storage"), QUrl::FullyDecoded);
    }
    return out;
  }
  bool chatShown() {
    return !items(QStringLiteral("supportWebArea")).isEmpty() && items(QStringLiteral("supportSpinner")).isEmpty();
  }
  // A tap on the scrim beside the sheet (the chat has the keyboard).
  void closeSheet() {
    QTest::mouseClick(window(), Qt::LeftButton, {}, QPoint(40, window()->height() / 2));
    ASSERT_TRUE(waitUntil([&] { return items(QStringLiteral("onlineSupportPage")).isEmpty(); }, 3000));
    ASSERT_TRUE(waitUntil(
        [] {
          return !panel::OnlineSupportSession::instance().view() ||
                 !panel::OnlineSupportSession::instance().view()->item()->window();
        },
        3000));
  }

  OpenedLinks links;
  QString elsewhere;
};

TEST_F(OnlineSupportE2e, TheChatStaysInItsViewOnlyTheUsersTapLeavesAndSignOutDropsItsData) {
  signInToAccount();
  window()->resize(1000, 1000);
  clickNamed(QStringLiteral("openOnlineSupport"));
  ASSERT_TRUE(waitForItem(QStringLiteral("onlineSupportPage"))) << shownNames().toStdString();
  ASSERT_TRUE(waitUntil([&] { return reports().size() == 1; }, 20000)) << "the chat page loaded in the view";
  EXPECT_EQ(reports(), QStringList{"none|none"});
  ASSERT_TRUE(waitUntil([&] { return chatShown(); }, 5000)) << shownNames().toStdString();

  // The page's own redirects: neither the other site nor the e-mail link
  // opens, in the view or outside.
  QTest::qWait(1500);
  EXPECT_TRUE(server.requestsTo("/support/elsewhere").empty());
  EXPECT_TRUE(links.opened.isEmpty()) << links.opened.first().toString().toStdString();
  EXPECT_EQ(reports().size(), 1) << "the chat page is still the one shown";

  // The user's click on the link: opened by the system's browser, not in the
  // view. The page's own navigation right after it gets nothing from that
  // click: the click was the link's.
  // Clicked once the link is drawn, as a person clicks what they see (a
  // busy machine draws the page a while after it loaded).
  QQuickItem* area = items(QStringLiteral("supportWebArea")).first();
  const QPoint onLink = area->mapToScene(QPointF(80, 60)).toPoint();
  ASSERT_TRUE(waitUntil([&] { return window()->grabWindow().pixelColor(onLink) == QColor(0xFF, 0xCC, 0x80); }, 10000))
      << "the link is drawn";
  QTest::mouseClick(window(), Qt::LeftButton, {}, onLink);
  ASSERT_TRUE(waitUntil([&] { return !links.opened.isEmpty(); }, 5000)) << "the tapped link was handed out";
  QTest::qWait(1000 * kWaitStretch);
  EXPECT_EQ(links.opened, QList<QUrl>{QUrl(elsewhere)});
  EXPECT_TRUE(server.requestsTo("/support/elsewhere").empty());

  // Closed and opened again from the dashboard: the same chat at once, not
  // loaded again.
  closeSheet();
  showPage(QStringLiteral("railEntry_dashboard"), PageLabel::dashboard);
  clickNamed(QStringLiteral("onlineSupportAction"));
  ASSERT_TRUE(waitForItem(QStringLiteral("onlineSupportPage")));
  EXPECT_TRUE(items(QStringLiteral("supportSpinner")).isEmpty()) << "no spinner for a chat already loaded";
  ASSERT_TRUE(waitUntil([&] { return chatShown(); }, 3000));
  QTest::qWait(800);
  EXPECT_EQ(reports().size(), 1);
  // The page's reload: its cookie and storage are there within the session.
  clickNamed(QStringLiteral("supportReload"));
  ASSERT_TRUE(waitUntil([&] { return reports().size() == 2; }, 10000));
  EXPECT_EQ(reports().last(), QStringLiteral("visitor=v1|v1"));
  closeSheet();
  showPage(QStringLiteral("railEntry_account"), PageLabel::account);

  // Sign-out: the chat's cookie and storage are gone; the sign-in frame's
  // support button loads the chat afresh.
  clickNamed(QStringLiteral("logoutButton"));
  clickNamed(QStringLiteral("messageConfirm"));
  waitForLoginReady();
  clickNamed(QStringLiteral("authSupportButton"));
  ASSERT_TRUE(waitUntil([&] { return reports().size() == 3; }, 20000)) << "loaded again after the sign-out";
  EXPECT_EQ(reports().last(), QStringLiteral("none|none")) << "the cookie and storage of the first visit are gone";
  quitThroughExit();
}

// A chat whose server does not answer: the view stays with the network error over it.
class OnlineSupportUnreachable : public OnlineSupportE2e {
 protected:
  QString chatLink() const override { return QStringLiteral("http://127.0.0.1:%1/chat").arg(closed.port()); }
  const RefusingPort closed;
};

TEST_F(OnlineSupportUnreachable, ALoadThatCannotConnectShowsTheNetworkError) {
  signInToAccount();
  clickNamed(QStringLiteral("openOnlineSupport"));
  ASSERT_TRUE(waitForText(QStringLiteral("supportErrorText"),
                          QStringLiteral("Network error while loading online support"), 20000))
      << shownNames().toStdString();
  EXPECT_TRUE(waitUntil([&] { return chatShown(); }, 3000));
  shoot(QStringLiteral("support_network_error"));
  quitThroughExit();
}

// The chat page in each look, for a person to look at.
class OnlineSupportLooks : public InLook<OnlineSupportE2e> {};

TEST_P(OnlineSupportLooks, Screens) {
  signInToAccount();
  window()->resize(GetParam().width, 800);
  QTest::qWait(600);
  clickNamed(QStringLiteral("openOnlineSupport"));
  ASSERT_TRUE(waitUntil([&] { return reports().size() == 1 && chatShown(); }, 20000)) << shownNames().toStdString();
  saveShot("support", "chat", 1500);
  // The session reset of a sign-out while the page is open (a session the
  // panel ends): the fallback body, whose retry loads the chat afresh.
  auto reset = panel::OnlineSupportSessionControl::instance().reset();
  ASSERT_TRUE(waitUntil([&] { return !items(QStringLiteral("supportFallback")).isEmpty(); }, 5000));
  const QString unavailable = GetParam().locale == std::string("ko")
                                  ? QStringLiteral("현재 플랫폼은 내장된 온라인 고객 서비스를 지원하지 않습니다.")
                                  : QStringLiteral("Online support is unavailable on this platform.");
  EXPECT_EQ(textOf(QStringLiteral("supportFallbackMessage")), unavailable);
  saveShot("support", "fallback");
  clickNamed(QStringLiteral("supportFallbackRetry"));
  ASSERT_TRUE(waitUntil([&] { return reports().size() == 2 && chatShown(); }, 20000)) << shownNames().toStdString();
  EXPECT_EQ(reports().last(), QStringLiteral("none|none"));
  // Where the sheet fills the window, its close button is the way out.
  const bool fills = GetParam().width <= 700;
  EXPECT_EQ(!items(QStringLiteral("supportClose")).isEmpty(), fills);
  if (fills) {
    clickNamed(QStringLiteral("supportClose"));
    EXPECT_TRUE(waitUntil([&] { return items(QStringLiteral("onlineSupportPage")).isEmpty(); }, 3000));
  }
  quitThroughExit();
}

INSTANTIATE_TEST_SUITE_P(, OnlineSupportLooks, panelLooks(), lookName);

}  // namespace
}  // namespace norvane::testing

#include "online_support_e2e_test.moc"
