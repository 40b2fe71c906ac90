// Tickets, notices, commission withdrawal and the list pages' pull and
// empty states in the Norvane program against the test panel: what the
// user sees and what reaches the panel.
#include <QDesktopServices>
#include <QDir>
#include <QUrl>
#include <QUrlQuery>

#include "tests/app_e2e/panel_app_fixture.h"

namespace norvane::testing {
namespace {

// Stands in for the browser: the links the app asked to open.
class LinkCatcher : public QObject {
  Q_OBJECT
 public:
  QList<QUrl> opened;
 public slots:
  void open(const QUrl& url) { opened << url; }
};

const Json kTickets = Json::array({
    {{"id", 1},
     {"subject", "Help"},
     {"level", 1},
     {"status", 0},
     {"reply_status", 1},
     {"created_at", 1700000000},
     {"message",
      {{{"message", "first"}, {"created_at", 1700000000}, {"is_me", true}},
       {{"message", "We are on it"}, {"created_at", 1700000100}}}}},
    {{"id", 2},
     {"subject", "Old question"},
     {"level", 3},
     {"status", 1},
     {"reply_status", 1},
     {"created_at", 1690000000},
     {"message", {{{"message", "done"}, {"created_at", 1690000000}, {"is_me", true}}}}},
});

class SupportE2e : public AuthE2e {
 protected:
  void SetUp() override {
    AuthE2e::SetUp();
    if (IsSkipped()) return;
    server.control({{"panel", {{"tickets", kTickets}}}});
    for (const char* scheme : {"https", "mailto"})
      QDesktopServices::setUrlHandler(QLatin1String(scheme), &links, "open");
  }
  void TearDown() override {
    for (const char* scheme : {"https", "mailto"}) QDesktopServices::unsetUrlHandler(QLatin1String(scheme));
    AuthE2e::TearDown();
  }
  QStringList texts(const QString& name) const {
    QStringList out;
    for (QQuickItem* item : items(name)) out << item->property("text").toString();
    return out;
  }
  // The form body of the last request to `path`, decoded.
  QUrlQuery lastForm(const char* path) {
    const std::vector<Json> calls = server.requestsTo(path);
    if (calls.empty()) return {};
    const QString body = QString::fromStdString(calls.back()["body"].get<std::string>());
    return QUrlQuery(QString(body).replace(QLatin1Char('+'), QLatin1Char(' ')));
  }
  // A person drags the list down from its top and lets go.
  void pullDown(QQuickItem* list) {
    ASSERT_TRUE(list);
    const QPoint from = list->mapToScene(QPointF(list->width() / 2, 20)).toPoint();
    QTest::mousePress(window(), Qt::LeftButton, {}, from);
    for (int step = 1; step <= 20; ++step) QTest::mouseMove(window(), from + QPoint(0, step * 12), 10);
    QTest::mouseRelease(window(), Qt::LeftButton, {}, from + QPoint(0, 240), 10);
  }

  // The item drawn topmost at `scene`: the deepest visible one under it,
  // the later and higher-z sibling first; a container without a size is
  // looked through to its children.
  static QQuickItem* topmostAt(QQuickItem* item, QPointF scene) {
    QList<QQuickItem*> children = item->childItems();
    std::stable_sort(children.begin(), children.end(), [](QQuickItem* a, QQuickItem* b) { return a->z() < b->z(); });
    for (auto it = children.rbegin(); it != children.rend(); ++it) {
      QQuickItem* child = *it;
      if (!child->isVisible() || child->opacity() <= 0) continue;
      const bool sized = child->width() > 0 || child->height() > 0;
      if (sized && !child->contains(child->mapFromScene(scene))) continue;
      QQuickItem* hit = topmostAt(child, scene);
      if (sized || hit != child) return hit;
    }
    return item;
  }

