/*
 * Exercises money parsing, plan pricing, checkout answers, order polling, shop loading and notice
 * selection. Many of the tests are tables of inputs and expected results walked by one loop, so a
 * new case is a new row. Pure functions are called directly, while the poller and the shop
 * notifier are given coroutines that replay a script of answers, with timers deciding which answer
 * arrives first. Those tests need a turning Qt event loop, which waitUntil, pause and
 * QCoro::waitFor provide. The last notice test keeps its preferences in a temporary directory, to
 * see what a reopened store still knows.
 */
#include "app/panel/commerce.h"

#include <gtest/gtest.h>
#include <qcoro/qcorotimer.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <deque>

#include "app/testing/loopback_peers.h"

namespace norvane::panel {
namespace {

using ::norvane::testing::waitUntil;

// Lets the loop run for a while.
void pause(int ms) {
  // The predicate never holds, so the wait runs to its limit while timers and coroutines go on. A
  // plain thread sleep would block the loop, and late callbacks would go unnoticed.
  waitUntil([] { return false; }, ms);
}

// Digits after the second decimal are cut, not rounded: 12.345 gives 1234. INT64_MAX is
// 9223372036854775807, so 92233720368547758.07 is the largest amount that fits, and one cent more
// gives nullopt instead of wrapping round. Exponents and thousands separators are refused.
TEST(Money, DecimalTextIsReadIntoWholeCentsFromItsDigits) {
  const std::vector<std::pair<QString, std::optional<std::int64_t>>> cases = {
      {"0.29", 29},  // 0.29 * 100 in binary is 28.999…
      {"12.345", 1234},
      {" 7 ", 700},
      {"-1.5", -150},
      {".5", 50},
      {"19.99", 1999},
      {"92233720368547758.07", INT64_MAX},
      {"92233720368547758.08", std::nullopt},
      {"", std::nullopt},
      {"1e3", std::nullopt},
      {"1,000", std::nullopt},
      {"abc", std::nullopt},
      {".", std::nullopt},
  };
  for (const auto& [text, cents] : cases) EXPECT_EQ(decimalTextToCents(text), cents) << text.toStdString();
}

// Fractions are cut here too, in text ("1000.9" gives 1000) and in numbers (12.7 gives 12). Unlike
// decimalTextToCents, commas are accepted. A JSON true is not read as 1.
TEST(Money, WholeNumbersAcceptThousandsSeparators) {
  EXPECT_EQ(wholeNumberOf(Json("1,000")), 1000);
  EXPECT_EQ(wholeNumberOf(Json("1000.9")), 1000);
  EXPECT_EQ(wholeNumberOf(Json(12.7)), 12);
  EXPECT_EQ(wholeNumberOf(Json(5000000000LL)), 5000000000LL) << "amounts are held in 64 bits";
  EXPECT_EQ(wholeNumberOf(Json("x")), std::nullopt);
  EXPECT_EQ(wholeNumberOf(Json(true)), std::nullopt);
}

// Goes through Plan::fromJson, so the tests use the panel's own price keys. A price that is not
// listed stays absent, which is different from 0. The id is fixed at 7, so two plans from this
// helper differ in their prices alone.
Plan planWith(std::initializer_list<std::pair<const char*, std::int64_t>> prices) {
  Json json = {{"id", 7}, {"name", "P"}};
  for (const auto& [key, value] : prices) json[key] = value;
  return Plan::fromJson(json);
}

TEST(Pricing, OptionsAndInitialSelection) {
  const Plan all = planWith({{"month_price", 100},
                             {"quarter_price", 200},
                             {"half_year_price", 300},
                             {"year_price", 400},
                             {"two_year_price", 500},
                             {"three_year_price", 600},
                             {"onetime_price", 700},
                             {"reset_price", 1000}});
  // Eight prices go in and seven options come out, because reset_price is left out unless it is
  // asked for by name.
  const auto options = pricingOptions(all, std::nullopt);
  ASSERT_EQ(options.size(), 7u) << "the reset is not sold as a period";
  EXPECT_EQ(initialPeriod(options, std::nullopt), QStringLiteral("month_price"));
  EXPECT_EQ(initialPeriod(options, QStringLiteral("year_price")), QStringLiteral("year_price"));
  // A wanted period that is not among the options falls back to the first choice instead of
  // selecting nothing.
  EXPECT_EQ(initialPeriod(options, QStringLiteral("reset_price")), QStringLiteral("month_price"));

  // Asking for the reset narrows the list to that single entry. A plan without a reset price then
  // gives an empty list, not its ordinary periods.
  const auto reset = pricingOptions(all, QStringLiteral("reset_price"));
  ASSERT_EQ(reset.size(), 1u);
  EXPECT_EQ(reset[0].period, QStringLiteral("reset_price"));
  EXPECT_EQ(reset[0].price, 1000);
  EXPECT_TRUE(pricingOptions(planWith({{"month_price", 1}}), QStringLiteral("reset_price")).empty());

  const auto oneTime = pricingOptions(planWith({{"onetime_price", 9900}}), std::nullopt);
  EXPECT_EQ(initialPeriod(oneTime, std::nullopt), QStringLiteral("onetime_price"));
  EXPECT_EQ(pricingOptions(planWith({{"month_price", 0}}), std::nullopt).size(), 1u) << "0 is a price";
}

// Type 2 takes a percentage: 15 percent of 999 is 149.85, rounded to 150. Type 1 takes a fixed
// amount and is not capped here: "1,000" on a price of 999 still gives 1000, and confirmAmounts
// does the capping. Both fields may arrive as text. A missing price, another type, an unreadable
// value or a null coupon gives 0.
TEST(Pricing, CouponDiscounts) {
  const std::vector<std::tuple<Json, std::optional<std::int64_t>, std::int64_t>> cases = {
      {{{"type", 2}, {"value", 15}}, 999, 150},  // 149.85
      {{{"type", 2}, {"value", "10"}}, 5, 1},    // 0.5 rounds away from zero
      {{{"type", 2}, {"value", 10}}, 4, 0},      // 0.4
      {{{"type", 2}, {"value", "12.5"}}, 1000, 125},
      {{{"type", "1"}, {"value", "1,000"}}, 999, 1000},
      {{{"type", 1}, {"value", 300}}, std::nullopt, 0},
      {{{"type", 3}, {"value", 300}}, 1000, 0},
      {{{"type", 2}, {"value", "much"}}, 1000, 0},
      {Json(), 1000, 0},
  };
  for (const auto& [coupon, price, discount] : cases) EXPECT_EQ(couponDiscount(coupon, price), discount) << coupon;
}

// The four figures are price, coupon discount, balance used and amount to pay. The coupon comes
// off first, and the balance then covers at most what is left, so the amount to pay does not drop
// below 0.
TEST(Pricing, AmountsBeforeAndAfterTheOrderExists) {
  // Balance 300 on a price of 1000: 700 to pay.
  EXPECT_EQ(confirmAmounts(1000, 0, 300), (OrderAmounts{1000, 0, 300, 700}));
  // A balance of 5000 is larger than the price, so 1000 of it is used and nothing remains to be
  // paid.
  EXPECT_EQ(confirmAmounts(1000, 0, 5000), (OrderAmounts{1000, 0, 1000, 0}));
  EXPECT_EQ(confirmAmounts(999, 1000, 0), (OrderAmounts{999, 999, 0, 0})) << "a coupon larger than the price";
  EXPECT_EQ(confirmAmounts(std::nullopt, 100, 100), (OrderAmounts{}));
  // 2^40 cents lies above kMaxOrderCents, so the price is clamped to that limit.
  EXPECT_EQ(confirmAmounts(std::int64_t{1} << 40, 0, 0).productPrice, kMaxOrderCents);

  // Once the order carries its own totals they outrank the estimate. The balance passed in is 0,
  // yet 250 is reported as balance used, because 1000 - 600 - 150 = 250.
  Order order;
  order.totalAmount = 1000;
  order.actualAmount = 600;
  // The panel took 400 off: 150 from the coupon, the rest from the balance.
  EXPECT_EQ(checkoutAmounts(order, 1000, 150, 0), (OrderAmounts{1000, 150, 250, 600}));
  // Without the panel's figures: the estimate.
  EXPECT_EQ(checkoutAmounts(Order{}, 1000, 100, 300), (OrderAmounts{1000, 100, 300, 600}));
}

TEST(Pricing, BalanceMethodsAreOfferedOnlyWhenNothingIsToBePaidOrNothingElseIsLeft) {
  const auto method = [](std::int64_t id, const char* name, const char* payment) {
    PaymentMethod m;
    m.id = id;
    m.name = name;
    m.payment = payment;
    return m;
  };
  // Three of the four count as balance methods, each for its own reason: the id 0, the payment
  // text "Wallet" whatever its case, and a name containing the Chinese words for paying by
  // balance. Card is the ordinary one.
  const std::vector<PaymentMethod> mixed = {method(0, "Account", "x"), method(2, "Card", "stripe"),
                                            method(3, "Pay", "Wallet"), method(4, "余额支付", "y")};
  // Comparing lists of ids also checks that the filter keeps the original order.
  const auto ids = [](const std::vector<PaymentMethod>& methods) {
    std::vector<std::int64_t> out;
    for (const auto& m : methods) out.push_back(m.id);
    return out;
  };
  EXPECT_EQ(ids(methodsForAmount(mixed, 500)), (std::vector<std::int64_t>{2}));
  EXPECT_EQ(ids(methodsForAmount(mixed, 0)), (std::vector<std::int64_t>{0, 2, 3, 4}));
  // Both entries are balance methods. Filtering them out would leave no way to pay, so the list
  // comes back whole although 500 is due.
  const std::vector<PaymentMethod> onlyBalance = {method(0, "a", "b"), method(5, "Balance", "b")};
  EXPECT_EQ(ids(methodsForAmount(onlyBalance, 500)), (std::vector<std::int64_t>{0, 5}));
}

TEST(Checkout, AnswersAreReadAsPaidLinkOrCode) {
  const auto link = [](const char* url) { return CheckoutAnswer{QString::fromUtf8(url), std::nullopt, false}; };
  const auto qr = [](const char* text) { return CheckoutAnswer{std::nullopt, QString::fromUtf8(text), false}; };
  const CheckoutAnswer paid{std::nullopt, std::nullopt, true};
  const CheckoutAnswer nothing{};
  // The search for a link goes down through nested "data" objects to a limited depth: three levels
  // above the url are followed, a fourth is not, and the answer then counts as empty.
  const Json deep3 = {{"data", {{"data", {{"data", {{"url", "https://p/3"}}}}}}}};
  const Json deep4 = {{"data", deep3}};
  // Paid needs a real boolean true or type -1; the number 1 and the text "true" do not count. Text
  // in the answer outweighs a success flag. Type 0, as a number or as text, turns that text into a
  // code, and without it plain text is a link. Where an object holds both a url and a code, type 0
  // picks the code. Surrounding blanks are trimmed, and blank text counts as nothing.
  const std::vector<std::pair<Json, CheckoutAnswer>> cases = {
      {Json(true), paid},
      {Json(false), nothing},
      {{{"type", -1}, {"data", true}}, paid},
      {{{"type", "-1"}}, paid},
      {{{"data", true}}, paid},
      {{{"success", true}}, paid},
      {{{"data", 1}}, nothing},
      {{{"success", "true"}}, nothing},
      // A gateway reached is not a payment made.
      {{{"success", true}, {"data", "https://pay.example/1"}}, link("https://pay.example/1")},
      {{{"success", true}, {"type", 0}, {"data", " qr-text "}}, qr("qr-text")},
      {{{"type", 0}, {"data", " weixin://pay "}}, qr("weixin://pay")},
      {{{"type", 1}, {"data", "https://pay.example/T2"}}, link("https://pay.example/T2")},
      {{{"data", "https://pay.example/T3"}}, link("https://pay.example/T3")},
      {{{"data", {{"qr_code", "QR1"}}}}, qr("QR1")},
      {{{"type", 0.0}, {"data", {{"url", "U"}, {"code_url", "C"}}}}, qr("C")},
      {{{"data", {{"type", "0"}, {"payment_url", "U"}, {"qrcode", "C"}}}}, qr("C")},
      {deep3, link("https://p/3")},
      {deep4, nothing},
      {Json(" https://x/ "), link("https://x/")},
      {Json("7"), link("7")},
      {Json(7), nothing},
      {Json("  "), nothing},
  };
  for (const auto& [answer, expected] : cases) EXPECT_EQ(parseCheckoutResult(answer), expected) << answer;
}

// Values outside the known range, such as 5 and -1, stay pending, so an unfamiliar status keeps
// the poller going instead of ending it with a wrong verdict.
TEST(OrderStatus, StatusesMapToPendingPaidOrCancelled) {
  const std::vector<std::pair<std::int64_t, OrderCheckStatus>> cases = {
      {0, OrderCheckStatus::pending},  {1, OrderCheckStatus::pending}, {2, OrderCheckStatus::cancelled},
      {3, OrderCheckStatus::success},  {4, OrderCheckStatus::success}, {5, OrderCheckStatus::pending},
      {-1, OrderCheckStatus::pending},
  };
  for (const auto& [status, expected] : cases) EXPECT_EQ(orderCheckStatusOf(status), expected) << status;
}

// A poller over a script of answers (a status, or -100 for a failed check),
// with a short interval.
struct PollRun {
  // One answer is taken from the front for each check. An empty script answers 0, which is
  // pending, so polling then goes on until the attempts run out.
  std::deque<std::int64_t> script;
  int checks = 0;
  std::vector<PollResult> results;
  // At zero a check answers without suspending. A value above the interval makes ticks fall inside
  // a running check.
  std::chrono::milliseconds checkTime{0};
  // Kept as the last member: it is built after the fields its callbacks use and destroyed before
  // them.
  OrderStatusPoller poller;

