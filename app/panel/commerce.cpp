/*
 * Turns the panel's loosely typed answers into the shop's figures and decisions: prices and
 * coupons into cents, a checkout answer into paid, link or code, an order status into a poll
 * result, a notice list into the one to show. Money text is read digit by digit by scaledDecimal,
 * and 128-bit intermediates leave room to detect overflow. Most of it is free functions without
 * state of their own. OrderStatusPoller and ShopNotifier do keep state, and both compare a counter
 * after their await, so that an answer overtaken by a newer run or request changes nothing.
 */
#include "app/panel/commerce.h"

#include <QJsonDocument>
#include <algorithm>
#include <array>

#include "app/panel/panel_json.h"

namespace norvane::panel {

namespace {

// std::clamp requires `high` to be at least 0; callers pass kMaxOrderCents or a figure that was
// itself clamped to 0 or more.
constexpr std::int64_t clampTo(std::int64_t value, std::int64_t high) {
  return std::clamp<std::int64_t>(value, 0, high);
}

// A plain decimal ("-12.345", "7", ".5") as an integer scaled by 10^scale,
// the further digits cut off; none when it is no such number or overflows.
std::optional<std::int64_t> scaledDecimal(QString text, int scale) {
  text = text.trimmed();
  if (text.isEmpty()) return std::nullopt;
  bool negative = false;
  qsizetype at = 0;
  if (text[0] == QLatin1Char('-') || text[0] == QLatin1Char('+')) {
    negative = text[0] == QLatin1Char('-');
    at = 1;
  }
  // A value up to INT64_MAX times ten still fits 128 bits, so the check after each step sees the
  // overflow before anything wraps.
  __int128 value = 0;
  bool digits = false;
  bool point = false;
  int fraction = 0;
  for (; at < text.size(); ++at) {
    const QChar c = text[at];
    if (c == QLatin1Char('.') && !point) {
      point = true;
      continue;
    }
    if (c < QLatin1Char('0') || c > QLatin1Char('9')) return std::nullopt;
    digits = true;
    // Surplus digits are skipped but still walked: at scale 2 "12.345" gives 1234, while "12.34x"
    // is refused at the letter.
    if (point && fraction == scale) continue;  // cut toward zero
    if (point) ++fraction;
    value = value * 10 + (c.unicode() - u'0');
    if (value > INT64_MAX) return std::nullopt;
  }
  // Refuses a sign or a point standing alone.
  if (!digits) return std::nullopt;
  // Pads the missing decimals: at scale 2 "1.5" has reached 15 and becomes 150, and "7" becomes
  // 700.
  for (; fraction < scale; ++fraction) {
    value *= 10;
    if (value > INT64_MAX) return std::nullopt;
  }
  return static_cast<std::int64_t>(negative ? -value : value);
}

QString qText(const std::string& text) { return QString::fromStdString(text); }

// A member's trimmed text, when it is a text that is not blank.
std::optional<QString> textMember(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  const QString text = qText(it->get<std::string>()).trimmed();
  if (text.isEmpty()) return std::nullopt;
  return text;
}

// The order is the priority: `url` wins over `redirect` when both hold text.
const std::array<const char*, 7> kLinkKeys = {"url",  "payment_url", "checkout_url", "pay_url",
                                              "link", "redirect",    "redirect_url"};
const std::array<const char*, 9> kQrKeys = {"qrcode",       "qr_code",     "qrCode",     "code_url", "codeUrl",
                                            "payment_code", "paymentCode", "pay_qrcode", "payQrCode"};

// The first non-blank text under one of the keys, looking into `data` down
// to the fourth level.
std::optional<QString> findValue(const Json& value, bool qr, int depth = 0) {
  // The answer itself is depth 0, so at most three nested `data` members are followed.
  if (depth >= 4) return std::nullopt;
  if (value.is_string()) {
    const QString text = qText(value.get<std::string>()).trimmed();
    if (text.isEmpty()) return std::nullopt;
    return text;
  }
  if (!value.is_object()) return std::nullopt;
  // With `qr` the code keys come first at each level, but the link keys are tried as well, so a
  // code delivered under `url` is still found.
  if (qr) {
    for (const char* key : kQrKeys) {
      if (auto found = textMember(value, key)) return found;
    }
  }
  for (const char* key : kLinkKeys) {
    if (auto found = textMember(value, key)) return found;
  }
  auto data = value.find("data");
  if (data == value.end()) return std::nullopt;
  return findValue(*data, qr, depth + 1);
}

// `type` as an integer: a whole number, a real number cut, a numeric text.
std::optional<std::int64_t> typeOf(const Json& object) {
  auto it = object.find("type");
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_number_float()) return truncateToInteger(it->get<double>());
  if (it->is_string()) return parseIntegerText(trimBlanks(it->get<std::string>()));
  return std::nullopt;
}

// Only a real boolean counts; 1 or "true" does not mark an order as paid.
bool isTrue(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

// Orders of notices: updated, then created, then id.
bool newer(const UserNotice& a, const UserNotice& b) {
  if (a.updatedAt != b.updatedAt) return a.updatedAt > b.updatedAt;
  if (a.createdAt != b.createdAt) return a.createdAt > b.createdAt;
  return a.id > b.id;
}

template <class Keep>
const UserNotice* newestOf(const std::vector<UserNotice>& notices, Keep keep) {
  // The result points into `notices` and is valid only while that vector lives unchanged; it is
  // null when no notice passes `keep`.
  const UserNotice* best = nullptr;
  for (const UserNotice& n : notices) {
    if (keep(n) && (!best || newer(n, *best))) best = &n;
  }
  return best;
}

}  // namespace

std::optional<std::int64_t> decimalTextToCents(const QString& text) { return scaledDecimal(text, 2); }

std::optional<std::int64_t> wholeNumberOf(const Json& value) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) return truncateToInteger(value.get<double>());
  if (!value.is_string()) return std::nullopt;
  QString text = qText(value.get<std::string>());
  if (auto whole = scaledDecimal(text, 0)) return whole;
  // "1,000" fails the first reading at the comma and gives 1000 here, once the commas are removed.
  return scaledDecimal(text.remove(QLatin1Char(',')), 0);
}

