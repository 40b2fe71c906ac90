/*
 * Checks the logic behind the panel's pages with data and requests the tests make themselves. Pure
 * functions are run over tables of cases, with the row's input streamed into many checks so that a
 * failure names its row. Stateful objects, such as the refresh frame, the support chat and the
 * notices, are taken through a sequence of calls, where later checks depend on what earlier steps
 * left behind. The asynchronous tests progress only while qWaitFor or qWait turns Qt's event loop.
 * Requests given to a refresh frame run in the scope of the one process-wide PanelAuth, so they
 * can outlive the frame that started them.
 */
#include <gtest/gtest.h>

#include <QCoroTimer>
#include <QTest>

#include "app/l10n/app_localizations.h"
#include "app/panel/config_notifier.h"
#include "app/panel/pages/account_card.h"
#include "app/panel/pages/api_route_status.h"
#include "app/panel/pages/notices.h"
#include "app/panel/pages/online_support.h"
#include "app/panel/pages/orders.h"
#include "app/panel/pages/panel_auth.h"
#include "app/panel/pages/panel_refresh_frame.h"
#include "app/panel/pages/tickets.h"

namespace norvane::panel {
namespace {

TEST(ApiRouteStatus, KindFromTheConfigurationState) {
  struct Case {
    ApiRouteStatusSnapshot snapshot;
    ApiRouteStatusKind kind;
  };
  // The last three rows differ only in the proxy: an address gives proxy, while three blanks count
  // as no proxy and give direct, the same as none at all. The third row shows that an address
  // alone is not enough, as it still reads unconfigured.
  const Case cases[] = {
      {{true, false, false, false, std::nullopt}, ApiRouteStatusKind::checking},
      {{false, false, false, false, std::nullopt}, ApiRouteStatusKind::unconfigured},
      {{true, true, false, true, QStringLiteral("socks5://127.0.0.1:1")}, ApiRouteStatusKind::unconfigured},
      {{false, true, true, true, QStringLiteral("socks5://127.0.0.1:1")}, ApiRouteStatusKind::proxy},
      {{false, true, true, true, QStringLiteral("   ")}, ApiRouteStatusKind::direct},
      {{false, true, true, false, std::nullopt}, ApiRouteStatusKind::direct},
  };
  for (const Case& c : cases)
    EXPECT_EQ(resolveApiRouteStatusKind(c.snapshot), c.kind) << apiRouteStatusWord(c.kind).toStdString();
}

// A cached configuration supplies the fallback proxies but does not count as having a
// configuration, so the two flags must be derived separately.
TEST(ApiRouteStatus, SnapshotTakesFallbackProxiesOfTheCachedConfiguration) {
  ConfigState state;
  auto cached = std::make_shared<AppConfig>();
  cached->fallbackProxies = {QStringLiteral("ss://a")};
  state.cachedConfig = cached;
  EXPECT_TRUE(ApiRouteStatusSnapshot::fromConfigState(state).hasFallbackProxies);
  EXPECT_FALSE(ApiRouteStatusSnapshot::fromConfigState(state).hasConfig);
}

// Going through fromJson makes the cases cover parsing too, such as a reset price given as the
// string "500" or the number 5.
UserSubscribe subscribe(const Json& json) { return UserSubscribe::fromJson(json); }

TEST(AccountCard, FiguresFromTheSubscription) {
  // A fixed now keeps the expiry checks independent of the clock: 1700000000 lies before it and
  // 1900000000 after it.
  const QDateTime now = QDateTime::fromSecsSinceEpoch(1800000000);
  struct Case {
    Json json;
    const char* traffic;
    double progress;
    bool expired;
    bool resetOffered;
    const char* reset;
  };
  // Row one: 536870912 up plus 536870912 down is 1073741824, the whole allowance, so progress is
  // 1.0 and the reset is offered. Row two: an allowance of 0 gives progress 0, not a division by
  // zero. Row three: 95 of 100 reaches the 95 % mark, but the price "abc" is no number, so nothing
  // is offered. Row five: without a plan the account reads as expired although its date is still
  // ahead.
  const Case cases[] = {
      {{{"plan_id", 1},
        {"u", 536870912},
        {"d", 536870912},
        {"transfer_enable", 1073741824},
        {"plan", {{"name", "Pro"}, {"reset_price", "500"}}},
        {"reset_day", 3}},
       "1.00 GB / 1.00 GB",
       1.0,
       false,
       true,
       "Traffic resets in 3 days"},
      {{{"plan_id", 1}, {"transfer_enable", 0}, {"plan", {{"reset_price", 5}}}},
       "0 B / 0 B",
       0.0,
       false,
       false,
       "Traffic does not reset"},
      {{{"plan_id", 1}, {"u", 95}, {"transfer_enable", 100}, {"plan", {{"reset_price", "abc"}}}, {"reset_day", -1}},
       "95 B / 100 B",
       0.95,
       false,
       false,
       "Traffic does not reset"},
      {{{"plan_id", 1}, {"expired_at", 1700000000}, {"reset_day", 0}},
       "0 B / 0 B",
       0.0,
       true,
       false,
       "Traffic resets in 31 days"},
      {{{"expired_at", 1900000000}}, "0 B / 0 B", 0.0, true, false, "Traffic does not reset"},
  };
  for (const Case& c : cases) {
    const AccountCardView view = AccountCardView::from(subscribe(c.json), now);
    EXPECT_EQ(view.usedText + QStringLiteral(" / ") + view.totalText, QLatin1String(c.traffic)) << c.json.dump();
    // The progress is a computed quotient, such as 95 / 100, so it is compared with a few units of
    // rounding allowed.
    EXPECT_DOUBLE_EQ(view.progress, c.progress) << c.json.dump();
    EXPECT_EQ(view.expired, c.expired) << c.json.dump();
    EXPECT_EQ(view.resetOffered, c.resetOffered) << c.json.dump();
    EXPECT_EQ(view.resetText, QLatin1String(c.reset)) << c.json.dump();
  }
}

TEST(AccountCard, PlanNameAndExpiry) {
  // The missing plan_id decides here: an expiry date alone does not make a plan.
  const AccountCardView none = AccountCardView::from(subscribe({{"expired_at", 1900000000}}));
  EXPECT_FALSE(none.hasPlan);
  EXPECT_EQ(none.planName, QStringLiteral("No Plan"));
  const AccountCardView never = AccountCardView::from(subscribe({{"plan_id", 7}, {"email", "a@b"}}));
  // A plan with an id but no name gets a name built from the id. This fallback is Chinese even
  // though the expiry text beside it is English.
  EXPECT_EQ(never.planName, QString::fromUtf8("套餐 7"));
  // A missing expired_at means the plan never ends, so it must not be taken for time zero, which
  // would read as expired.
  EXPECT_EQ(never.expiryText, QStringLiteral("No Expiration"));
  EXPECT_FALSE(never.expired);
  EXPECT_EQ(never.email, QStringLiteral("a@b"));
}

// A request that ends when the test says so.
struct Gate {
  // The test opens the gate and the polling coroutine notices within about 5 ms of event loop
  // time. The gate must stay alive until then, because the request holds a bare pointer to it.
  bool open = false;
  std::optional<QString> failure;
  int runs = 0;
  PanelRefreshFrame::Request request() {
    return [this]() -> QCoro::Task<std::optional<QString>> { return wait(this); };
  }
  // Static with the gate as a parameter, so the coroutine keeps its own copy of the pointer. A
  // coroutine lambda would read its capture from the lambda object, which may be gone once the
  // coroutine resumes.
  static QCoro::Task<std::optional<QString>> wait(Gate* gate) {
    ++gate->runs;
    while (!gate->open) co_await QCoro::sleepFor(std::chrono::milliseconds(5));
    // Read after the gate opens, so a test may still set the failure while the request is running.
    co_return gate->failure;
  }
};

TEST(PanelRefreshFrame, OneRequestAtATimeBlockingFirstThenInTheBackground) {
  PanelRefreshFrame frame;
  QStringList told;
  // Replaces the default report, which would send the text to PanelAuth as a notice, with a list
  // the test can inspect.
  frame.setReport([&](const QString& text) { told << text; });
  EXPECT_TRUE(frame.blocking()) << "the spinner until the first load ends";

  Gate first;
  ASSERT_TRUE(frame.runPanelRequest(first.request()));
  EXPECT_TRUE(frame.blocking());
  EXPECT_TRUE(frame.inFlight());
  Gate refused;
  EXPECT_FALSE(frame.runPanelRequest(refused.request())) << "a second request of the page while one runs";
  // The frame refuses while its key set holds anything, so a different key does not let a second
  // request through.
  EXPECT_FALSE(frame.runPanelRequest(refused.request(), false, QStringLiteral("cancel:T1"))) << "whatever its key";
  first.open = true;
  ASSERT_TRUE(QTest::qWaitFor([&] { return !frame.inFlight(); }, 2000));
  EXPECT_FALSE(frame.blocking());
  // The refused request was never even called; being turned away means more than having its result
  // ignored.
  EXPECT_EQ(refused.runs, 0);

  // Loaded once: the next is a background refresh; its failure is told once.
  Gate second;
  // The blanks around the text check that the frame trims a failure before it reports and stores
  // it.
  second.failure = QStringLiteral("  panel failure  ");
  ASSERT_TRUE(frame.runPanelRequest(second.request()));
  // The first request's end marked the frame as loaded, so this one is counted as background and
  // the page's content stays visible.
  EXPECT_FALSE(frame.blocking());
  EXPECT_TRUE(frame.refreshing());
  second.open = true;
  ASSERT_TRUE(QTest::qWaitFor([&] { return !frame.inFlight(); }, 2000));
  EXPECT_FALSE(frame.refreshing());
  EXPECT_EQ(told, QStringList{QStringLiteral("panel failure")});
  // The page shows the failure where its empty state would be.
  EXPECT_EQ(frame.failure(), QStringLiteral("panel failure"));

  // Forced blocking shows the spinner again; its success clears the failure.
  Gate third;
  // The true argument forces blocking, overriding the loaded mark that would otherwise make this a
  // background refresh.
  ASSERT_TRUE(frame.runPanelRequest(third.request(), true));
  EXPECT_TRUE(frame.blocking());
  third.open = true;
  ASSERT_TRUE(QTest::qWaitFor([&] { return !frame.inFlight(); }, 2000));
  EXPECT_EQ(frame.failure(), QString());
}

TEST(PanelRefreshFrame, APageClosedMeanwhileHearsNothing) {
  Gate gate;
  QStringList told;
  {
    // The inner scope destroys the frame while its request still waits. Its destructor clears the
    // shared pointer, and the coroutine, owned by the app-wide scope, finds it null at its end and
    // returns without reporting.
    PanelRefreshFrame frame;
    frame.setReport([&](const QString& text) { told << text; });
    ASSERT_TRUE(frame.runPanelRequest(gate.request()));
  }
  // A failure is needed here, since a success is not reported and would leave the list empty even
  // if the frame were still reached.
  gate.failure = QStringLiteral("late failure");
  gate.open = true;
  // Leaves room for several 5 ms polls, so the request really ends before the checks.
  QTest::qWait(50);
  EXPECT_EQ(gate.runs, 1);
  EXPECT_TRUE(told.isEmpty());
}

TEST(OnlineSupport, OneSheetAtATimeAndOnlyForAUsableChat) {
  OnlineSupport support;
  const QString chatwoot = QStringLiteral("https://chat.example.com/widget?website_token=abc");
  const struct {
    const char* type;
    // The refusals in order: a type without a chat, a blank link, then for chatwoot plain http, a
    // path other than /widget and an empty token.
    QString link;
  } refused[] = {
      {"none", QStringLiteral("https://chat.example.com")},
      {"crisp", QStringLiteral("   ")},
      {"chatwoot", QStringLiteral("http://chat.example.com/widget?website_token=abc")},
      {"chatwoot", QStringLiteral("https://chat.example.com/chat?website_token=abc")},
      {"chatwoot", QStringLiteral("https://chat.example.com/widget?website_token=")},
  };
  for (const auto& c : refused) EXPECT_FALSE(support.begin(QLatin1String(c.type), c.link)) << c.type;
  EXPECT_FALSE(support.isOpen());

  EXPECT_TRUE(support.begin(QStringLiteral("chatwoot"), chatwoot));
  // The link itself is usable, as the same call succeeds after finish(); only the open sheet
  // causes the refusal.
  EXPECT_FALSE(support.begin(QStringLiteral("tawkto"), QStringLiteral("chat.example.com"))) << "one is open";
  support.finish();
  EXPECT_TRUE(support.begin(QStringLiteral("tawkto"), QStringLiteral("chat.example.com")));
}

// Without a web engine in the process (as in this test) the page falls back
// to the browser with the message that says so; an empty link says the
// chat could not load.
TEST(OnlineSupport, FallbackWithoutAWebEngineOrALink) {
  // The link of a single blank is handled like an empty one.
  const std::pair<QString, QString> cases[] = {
      {QStringLiteral("https://chat.example.com/c"), QStringLiteral("pluginUnavailable")},
      {QStringLiteral(" "), QStringLiteral("loadFailed")},
  };
  for (const auto& [link, kind] : cases) {
    OnlineSupportState page;
    page.setProperty("link", link);
    page.start();
    // start() alone leaves the page loading; the fallback is reached after scheduleInitialLoad(),
    // once the event loop turns.
    EXPECT_TRUE(page.loading());
    page.scheduleInitialLoad();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !page.loading(); }, 2000)) << link.toStdString();
    EXPECT_FALSE(page.webViewShown());
    EXPECT_EQ(page.fallbackKind(), kind) << link.toStdString();
  }
}

