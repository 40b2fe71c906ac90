// The shop in the Norvane program against the test panel: the plans, buying
// one and paying through the browser or a QR code, the order followed to
// paid, cancelled and failed, leaving a created order, and the renewal
// from the account card. The payment link reaches the system's URL handler
// (replaced here by the test's), and the QR code on screen is read back by
// zbarimg.
#include <QDesktopServices>
#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QUrl>

#include "app/panel/pages/panel_auth.h"
#include "tests/app_e2e/panel_app_fixture.h"

namespace norvane::testing {
namespace {

// Stands in for the browser: the links the app asked to open.
class BrowserStandIn : public QObject {
  Q_OBJECT
 public:
  QList<QUrl> opened;
 public slots:
  void open(const QUrl& url) { opened << url; }
};

const Json kPlans = Json::array({
    {{"id", 1},
     {"name", "Basic"},
     {"transfer_enable", 100},
     {"month_price", 1000},
     {"quarter_price", "2700"},
     {"reset_price", 500},
     {"speed_limit", 300},
     {"device_limit", 3},
     {"content", R"([{"feature":"All regions","support":true},{"feature":"Streaming","support":1}])"}},
    {{"id", 2},
     {"name", "Pro"},
     {"transfer_enable", 300},
     {"year_price", "9900"},
     {"capacity_limit", 5},
     {"content", "<h3>Fast</h3><p>Dedicated <b>lines</b> <a href=\"https://example.com/x\">details</a></p>"}},
    {{"id", 3}, {"name", "Gone"}, {"transfer_enable", 10}, {"month_price", 100}, {"capacity_limit", 0}},
});

class ShopE2e : public AuthE2e {
 protected:
  void SetUp() override {
    AuthE2e::SetUp();
    if (IsSkipped()) return;
    server.control({{"panel", {{"plans", kPlans}}}});
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &browser, "open");
  }
  void TearDown() override {
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    AuthE2e::TearDown();
  }
  void signInToShop() {
    start();
    waitForLoginReady();
    signIn(QStringLiteral("user@example.com"), QStringLiteral("secret-pass"));
    ASSERT_TRUE(waitUntil([&] { return shellShown(); }, 15000)) << allTold().toStdString();
    showPage(QStringLiteral("railEntry_shop"), PageLabel::shop);
    ASSERT_TRUE(waitForText(QStringLiteral("planName"), QStringLiteral("Pro"), 10000)) << shownNames().toStdString();
  }
  QStringList texts(const QString& name) const {
    QStringList out;
    for (QQuickItem* item : items(name)) out << item->property("text").toString();
    return out;
  }
  // Clicks the category chip `index`; it shows as selected.
  void pickCategory(int index) {
    const QString name = QStringLiteral("categoryChip%1").arg(index);
    clickNamed(name);
    ASSERT_TRUE(
        waitUntil([&] { return waitForItem(name, 0) && waitForItem(name, 0)->property("selected").toBool(); }, 3000))
        << name.toStdString() << " never selected";
  }
  bool sheetOpen() const { return !items(QStringLiteral("paymentStepTitle")).isEmpty(); }
  // Opens the payment sheet of the plan card at `index`.
  void buy(int index) {
    ASSERT_TRUE(waitUntil([&] { return items(QStringLiteral("buyNowButton")).size() > index; }, 5000));
    clickSettled(items(QStringLiteral("buyNowButton")).at(index));
    ASSERT_TRUE(waitUntil([&] { return sheetOpen(); }, 5000)) << shownNames().toStdString();
  }
  void typeCoupon(const QString& code) { typeInto(QStringLiteral("couponField"), code); }
  // Places the order and waits for the method step.
  void placeOrder() {
    clickNamed(QStringLiteral("placeOrderButton"));
    ASSERT_TRUE(waitUntil([&] { return !items(QStringLiteral("payButton")).isEmpty(); }, 10000))
        << textOf(QStringLiteral("paymentError")).toStdString();
  }
  bool resultIs(const QString& text, int limitMs) {
    return waitForText(QStringLiteral("paymentResult"), text, limitMs) != nullptr;
  }
  void closeResult() {
    clickNamed(QStringLiteral("paymentDone"));
    ASSERT_TRUE(waitUntil([&] { return !sheetOpen(); }, 3000));
  }
  // The JSON body of the last request to `path`.
  Json lastBody(const char* path) {
    const std::vector<Json> calls = server.requestsTo(path);
    return calls.empty() ? Json() : Json::parse(calls.back()["body"].get<std::string>(), nullptr, false);
  }