const std::vector<QString>& planPeriodKeys() {
  // "reset_price" is left out on purpose of this list: planPrice knows it, but pricingOptions
  // offers it only when it is asked for.
  static const std::vector<QString> keys = {QStringLiteral("month_price"),     QStringLiteral("quarter_price"),
                                            QStringLiteral("half_year_price"), QStringLiteral("year_price"),
                                            QStringLiteral("two_year_price"),  QStringLiteral("three_year_price"),
                                            QStringLiteral("onetime_price")};
  return keys;
}

std::optional<std::int64_t> planPrice(const Plan& plan, const QString& key) {
  const std::array<std::pair<const char*, const std::optional<std::int64_t>*>, 8> prices = {{
      {"month_price", &plan.monthPrice},
      {"quarter_price", &plan.quarterPrice},
      {"half_year_price", &plan.halfYearPrice},
      {"year_price", &plan.yearPrice},
      {"two_year_price", &plan.twoYearPrice},
      {"three_year_price", &plan.threeYearPrice},
      {"onetime_price", &plan.onetimePrice},
      {"reset_price", &plan.resetPrice},
  }};
  for (const auto& [name, price] : prices) {
    if (key == QLatin1String(name)) return *price;
  }
  return std::nullopt;
}

std::vector<PricingOption> pricingOptions(const Plan& plan, const std::optional<QString>& preferredPeriod) {
  std::vector<PricingOption> out;
  // An empty `preferredPeriod` compares unequal to any text, so it leads to the full list below.
  if (preferredPeriod == QStringLiteral("reset_price")) {
    if (plan.resetPrice) out.push_back({*preferredPeriod, *plan.resetPrice});
    return out;
  }
  for (const QString& key : planPeriodKeys()) {
    if (auto price = planPrice(plan, key)) out.push_back({key, *price});
  }
  return out;
}

std::optional<QString> initialPeriod(const std::vector<PricingOption>& options,
                                     const std::optional<QString>& preferredPeriod) {
  if (options.empty()) return std::nullopt;
  for (const PricingOption& option : options) {
    if (option.period == preferredPeriod) return option.period;
  }
  return options.front().period;
}