TEST(Tickets, StatusAndPriorityTextsWithTheChipColourKind) {
  // The expected texts are English, so the language must be loaded to the end before the first
  // entry is built.
  AppLocalizations::load({"en", {}, {}}).waitForFinished();
  // Status 1 is closed whatever the reply says; for 0 and 2 the reply decides between pending and
  // replied. Levels 0 to 2 have names, while 3 and -1 fall to "Unknown".
  const struct {
    std::int64_t status, reply, level;
    const char* status_text;
    const char* kind;
    const char* priority;
  } cases[] = {
      {0, 0, 0, "Pending", "pending", "Low"},      {0, 1, 1, "Replied", "replied", "Medium"},
      {1, 1, 2, "Closed", "closed", "High"},       {1, 0, 3, "Closed", "closed", "Unknown"},
      {2, 1, -1, "Replied", "replied", "Unknown"},
  };
  for (const auto& c : cases) {
    Ticket ticket;
    ticket.status = c.status;
    ticket.replyStatus = c.reply;
    ticket.level = c.level;
    const QVariantMap entry = ticketEntry(ticket);
    EXPECT_EQ(entry.value("statusText").toString(), QString::fromUtf8(c.status_text)) << c.status << "/" << c.reply;
    EXPECT_EQ(entry.value("statusKind").toString(), QString::fromUtf8(c.kind)) << c.status << "/" << c.reply;
    EXPECT_EQ(entry.value("priority").toString(), QString::fromUtf8(c.priority)) << c.level;
  }
}