  BrowserStandIn browser;
};

TEST_F(ShopE2e, PlansCategoriesAndCards) {
  signInToShop();
  EXPECT_EQ(texts(QStringLiteral("planName")), (QStringList{"Basic", "Pro", "Gone"}));
  EXPECT_EQ(texts(QStringLiteral("planPrice")), (QStringList{"10.00", "99.00", "1.00"}));
  EXPECT_EQ(texts(QStringLiteral("planBadge")), (QStringList{"Limited Stock: 5", "Sold Out"}));
  // The features: a support of 1 is no support.
  QList<QQuickItem*> features = items(QStringLiteral("planFeature"));
  ASSERT_EQ(features.size(), 2);
  EXPECT_FALSE(features[0]->property("font").value<QFont>().strikeOut());
  EXPECT_TRUE(features[1]->property("font").value<QFont>().strikeOut());
  // The sold-out plan cannot be bought.
  QList<QQuickItem*> buttons = items(QStringLiteral("buyNowButton"));
  ASSERT_EQ(buttons.size(), 3);
  EXPECT_FALSE(buttons[2]->isEnabled());
  EXPECT_EQ(buttons[2]->property("text").toString(), QStringLiteral("Sold Out"));

  // One-time plans: none; cyclical: all three.
  pickCategory(2);
  EXPECT_TRUE(waitForItem(QStringLiteral("noAvailablePlans"), 3000));
  pickCategory(1);
  EXPECT_TRUE(waitUntil([&] { return items(QStringLiteral("planCard")).size() == 3; }, 3000));

  // A failing load shows the panel's message and Retry, which loads again.
  server.control({{"panel", {{"fail_status", 500}}}});
  waitForNoNotice();  // the sign-in's notice covers the bar
  clickNamed(QStringLiteral("shopRefresh"));
  EXPECT_TRUE(waitForItem(QStringLiteral("shopRetry"), 10000)) << shownNames().toStdString();
  EXPECT_TRUE(items(QStringLiteral("planCard")).isEmpty());
  server.control({{"panel", {{"fail_status", nullptr}}}});
  clickNamed(QStringLiteral("shopRetry"));
  EXPECT_TRUE(waitForText(QStringLiteral("planName"), QStringLiteral("Pro"), 10000));
}

TEST_F(ShopE2e, PayByLinkWithCouponUntilPaid) {
  // Every text shown in the window (labels, buttons, field hints).
  const auto shownTexts = [&] {
    QStringList texts;
    forEachShown(window()->contentItem(), [&](QQuickItem* item) {
      for (const char* property : {"text", "label", "placeholderText"}) {
        const QVariant value = item->property(property);
        if (value.typeId() == QMetaType::QString && !value.toString().isEmpty()) texts << value.toString();
      }
    });
    return texts;
  };
  const auto expectShown = [&](std::initializer_list<const char*> labels) {
    const QStringList texts = shownTexts();
    for (const char* label : labels)
      EXPECT_TRUE(texts.contains(QString::fromUtf8(label)))
          << label << " is not shown: " << texts.join(" | ").toStdString();
  };
  signInToShop();
  buy(0);
  EXPECT_EQ(textOf(QStringLiteral("amountTotalValue")), QString::fromUtf8("￥10.00"));
  expectShown(
      {"Order Confirmation", "Select Period", "Coupon Code", "Verify", "Product Price", "Total", "Place Order"});
  // A refused coupon shows the panel's word; a good one takes 10 %.
  typeCoupon(QStringLiteral("BAD"));
  clickNamed(QStringLiteral("couponVerify"));
  EXPECT_TRUE(waitForText(QStringLiteral("couponError"), QString::fromUtf8("优惠券无效"), 10000));
  clickNamed(QStringLiteral("period_quarter_price"));
  typeCoupon(QStringLiteral("SAVE10"));
  clickNamed(QStringLiteral("couponVerify"));
  EXPECT_TRUE(waitForText(QStringLiteral("amountDiscountValue"), QString::fromUtf8("-¥2.70"), 10000));
  EXPECT_EQ(textOf(QStringLiteral("toPayValue")), QString::fromUtf8("￥24.30"));
  expectShown({"Discount"});

  placeOrder();
  EXPECT_EQ(lastBody("/api/v1/user/order/save"),
            (Json{{"period", "quarter_price"}, {"plan_id", 1}, {"coupon_code", "SAVE10"}}));
  EXPECT_EQ(textOf(QStringLiteral("payButton")), QStringLiteral("Pay"));
  EXPECT_TRUE(waitForItem(QStringLiteral("method_1")));
  EXPECT_TRUE(waitForItem(QStringLiteral("method_2")));
  expectShown({"Select Payment Method", "Product Price", "Discount", "Total", "Pay"});

  // The panel's payment link goes to the browser; the order is then paid.
  clickNamed(QStringLiteral("payButton"));
  ASSERT_TRUE(waitUntil([&] { return !browser.opened.isEmpty(); }, 10000)) << textOf("paymentError").toStdString();
  EXPECT_EQ(browser.opened.front(), QUrl(QStringLiteral("https://pay.example/T2")));
  EXPECT_EQ(lastBody("/api/v1/user/order/checkout"), (Json{{"trade_no", "T2"}, {"method", "1"}}));
  EXPECT_TRUE(resultIs(QStringLiteral("Payment Successful"), 20000)) << shownNames().toStdString();
  closeResult();
}

// Narrowing the window past 600 px and widening it again swaps the side
// rail and the bottom bar under the open sheet: the same sheet stays open
// with what was typed in it, and the payment goes on from there.
TEST_F(ShopE2e, TheOpenSheetAndItsCouponOutliveNarrowingAndWidening) {
  signInToShop();
  waitForNoNotice();
  buy(0);
  clickNamed(QStringLiteral("period_quarter_price"));
  typeCoupon(QStringLiteral("SAVE10"));
  const QPointer<QQuickItem> title = waitForItem(QStringLiteral("paymentStepTitle"));
  ASSERT_TRUE(title);
  for (const int width : {420, 1000}) {
    window()->resize(width, 720);
    const bool narrow = width <= 600;
    ASSERT_TRUE(waitUntil(
        [&] {
          return items(QStringLiteral("bottomBar")).isEmpty() != narrow &&
                 items(QStringLiteral("sideRail")).isEmpty() == narrow;
        },
        10000))
        << width << "; shown: " << shownNames().toStdString();
    QTest::qWait(500);  // what the new layout rebuilds has been rebuilt
    EXPECT_TRUE(title && title->isVisible()) << width << ": the sheet went away; shown: " << shownNames().toStdString();
    QList<QQuickItem*> inputs;
    if (QQuickItem* field = waitForItem(QStringLiteral("couponField"), 0))
      collect(field, QStringLiteral("authInput"), &inputs);
    ASSERT_EQ(inputs.size(), 1) << width << "; shown: " << shownNames().toStdString();
    EXPECT_EQ(inputs.first()->property("text").toString(), QStringLiteral("SAVE10")) << width;
  }
  clickNamed(QStringLiteral("couponVerify"));
  EXPECT_TRUE(waitForText(QStringLiteral("amountDiscountValue"), QString::fromUtf8("-¥2.70"), 10000));
  placeOrder();
  EXPECT_EQ(lastBody("/api/v1/user/order/save"),
            (Json{{"period", "quarter_price"}, {"plan_id", 1}, {"coupon_code", "SAVE10"}}));
  clickNamed(QStringLiteral("payButton"));
  ASSERT_TRUE(waitUntil([&] { return !browser.opened.isEmpty(); }, 10000)) << textOf("paymentError").toStdString();
  EXPECT_TRUE(resultIs(QStringLiteral("Payment Successful"), 20000)) << shownNames().toStdString();
  closeResult();
}

// A sign-out while the sheet is open (here through the session's own
// sign-out call, with its question) takes the shop away for good: the
// sheet goes with it, nothing is left over the sign-in page, and after
// signing in again the shop opens a new, empty sheet.
TEST_F(ShopE2e, ASignOutTakesTheOpenSheetAway) {
  signInToShop();
  waitForNoNotice();
  buy(0);
  typeCoupon(QStringLiteral("SAVE10"));
  QMetaObject::invokeMethod(panel::PanelAuth::instance(), "logout");
  clickNamed(QStringLiteral("messageConfirm"));
  ASSERT_TRUE(waitForItem(QStringLiteral("loginPage"), 15000)) << shownNames().toStdString();
  EXPECT_TRUE(waitUntil([&] { return !popupOpen(); }, 3000)) << "left over: " << shownNames().toStdString();
  EXPECT_FALSE(sheetOpen());

  waitForLoginReady();
  signIn(QStringLiteral("user@example.com"), QStringLiteral("secret-pass"));
  ASSERT_TRUE(waitUntil([&] { return shellShown(); }, 15000)) << allTold().toStdString();
  showPage(QStringLiteral("railEntry_shop"), PageLabel::shop);
  waitForNoNotice();
  buy(0);
  QList<QQuickItem*> inputs;
  collect(waitForItem(QStringLiteral("couponField")), QStringLiteral("authInput"), &inputs);
  ASSERT_EQ(inputs.size(), 1) << shownNames().toStdString();
  EXPECT_EQ(inputs.first()->property("text").toString(), QString());
}

// In the narrow layout a page opened from the account page covers the
// whole window; a sign-out takes it away with the shell.
TEST_F(ShopE2e, ASignOutTakesAwayAPageOpenedOverTheNarrowWindow) {
  signInToShop();
  window()->resize(420, 720);
  ASSERT_TRUE(waitForItem(QStringLiteral("bottomBar"))) << shownNames().toStdString();
  waitForNoNotice();
  clickSettled(items(QStringLiteral("navigationDestination")).last());  // the account
  ASSERT_TRUE(waitUntil([&] { return appContainer().read(currentPageLabelProvider()) == PageLabel::account; }, 3000));
  clickNamed(QStringLiteral("openOrders"));
  ASSERT_TRUE(waitForItem(QStringLiteral("ordersPage"), 10000)) << shownNames().toStdString();
  QMetaObject::invokeMethod(panel::PanelAuth::instance(), "logout");
  clickNamed(QStringLiteral("messageConfirm"));
  ASSERT_TRUE(waitForItem(QStringLiteral("loginPage"), 15000)) << shownNames().toStdString();
  EXPECT_TRUE(waitUntil([&] { return items(QStringLiteral("ordersPage")).isEmpty(); }, 3000))
      << "left over: " << shownNames().toStdString();
  QQuickItem* root = waitForItem(QStringLiteral("rootNavigator"), 0);
  ASSERT_TRUE(root);
  EXPECT_TRUE(waitUntil([&] { return root->property("depth").toInt() == 0; }, 3000))
      << root->property("depth").toInt() << " pages left on the window's stack";
}

TEST_F(ShopE2e, PayByQrCodeUntilCancelledAndABrowserPaymentThatFails) {
  server.control(
      {{"panel",
        {{"checkout_answer", {{"type", 0}, {"data", "weixin://wxpay/bizpayurl?pr=QR42"}}}, {"balance", "300"}}}});
  signInToShop();
  buy(1);
  // The balance pays part of it.
  EXPECT_TRUE(waitForText(QStringLiteral("amountBalanceValue"), QString::fromUtf8("-¥3.00"), 10000));
  EXPECT_EQ(textOf(QStringLiteral("toPayValue")), QString::fromUtf8("￥96.00"));
  placeOrder();
  clickNamed(QStringLiteral("payButton"));
  ASSERT_TRUE(waitUntil(
      [&] {
        const QList<QQuickItem*> codes = items(QStringLiteral("paymentQrCode"));
        return !codes.isEmpty() && codes.first()->property("status").toInt() == 1;
      },
      10000))
      << shownNames().toStdString();
  EXPECT_FALSE(items(QStringLiteral("checkPaymentButton")).first()->property("enabled").toBool() &&
               !items(QStringLiteral("checkPaymentButton")).first()->property("loading").toBool())
      << "the manual check waits while the automatic ones run";
  QTest::qWait(500);
  // What a phone's camera reads from the screen.
  QTemporaryDir dir;
  const QString shot = dir.filePath(QStringLiteral("qr.png"));
  ASSERT_TRUE(window()->grabWindow().save(shot));
  QProcess zbar;
  zbar.start(QStringLiteral("zbarimg"), {QStringLiteral("--raw"), QStringLiteral("-q"), shot});
  ASSERT_TRUE(zbar.waitForFinished(20000));
  EXPECT_EQ(QString::fromUtf8(zbar.readAllStandardOutput()).trimmed(),
            QStringLiteral("weixin://wxpay/bizpayurl?pr=QR42"));
  EXPECT_TRUE(browser.opened.isEmpty());

  // The panel cancels the order: the sheet says so.
  server.control({{"panel", {{"order_status", {{"T2", 2}}}}}});
  EXPECT_TRUE(resultIs(QStringLiteral("Order Cancelled"), 10000)) << shownNames().toStdString();
  closeResult();

  // A browser payment whose status checks keep failing: after five of them
  // the sheet gives up.
  server.control({{"panel",
                   {{"checkout_answer", {{"type", 1}, {"data", "https://pay.example/slow"}}},
                    {"order_status", {{"T3", "error"}}}}}});
  buy(0);
  placeOrder();
  clickNamed(QStringLiteral("payButton"));
  EXPECT_TRUE(waitForItem(QStringLiteral("checkingPayment"), 10000));
  EXPECT_TRUE(resultIs(QStringLiteral("Payment request failed"), 20000)) << shownNames().toStdString();
  const auto checksOf = [&](const char* trade) {
    int count = 0;
    for (const Json& call : server.requestsTo("/api/v1/user/order/check"))
      count += call["query"].get<std::string>().find(trade) != std::string::npos;
    return count;
  };
  EXPECT_EQ(checksOf("T3"), 5);
  closeResult();
}

TEST_F(ShopE2e, LeavingACreatedOrderAsksAndRenewalOpensFromTheAccountCard) {
  // 95 % of the allowance used and a reset price: the card offers the reset.
  server.control({{"panel",
                   {{"subscribe_changes",
                     {{"u", 95},
                      {"d", 5},
                      {"transfer_enable", 100},
                      {"plan", {{"id", 1}, {"name", "Basic"}, {"reset_price", 500}}}}}}}});
  signInToShop();
  buy(0);
  // Before an order exists the sheet closes at once.
  clickNamed(QStringLiteral("paymentClose"));
  ASSERT_TRUE(waitUntil([&] { return !sheetOpen(); }, 3000));
  buy(0);
  placeOrder();
  clickNamed(QStringLiteral("paymentClose"));
  ASSERT_TRUE(waitForItem(QStringLiteral("leaveCancel"), 3000));
  clickNamed(QStringLiteral("leaveCancel"));
  QTest::qWait(500);
  EXPECT_TRUE(sheetOpen());
  clickNamed(QStringLiteral("paymentClose"));
  clickNamed(QStringLiteral("leaveConfirm"));
  EXPECT_TRUE(waitUntil([&] { return !sheetOpen(); }, 3000));

  // Renewal from the account card: the shop opens the sheet of the user's
  // plan with all its periods; the reset offers only the reset.
  showPage(QStringLiteral("railEntry_account"), PageLabel::account);
  clickNamed(QStringLiteral("renewPlanButton"));
  ASSERT_TRUE(waitUntil([&] { return sheetOpen(); }, 10000)) << shownNames().toStdString();
  EXPECT_TRUE(waitForItem(QStringLiteral("period_month_price"), 3000));
  EXPECT_TRUE(waitForItem(QStringLiteral("period_quarter_price"), 3000));
  EXPECT_TRUE(items(QStringLiteral("period_reset_price")).isEmpty());
  clickNamed(QStringLiteral("paymentClose"));
  ASSERT_TRUE(waitUntil([&] { return !sheetOpen(); }, 3000));
  showPage(QStringLiteral("railEntry_account"), PageLabel::account);
  clickNamed(QStringLiteral("resetTrafficButton"));
  ASSERT_TRUE(waitUntil([&] { return sheetOpen(); }, 10000)) << shownNames().toStdString();
  EXPECT_TRUE(waitForItem(QStringLiteral("period_reset_price"), 3000));
  EXPECT_TRUE(items(QStringLiteral("period_month_price")).isEmpty());
}

TEST_F(ShopE2e, OrdersPaidAgainAndCancelledAndTrafficRecords) {
  server.control(
      {{"panel",
        {{"orders",
          {{{"trade_no", "T1"},
            {"status", 0},
            {"total_amount", 1000},
            {"period", "month_price"},
            {"created_at", 1700000000},
            {"plan", {{"id", 1}, {"name", "Basic"}}}},
           {{"trade_no", "T7"}, {"status", 4}, {"total_amount", "1,250"}, {"type", 2}, {"created_at", 1700000000}},
           {{"trade_no", "T8"},
            {"status", 0},
            {"total_amount", 500},
            {"surplus_amount", 500},
            {"created_at", 1700000000},
            {"plan", {{"id", 2}, {"name", "Pro"}}}}}}}}});
  signInToShop();
  showPage(QStringLiteral("railEntry_account"), PageLabel::account);
  waitForNoNotice();
  clickNamed(QStringLiteral("openOrders"));
  ASSERT_TRUE(waitForText(QStringLiteral("orderTitle"), QStringLiteral("Basic"), 10000)) << shownNames().toStdString();
  EXPECT_EQ(texts(QStringLiteral("orderTitle")), (QStringList{"Basic", "Order History (Renewal)", "Pro"}));
  EXPECT_EQ(texts(QStringLiteral("orderStatus")),
            (QStringList{"Pending Payment", "Offset/Credited", "Pending Payment"}));
  EXPECT_EQ(texts(QStringLiteral("orderTotal")), (QStringList{"¥10.0", "¥12.50", "¥5.0"}));
  EXPECT_EQ(items(QStringLiteral("orderPay")).size(), 2) << "only pending orders are paid";

  // Paying T1 again with the card: the browser, then the panel says paid.
  clickSettled(items(QStringLiteral("orderPay")).first());
  // The first method offered is picked already: Pay works at once.
  ASSERT_TRUE(waitForItem(QStringLiteral("orderMethod_1"))) << shownNames().toStdString();
  EXPECT_TRUE(
      waitUntil([&] { return items(QStringLiteral("orderMethod_1")).first()->property("checked").toBool(); }, 3000));
  EXPECT_TRUE(itemEnabled(QStringLiteral("orderMethodPay")));
  clickNamed(QStringLiteral("orderMethod_2"));
  clickNamed(QStringLiteral("orderMethodPay"));
  ASSERT_TRUE(waitUntil([&] { return !browser.opened.isEmpty(); }, 10000)) << allTold().toStdString();
  EXPECT_EQ(browser.opened.front(), QUrl(QStringLiteral("https://pay.example/T1")));
  EXPECT_EQ(lastBody("/api/v1/user/order/checkout"), (Json{{"trade_no", "T1"}, {"method", "2"}}));
  EXPECT_TRUE(waitTold(QStringLiteral("Payment Successful"), 20000)) << allTold().toStdString();

  // Cancelling T8 after confirming.
  clickSettled(items(QStringLiteral("orderCancel")).last());
  clickNamed(QStringLiteral("cancelOrderYes"));
  ASSERT_TRUE(waitUntil([&] { return !server.requestsTo("/api/v1/user/order/cancel").empty(); }, 10000));
  EXPECT_EQ(server.requestsTo("/api/v1/user/order/cancel").back()["body"], "trade_no=T8");

  // The traffic records.
  QTest::keyClick(window(), Qt::Key_Escape);
  ASSERT_TRUE(waitUntil([&] { return items(QStringLiteral("ordersPage")).isEmpty(); }, 3000));
  clickNamed(QStringLiteral("openTrafficDetails"));
  ASSERT_TRUE(waitForText(QStringLiteral("trafficRate"), QStringLiteral("Speed: 1.50x"), 10000))
      << shownNames().toStdString();
  EXPECT_EQ(texts(QStringLiteral("trafficValue")), (QStringList{"10 B", "20 B", "30 B"}));
}

// A panel offering more payment methods than a 720 px window holds: the
// method sheet of a repeated payment stays inside the window, its list
// scrolls to the first method and to the last, and its Pay button stays in
// view and pays with the method picked last.
TEST_F(ShopE2e, ManyPaymentMethodsScrollInTheSheetAndItsPayButtonStaysInView) {
  constexpr int kMethods = 16;
  Json methods = Json::array();
  for (int id = 1; id <= kMethods; ++id)
    methods.push_back({{"id", id}, {"name", "Method " + std::to_string(id)}, {"payment", "stripe"}});
  server.control({{"panel", {{"payment_methods", methods}}}});
  signInToAccount();
  ASSERT_EQ(window()->height(), 720);
  clickNamed(QStringLiteral("openOrders"));
  ASSERT_TRUE(waitForText(QStringLiteral("orderTitle"), QStringLiteral("Basic"), 10000)) << shownNames().toStdString();
  clickSettled(items(QStringLiteral("orderPay")).first());
  const QString last = QStringLiteral("orderMethod_%1").arg(kMethods);
  ASSERT_TRUE(waitForItem(last)) << shownNames().toStdString();

  clickRow(QStringLiteral("orderMethod_1"));
  clickRow(last);
  ASSERT_TRUE(waitUntil(
      [&] {
        QQuickItem* method = waitForItem(last, 0);
        return method && method->property("checked").toBool();
      },
      3000))
      << "the last method is picked";
  QQuickItem* pay = waitForItem(QStringLiteral("orderMethodPay"));
  ASSERT_TRUE(pay);
  const QRectF payRect = pay->mapRectToScene(QRectF(0, 0, pay->width(), pay->height()));
  EXPECT_TRUE(QRectF(QPointF(), window()->size()).contains(payRect)) << "the Pay button is inside the window";
  clickNamed(QStringLiteral("orderMethodPay"));
  ASSERT_TRUE(waitUntil([&] { return !server.requestsTo("/api/v1/user/order/checkout").empty(); }, 10000))
      << allTold().toStdString();
  EXPECT_EQ(lastBody("/api/v1/user/order/checkout"), (Json{{"trade_no", "T1"}, {"method", std::to_string(kMethods)}}));
}

TEST_F(ShopE2e, APopUpNoticeShowsOnTheAccountPageOncePerRevision) {
  server.control(
      {{"panel",
        {{"notices",
          {{{"id", 5},
            {"title", "Maintenance"},
            {"content", "**Tonight** at 2:00 <script>x()</script> [status](https://status.example/)"},
            {"show", 1},
            {"tags", {"弹窗"}},
            {"created_at", 1700000000},
            {"updated_at", 1700000100}},
           {{"id", 6}, {"title", "Old"}, {"content", "<p>old</p>"}, {"created_at", 1}, {"updated_at", 1}}}}}}});
  start();
  waitForLoginReady();
  signIn(QStringLiteral("user@example.com"), QStringLiteral("secret-pass"));
  // The account page asks as it loads, which the signed-in shell does at once.
  ASSERT_TRUE(waitForItem(QStringLiteral("noticeConfirm"), 15000)) << shownNames().toStdString();
  QStringList shown;
  QList<QQuickItem*> texts;
  collect(items(QStringLiteral("noticeContent")).first(), QStringLiteral("richText"), &texts);
  for (QQuickItem* item : texts) shown << item->property("text").toString();
  EXPECT_TRUE(
      shown.contains(QStringLiteral("<b>Tonight</b> at 2:00 x() <a href=\"https://status.example/\">status</a>")))
      << shown.join(QLatin1Char('|')).toStdString();
  EXPECT_EQ(Preferences::instance().value("last_popup_revision_5"), Json("5:1700000100:1700000000"))
      << "the revision is remembered, so it does not pop up again";
  clickNamed(QStringLiteral("noticeConfirm"));
  EXPECT_TRUE(waitUntil([&] { return items(QStringLiteral("noticeConfirm")).isEmpty(); }, 3000));
  showPage(QStringLiteral("railEntry_account"), PageLabel::account);
  QTest::qWait(1500);
  EXPECT_TRUE(items(QStringLiteral("noticeConfirm")).isEmpty()) << "shown once";
}

TEST_F(ShopE2e, InvitationsWithCommissionMovedToTheBalance) {
  signInToShop();
  showPage(QStringLiteral("railEntry_account"), PageLabel::account);
  waitForNoNotice();
  clickNamed(QStringLiteral("openInvitations"));
  ASSERT_TRUE(waitForText(QStringLiteral("inviteCode"), QStringLiteral("INV1"), 10000)) << shownNames().toStdString();
  // The panel's figures in its currency: 3 invited, 12.00 earned, 1.00 pending, 10 %, 5.00 to move.
  EXPECT_EQ(textOf(QStringLiteral("inviteCount")), QStringLiteral("3"));
  EXPECT_EQ(textOf(QStringLiteral("inviteRate")), QStringLiteral("10%"));
  EXPECT_EQ(textOf(QStringLiteral("inviteTotal")), QStringLiteral("$12.00"));
  EXPECT_EQ(textOf(QStringLiteral("inviteConfirming")), QStringLiteral("$1.00"));
  EXPECT_EQ(textOf(QStringLiteral("commissionBalance")), QStringLiteral("$5.00"));

  clickNamed(QStringLiteral("createInviteCode"));
  EXPECT_TRUE(waitForText(QStringLiteral("inviteCode"), QStringLiteral("INV2"), 10000));

  // The transfer asks in a dialog: what the balance is for, the
  // commission there is, the amount in the panel's currency.
  clickNamed(QStringLiteral("transferButton"));
  QQuickItem* dialog = waitForItem(QStringLiteral("transferDialog"), 5000);
  ASSERT_TRUE(dialog) << shownNames().toStdString();
  EXPECT_TRUE(waitForText(QStringLiteral("transferWarning"),
                          QStringLiteral("The transferred balance can only be used for purchases on this site"), 3000));
  EXPECT_EQ(textOf(QStringLiteral("transferAvailable")), QStringLiteral("Account Balance: $5.00"));
  EXPECT_EQ(textOf(QStringLiteral("authPrefix")), QStringLiteral("$"));
  const QRectF onScreen = dialog->mapRectToScene(QRectF(0, 0, dialog->width(), dialog->height()));
  EXPECT_TRUE(QRectF(0, 0, window()->width(), window()->height()).contains(onScreen)) << "the dialog is in view";
  EXPECT_FALSE(window()->grabWindow().isNull());
  // Cancel sends nothing.
  typeInto(QStringLiteral("transferAmountField"), QStringLiteral("1"));
  clickNamed(QStringLiteral("transferCancel"));
  ASSERT_TRUE(waitUntil([&] { return items(QStringLiteral("transferDialog")).isEmpty(); }, 3000));
  EXPECT_TRUE(server.requestsTo("/api/v1/user/transfer").empty());
  // 0.29 is 29 cents, read from its digits.
  clickNamed(QStringLiteral("transferButton"));
  ASSERT_TRUE(waitForItem(QStringLiteral("transferDialog"), 5000));
  typeInto(QStringLiteral("transferAmountField"), QStringLiteral("0.29"));
  clickNamed(QStringLiteral("transferConfirm"));
  ASSERT_TRUE(waitTold(QStringLiteral("Transfer successful"), 10000)) << allTold().toStdString();
  EXPECT_TRUE(items(QStringLiteral("transferDialog")).isEmpty());
  EXPECT_EQ(lastBody("/api/v1/user/transfer"), (Json{{"transfer_amount", 29}}));
}

class ShopLooks : public InLook<ShopE2e> {};

// The shop, the payment sheet's steps and the QR code in each look, saved
// for a person to look at.
TEST_P(ShopLooks, Screens) {
  server.control({{"panel", {{"checkout_answer", {{"type", 0}, {"data", "weixin://wxpay/bizpayurl?pr=QR42"}}}}}});
  signInToShop();
  resizeToLook(760);
  ASSERT_TRUE(waitForText(QStringLiteral("planName"), QStringLiteral("Pro"), 10000)) << shownNames().toStdString();
  waitForNoNotice();
  const auto save = [&](const char* what) { saveShot("shop", what); };
  save("plans");
  buy(0);
  typeCoupon(QStringLiteral("SAVE10"));
  clickNamed(QStringLiteral("couponVerify"));
  ASSERT_TRUE(waitForItem(QStringLiteral("amountDiscountValue"), 10000));
  save("confirm");
  placeOrder();
  save("methods");
  clickNamed(QStringLiteral("payButton"));
  ASSERT_TRUE(waitForItem(QStringLiteral("paymentQrCode"), 10000));
  save("qr");
  clickNamed(QStringLiteral("paymentClose"));
  ASSERT_TRUE(waitForItem(QStringLiteral("leaveConfirm"), 3000));
  save("leave");
}

INSTANTIATE_TEST_SUITE_P(, ShopLooks,
                         ::testing::Values(Look{"light_wide_en", ThemeMode::light, 1000, "en"},
                                           Look{"dark_wide_en", ThemeMode::dark, 1000, "en"},
                                           Look{"light_narrow_zh", ThemeMode::light, 420, "zh_CN"},
                                           Look{"dark_narrow_en", ThemeMode::dark, 420, "en"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace norvane::testing

#include "shop_e2e_test.moc"