std::int64_t couponDiscount(const Json& coupon, std::optional<std::int64_t> price) {
  if (!coupon.is_object() || !price) return 0;
  // operator[] on a const object requires the key to exist, hence the contains() before it.
  const std::int64_t type = coupon.contains("type") ? wholeNumberOf(coupon["type"]).value_or(0) : 0;
  const Json value = coupon.value("value", Json());
  if (type == 1) return wholeNumberOf(value).value_or(0);
  if (type != 2) return 0;
  // The percentage with six decimals, so that the product stays exact.
  std::optional<std::int64_t> micro;
  // A JSON number also goes through its decimal text: 12.5 becomes 12500000, built from its
  // digits.
  if (value.is_number()) micro = scaledDecimal(QString::fromStdString(value.dump()), 6);
  if (value.is_string()) micro = scaledDecimal(qText(value.get<std::string>()), 6);
  if (!micro) return 0;
  const __int128 scaled = static_cast<__int128>(*price) * *micro;  // cents x percent x 10^6
  constexpr __int128 kDivisor = 100'000'000;                       // 100 % x 10^6
  const __int128 half = kDivisor / 2;
  // Integer division cuts toward zero, so half the divisor is added first, and a negative product
  // is mirrored to round the same way. 15 % of 999 cents: 999 x 15000000 = 14985000000, plus
  // 50000000, divided by 100000000, gives 150.
  const __int128 rounded = scaled >= 0 ? (scaled + half) / kDivisor : -((-scaled + half) / kDivisor);
  return static_cast<std::int64_t>(std::clamp<__int128>(rounded, INT64_MIN, INT64_MAX));
}

// Each figure is capped by what the previous step left, so discount, balance and rest always add
// up to the product price. With 1000, 300 and 500 the order uses 500 of the balance and leaves 200
// to pay; a discount of 1500 would be cut to 1000.
OrderAmounts confirmAmounts(std::optional<std::int64_t> price, std::int64_t discount, std::int64_t balance) {
  OrderAmounts a;
  a.productPrice = clampTo(price.value_or(0), kMaxOrderCents);
  a.discount = clampTo(discount, a.productPrice);
  const std::int64_t afterDiscount = clampTo(a.productPrice - a.discount, a.productPrice);
  a.balanceUsed = clampTo(balance, afterDiscount);
  a.toPay = clampTo(afterDiscount - a.balanceUsed, afterDiscount);
  return a;
}

OrderAmounts checkoutAmounts(const Order& order, std::optional<std::int64_t> price, std::int64_t discount,
                             std::int64_t balance) {
  // Without a price the estimate is 0, and it matters only when the order has no actual amount.
  const std::int64_t finalPrice = price ? std::max<std::int64_t>(0, *price - discount) : 0;
  const std::int64_t estimate = finalPrice - std::min(balance, finalPrice);
  OrderAmounts a;
  a.toPay = clampTo(order.actualAmount.value_or(estimate), kMaxOrderCents);
  a.productPrice = clampTo(order.totalAmount.value_or(price.value_or(0)), kMaxOrderCents);
  // Works backwards from what is to be paid. A total of 1000 with 200 to pay leaves 800 taken off;
  // a coupon of 300 is counted first and the remaining 500 is shown as balance. When more is to be
  // paid than the product price, both are 0.
  const std::int64_t takenOff = clampTo(a.productPrice - a.toPay, a.productPrice);
  a.discount = clampTo(discount, takenOff);
  a.balanceUsed = clampTo(takenOff - a.discount, takenOff);
  return a;
}

bool isBalanceMethod(const PaymentMethod& method) {
  // An id of 0 or less counts as a balance method whatever its texts say.
  if (method.id <= 0) return true;
  const QString payment = qText(method.payment).toLower();
  const QString name = qText(method.name).toLower();
  const auto wallet = [](const QString& text) {
    return text.contains(QLatin1String("balance")) || text.contains(QLatin1String("wallet"));
  };
  return wallet(payment) || wallet(name) || name.contains(QString::fromUtf8("余额"));
}

std::vector<PaymentMethod> methodsForAmount(const std::vector<PaymentMethod>& methods, std::int64_t amount) {
  // With nothing to pay, the balance methods stay on offer.
  if (amount < 1) return methods;
  std::vector<PaymentMethod> out;
  std::copy_if(methods.begin(), methods.end(), std::back_inserter(out),
               [](const PaymentMethod& m) { return !isBalanceMethod(m); });
  return out.empty() ? methods : out;
}