  LinkCatcher links;
};

TEST_F(SupportE2e, TicketsOpenedRepliedClosedAndCreated) {
  signInToAccount();
  clickNamed(QStringLiteral("openTickets"));
  ASSERT_TRUE(waitForText(QStringLiteral("ticketSubject"), QStringLiteral("Old question"), 10000))
      << shownNames().toStdString();
  EXPECT_EQ(texts(QStringLiteral("ticketSubject")), (QStringList{"Help", "Old question"}));
  // Closed wins over replied; a level the panel does not name is "Unknown".
  EXPECT_EQ(texts(QStringLiteral("ticketStatus")), (QStringList{"Replied", "Closed"}));
  EXPECT_EQ(texts(QStringLiteral("ticketPriority")), (QStringList{"Priority: Medium", "Priority: Unknown"}));

  // The open ticket: both sides' messages and the reply bar.
  clickSettled(items(QStringLiteral("ticketCard")).at(0));
  ASSERT_TRUE(waitForItem(QStringLiteral("ticketReplyBar"))) << shownNames().toStdString();
  EXPECT_EQ(texts(QStringLiteral("ticketMessage")), (QStringList{"first", "We are on it"}));
  ASSERT_EQ(items(QStringLiteral("myMessage")).size(), 1);
  ASSERT_EQ(items(QStringLiteral("supportMessage")).size(), 1);
  EXPECT_GT(items(QStringLiteral("myMessage")).first()->x(), items(QStringLiteral("supportMessage")).first()->x())
      << "the user's message on the right";

  // Blanks send nothing; a reply is sent trimmed, the input empties and the
  // thread is fetched again with the reply at its end.
  typeInto(QStringLiteral("ticketReplyField"), QStringLiteral("   "));
  clickNamed(QStringLiteral("ticketSend"));
  QTest::qWait(500);
  EXPECT_EQ(requestsTo("/api/v1/user/ticket/reply"), 0);
  typeInto(QStringLiteral("ticketReplyField"), QStringLiteral(" Still slow "));
  clickNamed(QStringLiteral("ticketSend"));
  ASSERT_TRUE(
      waitUntil([&] { return texts(QStringLiteral("ticketMessage")).contains(QStringLiteral("Still slow")); }, 10000))
      << texts(QStringLiteral("ticketMessage")).join(QLatin1Char('|')).toStdString();
  EXPECT_EQ(lastForm("/api/v1/user/ticket/reply").queryItemValue(QStringLiteral("message")),
            QStringLiteral("Still slow"));
  QList<QQuickItem*> inputs;
  collect(items(QStringLiteral("ticketReplyField")).first(), QStringLiteral("authInput"), &inputs);
  EXPECT_EQ(inputs.first()->property("text").toString(), QString());

  // Closing the ticket's page loads the list again.
  const int listLoads = requestsTo("/api/v1/user/ticket/fetch");
  QTest::keyClick(window(), Qt::Key_Escape);
  ASSERT_TRUE(waitUntil([&] { return items(QStringLiteral("ticketDetailPage")).isEmpty(); }, 3000));
  EXPECT_TRUE(waitUntil([&] { return requestsTo("/api/v1/user/ticket/fetch") > listLoads; }, 5000));

  // A closed ticket shows its messages without the reply bar.
  clickSettled(items(QStringLiteral("ticketCard")).at(1));
  ASSERT_TRUE(waitForText(QStringLiteral("ticketMessage"), QStringLiteral("done"), 10000));
  EXPECT_TRUE(items(QStringLiteral("ticketReplyBar")).isEmpty());
  QTest::keyClick(window(), Qt::Key_Escape);
  ASSERT_TRUE(waitUntil([&] { return items(QStringLiteral("ticketDetailPage")).isEmpty(); }, 3000));

  // A new ticket: checked only when sent, then sent trimmed with its urgency.
  clickNamed(QStringLiteral("newTicketButton"));
  ASSERT_TRUE(waitForItem(QStringLiteral("ticketCreatePage")));
  clickNamed(QStringLiteral("ticketSubmitButton"));
  EXPECT_TRUE(waitForText(QStringLiteral("fieldError"), QStringLiteral("Please enter a subject"), 3000))
      << shownNames().toStdString();
  typeInto(QStringLiteral("ticketSubjectField"), QStringLiteral("  VPN down  "));
  clickNamed(QStringLiteral("ticketSubmitButton"));
  EXPECT_TRUE(waitForText(QStringLiteral("ticketDetailsError"), QStringLiteral("Please enter details"), 3000));
  EXPECT_EQ(requestsTo("/api/v1/user/ticket/save"), 0);
  typeInto(QStringLiteral("ticketDetailsField"), QStringLiteral("It stops at night"));
  clickNamed(QStringLiteral("ticketLevel2"));
  clickNamed(QStringLiteral("ticketSubmitButton"));
  // Success in its tone.
  StatusNotices* notices = AppController::instance()->notices();
  ASSERT_TRUE(waitUntil(
      [&] {
        return notices->currentText() == QStringLiteral("Ticket submitted") && notices->currentTone() == "success";
      },
      10000))
      << allTold().toStdString();
  ASSERT_TRUE(waitUntil([&] { return items(QStringLiteral("ticketCreatePage")).isEmpty(); }, 5000));
  const QUrlQuery sent = lastForm("/api/v1/user/ticket/save");
  EXPECT_EQ(sent.queryItemValue(QStringLiteral("subject")), QStringLiteral("VPN down"));
  EXPECT_EQ(sent.queryItemValue(QStringLiteral("message")), QStringLiteral("It stops at night"));
  EXPECT_EQ(sent.queryItemValue(QStringLiteral("level")), QStringLiteral("2"));
  EXPECT_TRUE(waitForText(QStringLiteral("ticketSubject"), QStringLiteral("VPN down"), 10000))
      << "the list loaded again";

  // A reply the panel refuses: its words in the error tone, the text kept.
  clickSettled(items(QStringLiteral("ticketCard")).at(0));
  ASSERT_TRUE(waitForItem(QStringLiteral("ticketReplyBar"))) << shownNames().toStdString();
  server.control({{"panel", {{"tickets", Json::array()}}}});
  typeInto(QStringLiteral("ticketReplyField"), QStringLiteral("Anyone"));
  clickNamed(QStringLiteral("ticketSend"));
  EXPECT_TRUE(waitUntil(
      [&] { return notices->currentText() == QString::fromUtf8("工单不存在") && notices->currentTone() == "error"; },
      10000))
      << allTold().toStdString();
  QList<QQuickItem*> kept;
  collect(items(QStringLiteral("ticketReplyField")).first(), QStringLiteral("authInput"), &kept);
  EXPECT_EQ(kept.first()->property("text").toString(), QStringLiteral("Anyone"));
}

const Json kNotices = Json::array({
    {{"id", 7},
     {"title", ""},
     {"content", "## Plans *renewed* for [everyone](example.com/news) - today"},
     {"img_url", "  "},
     {"created_at", 1700000000},
     {"updated_at", 1700000500}},
    {{"id", 8},
     {"title", "Maintenance"},
     {"content", "<p>Back <b>soon</b></p><blockquote>Thanks</blockquote>"},
     {"img_url", "PICTURE"},
     {"created_at", 1690000000},
     {"updated_at", 1690000000}},
});

// The ticket list that fails to load: the sheet shows the panel's words
// where "No tickets yet" would be (the user has tickets), and the failure is
// raised as a notice in the error tone, drawn above the open sheet.
TEST_F(SupportE2e, ATicketListThatFailsToLoadSaysSoInsteadOfNoTickets) {
  signInToAccount();
  server.control(
      {{"routes", {{"/api/v1/user/ticket/fetch", {{"status", 500}, {"json", {{"message", "工单服务暂不可用"}}}}}}}});
  clickNamed(QStringLiteral("openTickets"));
  const QString words = QString::fromUtf8("工单服务暂不可用");
  QQuickItem* message = waitForText(QStringLiteral("panelEmptyMessage"), words, 10000);
  ASSERT_TRUE(message) << texts(QStringLiteral("panelEmptyMessage")).join('|').toStdString();
  EXPECT_TRUE(waitTold(words)) << allTold().toStdString();
  EXPECT_TRUE(items(QStringLiteral("ticketCard")).isEmpty());
  EXPECT_FALSE(texts(QStringLiteral("panelEmptyMessage")).contains(QStringLiteral("No tickets yet")));
  // Above the sheet: the notice's text is what a click at its middle meets.
  QQuickItem* notice = waitForText(QStringLiteral("noticeText"), words, 5000);
  ASSERT_TRUE(notice) << shownNames().toStdString();
  const QPointF middle = notice->mapToScene(QPointF(notice->width() / 2, notice->height() / 2));
  QQuickItem* top = topmostAt(window()->contentItem(), middle);
  bool onTop = false;
  for (QQuickItem* item = top; item; item = item->parentItem()) onTop = onTop || item == notice->parentItem();
  EXPECT_TRUE(onTop) << "the notice is covered by " << (top ? top->metaObject()->className() : "nothing") << " "
                     << (top ? top->objectName().toStdString() : "");

  // Once the panel answers again, a refresh shows the two tickets.
  server.control({{"drop_routes", {"/api/v1/user/ticket/fetch"}}});
  clickNamed(QStringLiteral("ticketsRefresh"));
  EXPECT_TRUE(waitForText(QStringLiteral("ticketSubject"), QStringLiteral("Old question"), 10000))
      << shownNames().toStdString();
}

TEST_F(SupportE2e, NoticeCentreBannerAndDialog) {
  Json notices = kNotices;
  notices[1]["img_url"] = server.url("/picture.svg").toStdString();
  server.control({{"panel", {{"notices", notices}}}});
  start();
  waitForLoginReady();
  signIn(QStringLiteral("user@example.com"), QStringLiteral("secret-pass"));
  ASSERT_TRUE(waitUntil([&] { return shellShown(); }, 15000)) << allTold().toStdString();
  showPage(QStringLiteral("railEntry_dashboard"), PageLabel::dashboard);

  // The banner: the newest notice's plain words, marks gone (no pop-up
  // notice here).
  ASSERT_TRUE(waitForText(QStringLiteral("noticeBannerText"),
                          QStringLiteral("Plans renewed for everyone example.com/news today"), 15000))
      << textOf(QStringLiteral("noticeBannerText")).toStdString() << " / " << shownNames().toStdString();
  clickNamed(QStringLiteral("noticeBannerText"));
  ASSERT_TRUE(waitForItem(QStringLiteral("noticeConfirm"), 5000));
  // The shell's page list changes under the open dialog (as when the
  // subscription's proxies arrive after the sign-in, or a page is turned
  // off): the dashboard and its dialog stay.
  const QPointer<QQuickItem> confirm = waitForItem(QStringLiteral("noticeConfirm"));
  appContainer().update(appSettingProvider(), [](AppSettingProps props) {
    props.openLogs = !props.openLogs;
    return props;
  });
  QTest::qWait(500);
  ASSERT_TRUE(confirm) << "the dialog went away with the page list; shown: " << shownNames().toStdString();
  QList<QQuickItem*> shown;
  collect(items(QStringLiteral("noticeContent")).first(), QStringLiteral("richText"), &shown);
  ASSERT_FALSE(shown.isEmpty());
  // A link without a scheme opens as an https address.
  QMetaObject::invokeMethod(shown.first(), "linkActivated", Q_ARG(QString, QStringLiteral("example.com/news")));
  ASSERT_EQ(links.opened.size(), 1);
  EXPECT_EQ(links.opened.first(), QUrl(QStringLiteral("https://example.com/news")));
  clickNamed(QStringLiteral("noticeConfirm"));
  ASSERT_TRUE(waitUntil([&] { return items(QStringLiteral("noticeConfirm")).isEmpty(); }, 3000));

  // The notice centre: the panel's order, a picture box only where a
  // picture is named, the content once a card is opened.
  waitForNoNotice();
  clickNamed(QStringLiteral("noticeCenterAction"));
  ASSERT_TRUE(waitForText(QStringLiteral("noticeTitle"), QStringLiteral("Maintenance"), 10000))
      << shownNames().toStdString();
  EXPECT_EQ(texts(QStringLiteral("noticeDate")).size(), 2);
  ASSERT_EQ(items(QStringLiteral("noticePicture")).size(), 1);
  EXPECT_TRUE(items(QStringLiteral("noticeCardContent")).isEmpty());
  clickSettled(items(QStringLiteral("noticeCard")).at(1));
  ASSERT_TRUE(waitForItem(QStringLiteral("noticeCardContent"), 3000));
  QList<QQuickItem*> blocks;
  collect(items(QStringLiteral("noticeCardContent")).first(), QStringLiteral("richText"), &blocks);
  QStringList words;
  for (QQuickItem* b : blocks) words << b->property("text").toString();
  EXPECT_EQ(words, (QStringList{"Back <b>soon</b>", "Thanks"}));
  // The picture arrives through the image cache.
  EXPECT_TRUE(waitUntil([&] { return imageShown(QStringLiteral("noticeImage")); }, 10000));

  // Pulling the list loads it again.
  const int loads = requestsTo("/api/v1/user/notice/fetch");
  QTest::qWait(500);
  QQuickItem* list = items(QStringLiteral("noticeCard")).first()->parentItem()->parentItem();
  pullDown(list);
  EXPECT_TRUE(waitUntil([&] { return requestsTo("/api/v1/user/notice/fetch") > loads; }, 5000));
}

TEST_F(SupportE2e, EmptyListsPullToLoadAgainAndTheBannerHidesWithoutNotices) {
  server.control({{"panel", {{"notices", Json::array()}, {"orders", Json::array()}}}});
  signInToAccount();
  clickNamed(QStringLiteral("openOrders"));
  ASSERT_TRUE(waitForText(QStringLiteral("panelEmptyMessage"), QStringLiteral("No data"), 10000))
      << shownNames().toStdString();
  const int loads = requestsTo("/api/v1/user/order/fetch");
  QTest::qWait(500);
  pullDown(items(QStringLiteral("ordersEmpty")).first());
  EXPECT_TRUE(waitUntil([&] { return requestsTo("/api/v1/user/order/fetch") > loads; }, 5000));
  QTest::keyClick(window(), Qt::Key_Escape);
  ASSERT_TRUE(waitUntil([&] { return items(QStringLiteral("ordersPage")).isEmpty(); }, 3000));

  showPage(QStringLiteral("railEntry_dashboard"), PageLabel::dashboard);
  ASSERT_TRUE(waitUntil([&] { return requestsTo("/api/v1/user/notice/fetch") > 0; }, 10000));
  QTest::qWait(500);
  EXPECT_TRUE(items(QStringLiteral("noticeBanner")).isEmpty()) << "no room taken without notices";
  clickNamed(QStringLiteral("noticeCenterAction"));
  EXPECT_TRUE(waitForText(QStringLiteral("panelEmptyMessage"), QStringLiteral("No notices"), 10000))
      << shownNames().toStdString();
}

TEST_F(SupportE2e, CommissionWithdrawalAndItsClosedState) {
  server.control({{"panel",
                   {{"comm_config",
                     {{"withdraw_methods", {"alipay", "usdt"}}, {"currency_symbol", "$"}, {"withdraw_close", 0}}}}}});
  signInToAccount();
  clickNamed(QStringLiteral("openInvitations"));
  ASSERT_TRUE(waitForText(QStringLiteral("inviteCode"), QStringLiteral("INV1"), 10000)) << shownNames().toStdString();
  clickNamed(QStringLiteral("withdrawButton"));
  ASSERT_TRUE(waitForItem(QStringLiteral("withdrawDialog")));
  // No account: nothing is sent and the dialog stays.
  clickNamed(QStringLiteral("withdrawConfirm"));
  QTest::qWait(500);
  EXPECT_EQ(requestsTo("/api/v1/user/ticket/withdraw"), 0);
  ASSERT_FALSE(items(QStringLiteral("withdrawDialog")).isEmpty());
  // The second method, chosen in the method field.
  QQuickItem* methods = items(QStringLiteral("withdrawMethodField")).first();
  QMetaObject::invokeMethod(methods, "activated", Q_ARG(int, 1));
  methods->setProperty("currentIndex", 1);
  typeInto(QStringLiteral("withdrawAccountField"), QStringLiteral("wallet-9"));
  clickNamed(QStringLiteral("withdrawConfirm"));
  ASSERT_TRUE(waitTold(QStringLiteral("Withdrawal successful"))) << allTold().toStdString();
  const QUrlQuery sent = lastForm("/api/v1/user/ticket/withdraw");
  EXPECT_EQ(sent.queryItemValue(QStringLiteral("withdraw_account")), QStringLiteral("wallet-9"));
  EXPECT_EQ(sent.queryItemValue(QStringLiteral("withdraw_method")), QStringLiteral("usdt"));

  // Closed withdrawals: no button once the page loads again.
  server.control({{"panel", {{"comm_config", {{"withdraw_methods", {"alipay"}}, {"withdraw_close", 1}}}}}});
  waitForNoNotice();
  clickNamed(QStringLiteral("inviteRefresh"));
  EXPECT_TRUE(waitUntil([&] { return items(QStringLiteral("withdrawButton")).isEmpty(); }, 10000));
}

TEST_F(SupportE2e, TheCardOffersAPurchaseWithoutAPlanAndTheDashboardShowsIt) {
  server.control({{"panel", {{"subscribe_changes", {{"plan_id", nullptr}, {"plan", nullptr}}}}}});
  signInToAccount();
  ASSERT_TRUE(waitForText(QStringLiteral("planName"), QStringLiteral("No Plan"), 10000))
      << textOf(QStringLiteral("planName")).toStdString();
  EXPECT_TRUE(items(QStringLiteral("renewPlanButton")).isEmpty());
  EXPECT_TRUE(items(QStringLiteral("resetTrafficButton")).isEmpty());
  // Purchase: the shop opens with no plan's payment waiting.
  clickNamed(QStringLiteral("purchasePlanButton"));
  ASSERT_TRUE(waitUntil([&] { return appContainer().read(currentPageLabelProvider()) == PageLabel::shop; }, 5000));
  QTest::qWait(1000);
  EXPECT_TRUE(items(QStringLiteral("paymentStepTitle")).isEmpty());
  // The dashboard carries the same card.
  showPage(QStringLiteral("railEntry_dashboard"), PageLabel::dashboard);
  QQuickItem* slot = waitForItem(QStringLiteral("accountCard"));
  ASSERT_TRUE(slot);
  QList<QQuickItem*> cards;
  collect(slot, QStringLiteral("planName"), &cards);
  ASSERT_EQ(cards.size(), 1);
  EXPECT_EQ(cards.first()->property("text").toString(), QStringLiteral("No Plan"));
}

TEST_F(SupportE2e, RegistrationEmailUnderASuffixWhitelist) {
  server.control({{"panel", {{"email_whitelist", {"a.example", "b.example"}}}}});
  start();
  waitForLoginReady();
  clickNamed(QStringLiteral("openRegister"));
  waitForPage(QStringLiteral("registerPage"));
  ASSERT_TRUE(waitForText(QStringLiteral("emailSuffixShown"), QStringLiteral("@a.example"), 10000))
      << shownNames().toStdString();
  // The API route's button in the narrow page's top row only.
  EXPECT_TRUE(items(QStringLiteral("apiRouteStatus")).isEmpty());
  window()->resize(480, 720);
  EXPECT_TRUE(waitForItem(QStringLiteral("apiRouteStatus"), 3000)) << shownNames().toStdString();
  window()->resize(1000, 720);
  QTest::qWait(300);
  QList<QQuickItem*> inputs;
  collect(items(QStringLiteral("emailField")).first(), QStringLiteral("authInput"), &inputs);
  QQuickItem* input = inputs.first();
  // A pasted address: a listed domain is chosen, another one dropped.
  input->setProperty("text", QStringLiteral("new@b.example"));
  EXPECT_EQ(input->property("text").toString(), QStringLiteral("new"));
  EXPECT_EQ(textOf(QStringLiteral("emailSuffixShown")), QStringLiteral("@b.example"));
  input->setProperty("text", QStringLiteral("new@other.example"));
  EXPECT_EQ(input->property("text").toString(), QStringLiteral("new"));
  EXPECT_EQ(textOf(QStringLiteral("emailSuffixShown")), QStringLiteral("@b.example"));
  // Typing the at sign leaves it out at once.
  click(input);
  QTest::keyClick(window(), '@');
  EXPECT_EQ(input->property("text").toString(), QStringLiteral("new"));
  // The menu's first suffix.
  clickNamed(QStringLiteral("emailSuffixSelector"));
  ASSERT_TRUE(waitForItem(QStringLiteral("emailSuffixEntry"), 3000));
  clickSettled(items(QStringLiteral("emailSuffixEntry")).first());
  ASSERT_TRUE(waitForText(QStringLiteral("emailSuffixShown"), QStringLiteral("@a.example"), 3000))
      << shownNames().toStdString();
  ASSERT_TRUE(waitUntil([&] { return items(QStringLiteral("emailSuffixEntry")).isEmpty(); }, 3000));

  typeInto(QStringLiteral("passwordField"), QStringLiteral("newpass123"));
  clickNamed(QStringLiteral("registerButton"));
  ASSERT_TRUE(waitTold(QStringLiteral("Registration successful"), 15000)) << allTold().toStdString();
  const std::vector<Json> sent = server.requestsTo("/api/v1/passport/auth/register");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Json::parse(sent.front()["body"].get<std::string>()).value("email", ""), "new@a.example");
}

// A list page opened on a slow panel shows a turning spinner in the middle
// of the window instead of its body until the first answer, then its
// content and no spinner.
TEST_F(SupportE2e, EachListPageShowsASpinnerInsteadOfItsBodyUntilItsFirstLoadEnds) {
  signInToAccount();
  server.control({{"panel", {{"delay", 2}}}});
  struct Page {
    const char* entry;
    const char* page;
    const char* content;
  };
  for (const Page& p :
       {Page{"openOrders", "ordersPage", "orderCard"}, Page{"openTrafficDetails", "trafficDetailsPage", "trafficCard"},
        Page{"openInvitations", "invitePage", "inviteCode"}, Page{"openTickets", "ticketsPage", "ticketCard"}}) {
    clickNamed(QLatin1String(p.entry));
    ASSERT_TRUE(waitForItem(QLatin1String(p.page), 3000)) << p.page;
    QQuickItem* spinner = waitForItem(QStringLiteral("panelBlockingLoad"), 1500);
    ASSERT_TRUE(spinner) << p.page << ": " << shownNames().toStdString();
    EXPECT_TRUE(spinner->property("running").toBool()) << p.page;
    const QPointF centre = spinner->mapToScene(QPointF(spinner->width() / 2, spinner->height() / 2));
    const QQuickItem* page = items(QLatin1String(p.page)).first();
    const QPointF pageCentre = page->mapToScene(QPointF(page->width() / 2, page->height() / 2));
    EXPECT_LT(std::abs(centre.x() - pageCentre.x()), 40) << p.page;
    EXPECT_TRUE(items(QLatin1String(p.content)).isEmpty()) << p.page << ": the body waits";
    ASSERT_TRUE(waitForItem(QLatin1String(p.content), 15000)) << p.page << ": " << shownNames().toStdString();
    EXPECT_TRUE(items(QStringLiteral("panelBlockingLoad")).isEmpty()) << p.page;
    QTest::keyClick(window(), Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return items(QLatin1String(p.page)).isEmpty(); }, 3000)) << p.page;
  }
}