  explicit PollRun(std::deque<std::int64_t> answers, int maxAttempts = 30,
                   std::chrono::milliseconds interval = std::chrono::milliseconds(20))
      : script(std::move(answers)),
        poller([this]() { return check(); }, [this](PollResult r) { results.push_back(r); }, maxAttempts, interval) {}
  QCoro::Task<ApiResult<std::int64_t>> check() {
    ++checks;
    // The answer is taken before the wait, so replacing the script later does not change a check
    // already under way.
    const std::int64_t next = script.empty() ? 0 : script.front();
    if (!script.empty()) script.pop_front();
    if (checkTime.count() > 0) {
      QTimer timer;
      timer.start(checkTime);
      co_await timer;
    }
    if (next == -100) co_return std::unexpected(ApiError{QStringLiteral("down"), std::nullopt});
    co_return next;
  }
};

// The rows hold the script, the expected result and the number of checks. Five failures in a row
// end the polling. In the last row four failures, one answer and four more failures still reach
// the success at check 10; without the reset, check 6 would have been the fifth failure.
TEST(OrderStatusPoller, ReportsTheDecisionOnce) {
  const std::vector<std::tuple<std::deque<std::int64_t>, PollResult, int>> cases = {
      {{0, 0, 3}, PollResult::success, 3},
      {{1, 4}, PollResult::success, 2},
      {{2}, PollResult::cancelled, 1},
      {{-100, -100, -100, -100, -100}, PollResult::failed, 5},
      // The count of failures in a row starts over after an answer.
      {{-100, -100, -100, -100, 0, -100, -100, -100, -100, 3}, PollResult::success, 10},
  };
  for (const auto& [script, expected, checks] : cases) {
    PollRun run(script);
    run.poller.start();
    ASSERT_TRUE(waitUntil([&] { return !run.results.empty(); }, 5000));
    // Several 20 ms intervals pass after the result, so a second report or a further check would
    // show up in the two expectations below.
    pause(100);
    EXPECT_EQ(run.results, std::vector<PollResult>{expected});
    EXPECT_EQ(run.checks, checks);
  }
}

// Ticks come every 20 ms while a check takes 50 ms. The empty script keeps answering pending, so
// the poller uses up its four attempts and then reports the timeout.
TEST(OrderStatusPoller, TimesOutAfterItsChecksAndSkipsTicksWhileACheckRuns) {
  PollRun run({}, 4, std::chrono::milliseconds(20));
  run.checkTime = std::chrono::milliseconds(50);  // longer than the interval
  run.poller.start();
  ASSERT_TRUE(waitUntil([&] { return !run.results.empty(); }, 5000));
  EXPECT_EQ(run.results, std::vector<PollResult>{PollResult::timeout});
  EXPECT_EQ(run.checks, 4);
}

TEST(OrderStatusPoller, StopDropsTheAnswerOnItsWayAndARestartCountsAnew) {
  PollRun run({3}, 30, std::chrono::milliseconds(20));
  run.checkTime = std::chrono::milliseconds(80);
  run.poller.start();
  // The counter rises when a check begins, so stop() lands while the answer is still about 80 ms
  // away.
  ASSERT_TRUE(waitUntil([&] { return run.checks == 1; }, 2000));
  run.poller.stop();
  // Longer than the 80 ms answer and several ticks, so both a late success and a further check
  // would be noticed.
  pause(200);
  EXPECT_TRUE(run.results.empty());
  EXPECT_EQ(run.checks, 1);
  run.script = {2};
  run.poller.start();
  ASSERT_TRUE(waitUntil([&] { return !run.results.empty(); }, 2000));
  EXPECT_EQ(run.results, std::vector<PollResult>{PollResult::cancelled});
}

TEST(ShopNotifier, TheNewestRequestWinsAndAFailureKeepsThePlans) {
  // The delay in milliseconds and the answer for each request, used in the order in which the
  // requests start.
  std::vector<std::pair<int, ApiResult<std::vector<Plan>>>> script;
  int call = 0;
  ShopNotifier shop([&]() -> QCoro::Task<ApiResult<std::vector<Plan>>> {
    // The entry is copied and the counter moved on before the first wait. A request therefore
    // keeps its own answer even if the script grows, and its storage moves, in the meantime.
    auto [delay, answer] = script.at(call++);
    QTimer timer;
    timer.start(delay);
    co_await timer;
    co_return answer;
  });
  std::vector<ShopState> seen;
  shop.setOnChanged([&] { seen.push_back(shop.state()); });
  // The id becomes the month price, which is what tells these plans apart, as planWith gives them
  // the same plan id.
  const auto plans = [](std::int64_t id) { return std::vector<Plan>{planWith({{"month_price", id}})}; };

  script = {{10, plans(1)}};
  QCoro::waitFor(shop.fetchPlans());
  EXPECT_EQ(shop.state(), (ShopState{false, plans(1), std::nullopt}));

  // An older, slower request answers last: the newer one's plans stay.
  script.push_back({150, plans(2)});
  script.push_back({10, plans(3)});
  // A QCoro task starts running when it is called, so both requests are under way before either is
  // awaited: the older takes the 150 ms entry, the newer the 10 ms one.
  auto older = shop.fetchPlans();
  auto newer = shop.fetchPlans();
  QCoro::waitFor(newer);
  EXPECT_EQ(shop.state(), (ShopState{false, plans(3), std::nullopt}));
  // The older request still has to finish, as the point is that its late answer leaves the state
  // alone.
  QCoro::waitFor(older);
  EXPECT_EQ(shop.state(), (ShopState{false, plans(3), std::nullopt}));

  // A failure keeps the plans with the error, which the next load clears.
  seen.clear();
  script.push_back({10, std::unexpected(ApiError{QStringLiteral("panelOfflineMode"), std::nullopt})});
  QCoro::waitFor(shop.fetchPlans());
  // One load reports twice: first loading with the old plans and no error, then the outcome.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], (ShopState{true, plans(3), std::nullopt}));
  EXPECT_EQ(shop.state(), (ShopState{false, plans(3), QStringLiteral("panelOfflineMode")}));
  script.push_back({10, plans(4)});
  QCoro::waitFor(shop.fetchPlans());
  EXPECT_EQ(shop.state(), (ShopState{false, plans(4), std::nullopt}));
}

// A month price of 0 still makes a plan cyclical. A plan with a reset price alone appears under
// "all" and in neither category, and a plan with both kinds of price appears in both.
TEST(Plans, CategoriesFilterByTheirPrices) {
  const std::vector<Plan> plans = {planWith({{"month_price", 0}}), planWith({{"onetime_price", 5}}),
                                   planWith({{"reset_price", 5}}), planWith({{"year_price", 1}, {"onetime_price", 2}})};
  EXPECT_EQ(plansOfCategory(plans, PlanCategory::all).size(), 4u);
  EXPECT_EQ(plansOfCategory(plans, PlanCategory::cyclical), (std::vector<Plan>{plans[0], plans[3]}));
  EXPECT_EQ(plansOfCategory(plans, PlanCategory::oneTime), (std::vector<Plan>{plans[1], plans[3]}));
}

TEST(Plans, ContentIsAFeatureListOrHtml) {
  EXPECT_EQ(parsePlanContent(QStringLiteral("[]")), PlanContent{});
  EXPECT_EQ(parsePlanContent(QStringLiteral("   ")), PlanContent{});
  EXPECT_EQ(parsePlanContent(QStringLiteral("plain words")), PlanContent{});
  EXPECT_EQ(parsePlanContent(QStringLiteral("{\"feature\":\"x\"}")), PlanContent{});
  // Array elements are kept as they come, so the bare 2 counts as the second feature. A JSON
  // object, unlike an array, gives empty content.
  const PlanContent features = parsePlanContent(QStringLiteral(" [{\"feature\":\"A\",\"support\":true},2] "));
  ASSERT_EQ(features.features.size(), 2u);
  EXPECT_EQ(features.features[0]["feature"], "A");
  // The HTML is returned with its leading blank. Text that opens a tag without closing it is not
  // taken for HTML.
  EXPECT_EQ(parsePlanContent(QStringLiteral(" <p>hi</p>")).html, QStringLiteral(" <p>hi</p>"));
  EXPECT_EQ(parsePlanContent(QStringLiteral("<no end")), PlanContent{});
}

TEST(Notices, PopupAndBannerChoices) {
  const auto notice = [](std::int64_t id, std::int64_t updated, std::int64_t created, std::int64_t show, bool popup) {
    UserNotice n;
    n.id = id;
    n.updatedAt = updated;
    n.createdAt = created;
    n.show = show;
    // This tag, Chinese for "pop-up", is what makes a notice a candidate for a pop-up.
    if (popup) n.tags = {"弹窗"};
    return n;
  };
  // Notice 3 is the newest but has show 0, and notices 2 and 4 tie on the update time.
  const std::vector<UserNotice> notices = {notice(1, 10, 1, 1, true), notice(2, 20, 1, 1, true),
                                           notice(3, 30, 1, 0, true), notice(4, 20, 1, 1, true)};
  EXPECT_EQ(latestPopupDisplayNotice(notices)->id, 4) << "equal times: the higher id";
  EXPECT_EQ(latestNotice(notices)->id, 3);
  // The banner follows the pop-up's choice, 4, not the newest notice, 3. In the hidden list
  // nothing qualifies for a pop-up, so it falls back to the latest notice: 3 and 5 tie at 30 and
  // the higher id wins.
  EXPECT_EQ(latestMarqueeNotice(notices)->id, 4);
  const std::vector<UserNotice> hidden = {notice(3, 30, 1, 0, true), notice(5, 30, 1, 0, false)};
  EXPECT_EQ(latestPopupDisplayNotice(hidden), nullptr) << "not shown: never a pop-up";
  EXPECT_EQ(latestMarqueeNotice(hidden)->id, 5);
  const std::vector<UserNotice> same = {notice(6, 1, 1, 1, false), notice(6, 1, 1, 1, false)};
  // The result points into the vector that was passed in, so the vector must outlive it. For
  // entirely equal notices the first one is kept.
  EXPECT_EQ(latestNotice(same), &same[0]);
  EXPECT_EQ(latestNotice({}), nullptr);
  EXPECT_EQ(popupRevisionKey(notices[1]), QStringLiteral("last_popup_revision_2"));
  // The revision is the id, the update time and the creation time, so an edit changes it while the
  // key stays the same.
  EXPECT_EQ(popupRevision(notices[1]), QStringLiteral("2:20:1"));
}

TEST(Notices, EachRevisionPopsUpOnce) {
  QTemporaryDir dir;
  Preferences store(dir.filePath(QStringLiteral("prefs.json")));
  UserNotice popup;
  popup.id = 9;
  popup.show = 1;
  popup.tags = {"弹窗"};
  popup.createdAt = 100;
  popup.updatedAt = 100;
  UserNotice plain = popup;
  plain.id = 10;
  plain.tags = {};
  plain.updatedAt = 500;
  std::vector<UserNotice> notices = {popup, plain};
  // The call does two things: it picks the notice and records its revision in the store, which is
  // why the same call a moment later returns nothing.
  const std::optional<UserNotice> first = takePopupNotice(notices, store);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->id, 9) << "the newer notice is not for a pop-up";
  EXPECT_EQ(store.value("last_popup_revision_9"), Json("9:100:100"));
  EXPECT_FALSE(takePopupNotice(notices, store)) << "this revision was shown";
  // The second Preferences object reads the file, so the recorded revision has to be written out
  // first.
  ASSERT_TRUE(store.flush());
  Preferences reopened(dir.filePath(QStringLiteral("prefs.json")));
  EXPECT_FALSE(takePopupNotice(notices, reopened)) << "also after a restart";
  // The revision becomes 9:200:100, which differs from the stored 9:100:100, so the notice pops up
  // once more.
  notices[0].updatedAt = 200;  // edited on the panel
  EXPECT_TRUE(takePopupNotice(notices, reopened));
  EXPECT_FALSE(takePopupNotice(notices, reopened));
}

}  // namespace
}  // namespace norvane::panel