CheckoutAnswer parseCheckoutResult(const Json& raw) {
  const Json answer = normalizePanelJsonValue(raw);
  CheckoutAnswer out;
  if (answer.is_boolean()) {
    out.paid = answer.get<bool>();
    return out;
  }
  if (answer.is_string()) {
    const QString text = qText(answer.get<std::string>()).trimmed();
    if (!text.isEmpty()) out.paymentUrl = text;
    return out;
  }
  if (!answer.is_object()) return out;
  std::optional<std::int64_t> type = typeOf(answer);
  // The outer `type` has priority; the one inside `data` is read only when the outer is absent or
  // unreadable. If neither gives a number, `type` stays empty and equals neither -1 nor 0.
  if (!type) {
    auto data = answer.find("data");
    if (data != answer.end() && data->is_object()) type = typeOf(*data);
  }
  if (type == -1 || isTrue(answer, "data")) {
    out.paid = true;
    return out;
  }
  if (type == 0) {
    // Type 0 looks for a code before a link, and the text may sit under a link key:
    // {"type":0,"data":{"url":"abc"}} gives "abc" as the code.
    if ((out.qrContent = findValue(answer, true))) return out;
  }
  if ((out.paymentUrl = findValue(answer, false))) return out;
  // Reached only when no link key held text, so in effect this looks for the code keys alone.
  if ((out.qrContent = findValue(answer, true))) return out;
  // `success` alone says the panel took the payment; with a link or a code
  // it only says that the gateway was reached.
  out.paid = isTrue(answer, "success");
  return out;
}

OrderCheckStatus orderCheckStatusOf(std::int64_t status) {
  if (status == 3 || status == 4) return OrderCheckStatus::success;
  if (status == 2) return OrderCheckStatus::cancelled;
  // An unknown status therefore keeps the poller running until its attempts are used up.
  return OrderCheckStatus::pending;
}

// ---- poller ------------------------------------------------------------------

OrderStatusPoller::OrderStatusPoller(Check check, std::function<void(PollResult)> onResult, int maxAttempts,
                                     std::chrono::milliseconds interval)
    : check_(std::move(check)), onResult_(std::move(onResult)), maxAttempts_(maxAttempts) {
  timer_.setInterval(interval);
  // Reads generation_ at the moment of the timeout, so a timer tick always belongs to the current
  // run.
  QObject::connect(&timer_, &QTimer::timeout, [this] { tick(generation_); });
}

OrderStatusPoller::~OrderStatusPoller() { stop(); }

void OrderStatusPoller::start() {
  stop();
  const int generation = ++generation_;
  stopped_ = false;
  attempts_ = 0;
  failures_ = 0;
  inFlight_ = false;
  timer_.start();
  // The first check runs from the event loop, not inside start(). timer_ as the context cancels
  // the call if the poller is destroyed first, and the captured generation makes it do nothing if
  // stop() or another start() comes before it.
  QTimer::singleShot(0, &timer_, [this, generation] { tick(generation); });
}

void OrderStatusPoller::stop() {
  // A check still being awaited holds the old number, and its answer is turned away in runCheck.
  ++generation_;
  stopped_ = true;
  timer_.stop();
  inFlight_ = false;
}

void OrderStatusPoller::tick(int generation) {
  if (stopped_ || inFlight_ || generation != generation_) return;
  // The timeout is reported one tick after the last check, which leaves that check an interval to
  // answer. With 30 attempts every 2 seconds and prompt answers, the checks run from 0 to 58
  // seconds and the timeout comes at 60. Ticks skipped while a check is in flight use up no
  // attempt.
  if (attempts_ >= maxAttempts_) {
    finish(PollResult::timeout);
    return;
  }
  inFlight_ = true;
  ++attempts_;
  scope_.spawn([this, generation] { return runCheck(generation); });
}

QCoro::Task<> OrderStatusPoller::runCheck(int generation) {
  const ApiResult<std::int64_t> answer = co_await check_();
  // Must come before inFlight_ is cleared: after a restart that flag belongs to the newer run, and
  // clearing it here would allow two checks at once.
  if (stopped_ || generation != generation_) co_return;
  inFlight_ = false;
  if (answer) {
    // Any readable answer, even a pending one, ends the row of failures.
    failures_ = 0;
    switch (orderCheckStatusOf(*answer)) {
      case OrderCheckStatus::success:
        finish(PollResult::success);
        break;
      case OrderCheckStatus::cancelled:
        finish(PollResult::cancelled);
        break;
      case OrderCheckStatus::pending:
        break;
    }
    co_return;
  }
  if (++failures_ >= kMaxFailures) finish(PollResult::failed);
}