TEST(Notices, HeadlineFromTheTitleOrTheContentsPlainWords) {
  // Exactly the longest headline left uncut: 80 characters stay whole, and an 81st brings the cut
  // and the dots.
  const QString eighty(80, QLatin1Char('a'));
  const struct {
    std::string title;
    std::string content;
    QString headline;
  } cases[] = {
      {"  Maintenance  ", "<p>ignored</p>", QStringLiteral("Maintenance")},
      {"", "# Big **news** today", QStringLiteral("Big news today")},
      {" ", "<p>Back <b>soon</b></p>\n<ul><li>[a](b) - c_d `e`</li></ul>", QStringLiteral("Back soon a b c d e")},
      {eighty.toStdString(), "", eighty},
      {eighty.toStdString() + "b", "", eighty + QStringLiteral("...")},
      // Cut at 80, then trimmed before the dots.
      {std::string(79, 'a') + " bcd", "", QString(79, QLatin1Char('a')) + QStringLiteral("...")},
      {"", "<br/> ## ", QString()},
  };
  for (const auto& c : cases) {
    UserNotice notice;
    notice.title = c.title;
    notice.content = c.content;
    EXPECT_EQ(noticeHeadline(notice), c.headline) << c.title << " / " << c.content;
  }
}

TEST(Notices, DialogKeepsClearOfTheSideRailOnWideWindows) {
  // From a width of 900 on, the box starts 24 past the side rail: 200 + 24 = 224, leaving 900 -
  // 224 - 24 = 652. At 899 the rail is ignored and the width is capped at 560; on wide windows the
  // cap is 760. The width never drops below 280, so 1000 - 824 - 24 = 152 is raised to it.
  const struct {
    double window, side;
    NoticeDialogBox box;
  } cases[] = {
      {899, 200, {24, 560}},   {900, 200, {224, 652}}, {2000, 80, {104, 760}},
      {1000, 800, {824, 280}}, {300, 0, {24, 280}},    {500, 0, {24, 452}},
  };
  for (const auto& c : cases) EXPECT_EQ(noticeDialogBox(c.window, c.side), c.box) << c.window << " " << c.side;
}