class SupportLooks : public InLook<SupportE2e> {};

// The account's list pages in each look, saved for a person to look at.
TEST_P(SupportLooks, Screens) {
  const Look look = GetParam();
  Json notices = kNotices;
  notices[1]["img_url"] = server.url("/picture.svg").toStdString();
  server.control({{"panel", {{"notices", notices}}}});
  signInToAccount();
  window()->resize(look.width, 760);
  const auto save = [&](const char* what) { saveShot("support", what, 900); };
  const auto visit = [&](const char* entry, const char* page, const char* shown, const char* what) {
    clickNamed(QLatin1String(entry));
    ASSERT_TRUE(waitForItem(QLatin1String(shown), 10000)) << shownNames().toStdString();
    save(what);
    QTest::keyClick(window(), Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return items(QLatin1String(page)).isEmpty(); }, 3000));
  };
  save("account");
  visit("openOrders", "ordersPage", "orderCard", "orders");
  visit("openTrafficDetails", "trafficDetailsPage", "trafficCard", "traffic");
  visit("openInvitations", "invitePage", "inviteCode", "invitations");
  clickNamed(QStringLiteral("openTickets"));
  ASSERT_TRUE(waitForItem(QStringLiteral("ticketCard"), 10000));
  save("tickets");
  click(items(QStringLiteral("ticketCard")).at(0));
  ASSERT_TRUE(waitForItem(QStringLiteral("ticketReplyBar"), 10000));
  save("ticket");
  QTest::keyClick(window(), Qt::Key_Escape);
  ASSERT_TRUE(waitUntil([&] { return items(QStringLiteral("ticketDetailPage")).isEmpty(); }, 3000));
  clickNamed(QStringLiteral("newTicketButton"));
  ASSERT_TRUE(waitForItem(QStringLiteral("ticketCreatePage")));
  save("ticket_form");
  QTest::keyClick(window(), Qt::Key_Escape);
  ASSERT_TRUE(waitUntil([&] { return items(QStringLiteral("ticketCreatePage")).isEmpty(); }, 3000));
  QTest::keyClick(window(), Qt::Key_Escape);
  ASSERT_TRUE(waitUntil([&] { return items(QStringLiteral("ticketsPage")).isEmpty(); }, 3000));
  // The rail is on wide windows only.
  window()->resize(1000, 760);
  showPage(QStringLiteral("railEntry_dashboard"), PageLabel::dashboard);
  window()->resize(look.width, 760);
  ASSERT_TRUE(waitForItem(QStringLiteral("noticeBannerText"), 10000));
  save("dashboard");
  clickNamed(QStringLiteral("noticeCenterAction"));
  ASSERT_TRUE(waitForItem(QStringLiteral("noticeCard"), 10000));
  clickSettled(items(QStringLiteral("noticeCard")).at(1));
  ASSERT_TRUE(waitForItem(QStringLiteral("noticeCardContent"), 3000));
  save("notices");
}

INSTANTIATE_TEST_SUITE_P(, SupportLooks, panelLooks(), lookName);

}  // namespace
}  // namespace norvane::testing

#include "support_e2e_test.moc"