void OrderStatusPoller::finish(PollResult result) {
  if (stopped_) return;
  // Stops before the callback, so the callback may call start() without its new run being stopped
  // on return.
  stop();
  if (onResult_) onResult_(result);
}

// ---- plans -------------------------------------------------------------------

void ShopNotifier::set(ShopState next) {
  // An equal state is not announced; otherwise the state is stored first, so that a listener
  // calling state() sees the new one.
  if (next == state_) return;
  state_ = std::move(next);
  if (onChanged_) onChanged_();
}

QCoro::Task<> ShopNotifier::fetchPlans() {
  // Taken before the await and compared after it. With requests 1 and 2 on the way, the answer to
  // 1 finds newest_ at 2 and returns, and isLoading stays set until 2 answers.
  const std::uint64_t request = ++newest_;
  set({true, state_.plans, std::nullopt});
  ApiResult<std::vector<Plan>> result = co_await fetch_();
  if (request != newest_) co_return;  // a newer request decides
  if (result) {
    set({false, std::move(*result), std::nullopt});
  } else {
    set({false, state_.plans, result.error().message});
  }
}

std::vector<Plan> plansOfCategory(const std::vector<Plan>& plans, PlanCategory category) {
  std::vector<Plan> out;
  for (const Plan& p : plans) {
    // Tests whether a price is present, not its amount, so a period at 0 cents still counts. A
    // plan with both a monthly and a one-time price appears in both categories.
    const bool cyclical =
        p.monthPrice || p.quarterPrice || p.halfYearPrice || p.yearPrice || p.twoYearPrice || p.threeYearPrice;
    if (category == PlanCategory::all || (category == PlanCategory::cyclical && cyclical) ||
        (category == PlanCategory::oneTime && p.onetimePrice))
      out.push_back(p);
  }
  return out;
}

PlanContent parsePlanContent(const QString& content) {
  const QString trimmed = content.trimmed();
  if (trimmed.isEmpty()) return {};
  // Parses without exceptions, since a description that is HTML or plain text is ordinary input
  // here.
  const Json parsed = Json::parse(trimmed.toStdString(), nullptr, false);
  if (!parsed.is_discarded() && parsed.is_array()) return {parsed.get<std::vector<Json>>(), std::nullopt};
  if (trimmed.startsWith(QLatin1Char('<')) && trimmed.contains(QLatin1Char('>'))) return {{}, content};
  return {};
}

const UserNotice* latestNotice(const std::vector<UserNotice>& notices) {
  return newestOf(notices, [](const UserNotice&) { return true; });
}

const UserNotice* latestPopupDisplayNotice(const std::vector<UserNotice>& notices) {
  return newestOf(notices, [](const UserNotice& n) {
    // "弹窗" is Chinese for "pop-up"; the whole tag must match, not a part of it.
    return n.show == 1 && std::find(n.tags.begin(), n.tags.end(), "弹窗") != n.tags.end();
  });
}

const UserNotice* latestMarqueeNotice(const std::vector<UserNotice>& notices) {
  const UserNotice* popup = latestPopupDisplayNotice(notices);
  return popup ? popup : latestNotice(notices);
}

QString popupRevisionKey(const UserNotice& notice) {
  return QStringLiteral("last_popup_revision_") + QString::number(notice.id);
}

QString popupRevision(const UserNotice& notice) {
  // For id 7, updated at 200 and created at 100, the text is "7:200:100"; an edit that moves the
  // update time to 300 changes it, and the notice pops up again.
  return QStringLiteral("%1:%2:%3").arg(notice.id).arg(notice.updatedAt).arg(notice.createdAt);
}

std::optional<UserNotice> takePopupNotice(const std::vector<UserNotice>& notices, Preferences& store) {
  const UserNotice* notice = latestPopupDisplayNotice(notices);
  if (!notice) return std::nullopt;
  const std::string key = popupRevisionKey(*notice).toStdString();
  const std::string revision = popupRevision(*notice).toStdString();
  const std::optional<Json> stored = store.value(key);
  // A stored value that is not text counts as not shown yet and is overwritten.
  if (stored && stored->is_string() && stored->get<std::string>() == revision) return std::nullopt;
  store.setValue(key, revision);
  // Returns a copy, which the caller may keep after the list is gone.
  return *notice;
}

}  // namespace norvane::panel