TEST(Notices, BannerFollowsThePopUpNoticeElseTheNewest) {
  Notices notices;
  EXPECT_EQ(notices.bannerHeadline(), QString()) << "nothing loaded";
  UserNotice popup;
  popup.id = 1;
  popup.title = "Pop";
  popup.show = 1;
  popup.tags = {"弹窗"};
  // Older than the other notice, 10 against 20, so it can win only by being a pop-up notice, not
  // by its date.
  popup.updatedAt = 10;
  UserNotice newest;
  newest.id = 2;
  newest.title = "Newest";
  newest.updatedAt = 20;
  notices.setNotices(std::vector<UserNotice>{newest, popup});
  EXPECT_EQ(notices.bannerHeadline(), QStringLiteral("Pop"));
  popup.show = 0;  // not shown: no pop-up notice, so the newest of all
  // The list holds copies, so the changed show value takes effect only when the notices are set
  // again.
  notices.setNotices(std::vector<UserNotice>{newest, popup});
  EXPECT_EQ(notices.bannerHeadline(), QStringLiteral("Newest"));
  // Emptying the list must also clear the headline, not leave the last one standing.
  notices.setNotices(std::vector<UserNotice>{});
  EXPECT_EQ(notices.bannerHeadline(), QString());
}

TEST(RegistrationEmail, SuffixWhitelistKeepsTheLocalPartAndChoosesListedDomains) {
  const QStringList list{QStringLiteral("a.example"), QStringLiteral("b.example")};
  const std::optional<QString> a = QStringLiteral("a.example");
  const std::optional<QString> b = QStringLiteral("b.example");
  const struct {
    QString text;
    QStringList whitelist;
    std::optional<QString> suffix;
    QString shown;
    std::optional<QString> chosen;
    QString sent;
  } cases[] = {
      {QStringLiteral("new@b.example"), list, a, QStringLiteral("new"), b, QStringLiteral("new@b.example")},
      {QStringLiteral("new@c.example"), list, a, QStringLiteral("new"), a, QStringLiteral("new@a.example")},
      {QStringLiteral("new@"), list, b, QStringLiteral("new"), b, QStringLiteral("new@b.example")},
      {QStringLiteral(" new "), list, a, QStringLiteral(" new "), a, QStringLiteral("new@a.example")},
      {QStringLiteral("x@b.example@y"), list, a, QStringLiteral("x"), b, QStringLiteral("x@b.example")},
      // No whitelist: the address stays as typed, trimmed when sent.
      {QStringLiteral(" new@c.example "),
       {},
       std::nullopt,
       QStringLiteral(" new@c.example "),
       std::nullopt,
       QStringLiteral("new@c.example")},
  };
  for (const auto& c : cases) {
    const WhitelistEmailInput next = normalizeWhitelistEmailInput(c.text, c.whitelist, c.suffix);
    EXPECT_EQ(next.text, c.shown) << c.text.toStdString();
    EXPECT_EQ(next.suffix, c.chosen) << c.text.toStdString();
    // Built from the normalised text and suffix, not the typed ones, so the two functions are
    // checked as a chain.
    EXPECT_EQ(fullRegistrationEmail(next.text, c.whitelist, next.suffix), c.sent) << c.text.toStdString();
  }
  // A new guest configuration keeps a listed choice, else takes the first.
  EXPECT_EQ(whitelistSuffixFor(list, b), b);
  EXPECT_EQ(whitelistSuffixFor(list, QStringLiteral("gone.example")), a);
  // Without a whitelist an earlier choice is dropped.
  EXPECT_EQ(whitelistSuffixFor({}, b), std::nullopt);
}

TEST(Invitations, CopiedCodeFollowsTheInviteLinkWithoutItsTrailingSlash) {
  // One trailing slash at most is removed and nothing is put between link and code, so "r//" keeps
  // one slash and "r/" runs straight into INV1. An empty link leaves the bare code.
  const struct {
    const char* link;
    const char* copied;
  } cases[] = {
      {"https://panel.example/#/register?code=", "https://panel.example/#/register?code=INV1"},
      {"https://panel.example/r/", "https://panel.example/rINV1"},
      {"https://panel.example/r//", "https://panel.example/r/INV1"},
      {"", "INV1"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(inviteCopyText(QString::fromUtf8(c.link), QStringLiteral("INV1")), QString::fromUtf8(c.copied)) << c.link;
}

}  // namespace
}  // namespace norvane::panel
