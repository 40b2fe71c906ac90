// The storefront's state and rules over the panel client: money read from
// its decimal text into whole cents, the periods a plan sells, coupons and
// the amounts of an order, the payment methods offered for it, the reading
// of a checkout answer, the order poller, the plan list with its loads, the
// plan card's content and the choice of the notice to show.
#pragma once

#include <qcoro/qcorotask.h>

#include <QString>
#include <QTimer>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/common/task_scope.h"
#include "app/models/preferences.h"
#include "app/panel/panel_api.h"
#include "app/panel/panel_records.h"

namespace norvane::panel {

// ---- money ------------------------------------------------------------------

// Amounts are clamped to 0 .. 2^31 cents where an order's figures are built.
inline constexpr std::int64_t kMaxOrderCents = std::int64_t{1} << 31;

// A decimal amount of the currency in whole cents, cut toward zero: "12.345"
// is 1234, "0.29" is 29, "-1.5" is -150. Read from the digits, never through
// a binary fraction. None for anything that is not a plain decimal number or
// does not fit 64 bits.
std::optional<std::int64_t> decimalTextToCents(const QString& text);
// A whole number written with or without "," thousands separators, any
// decimals cut off ("1,000" and "1000.9" are 1000); none when it is none.
std::optional<std::int64_t> wholeNumberOf(const Json& value);

// ---- a plan's periods and an order's amounts --------------------------------

// The price keys a plan is sold under, in the order they are offered.
const std::vector<QString>& planPeriodKeys();
// The plan's price under `key` ("month_price" … "onetime_price",
// "reset_price"), none when not offered.
std::optional<std::int64_t> planPrice(const Plan& plan, const QString& key);

struct PricingOption {
  QString period;
  std::int64_t price = 0;
};
// With `preferredPeriod` "reset_price" only the reset (when the plan has
// one); otherwise every offered period in order.
std::vector<PricingOption> pricingOptions(const Plan& plan, const std::optional<QString>& preferredPeriod);
// The preferred period when offered, else the first option, none without.
std::optional<QString> initialPeriod(const std::vector<PricingOption>& options,
                                     const std::optional<QString>& preferredPeriod);

// The discount of a verified coupon (its `type` and `value`) on `price`:
// type 1 a fixed number of cents, type 2 a percentage to the nearest cent
// (halves away from zero), anything else 0.
std::int64_t couponDiscount(const Json& coupon, std::optional<std::int64_t> price);

struct OrderAmounts {
  std::int64_t productPrice = 0;
  std::int64_t discount = 0;
  std::int64_t balanceUsed = 0;
  std::int64_t toPay = 0;
  bool operator==(const OrderAmounts&) const = default;
};
// Before the order exists: the selected price, the coupon's discount and the
// balance taken off.
OrderAmounts confirmAmounts(std::optional<std::int64_t> price, std::int64_t discount, std::int64_t balance);
// Once it exists: what the panel says of the order first, the estimate else.
OrderAmounts checkoutAmounts(const Order& order, std::optional<std::int64_t> price, std::int64_t discount,
                             std::int64_t balance);

// A method that pays from the account's balance or wallet.
bool isBalanceMethod(const PaymentMethod& method);
// The methods offered for an amount: without the balance methods when
// something is to be paid, unless nothing else would be left.
std::vector<PaymentMethod> methodsForAmount(const std::vector<PaymentMethod>& methods, std::int64_t amount);

// ---- the checkout answer -----------------------------------------------------

struct CheckoutAnswer {
  std::optional<QString> paymentUrl;
  std::optional<QString> qrContent;
  bool paid = false;
  // Nothing usable in the answer.
  bool empty() const { return !paymentUrl && !qrContent && !paid; }
  bool operator==(const CheckoutAnswer&) const = default;
};
// Reads the panel's whole checkout answer. An order counts as paid only
// when the answer says so (true, type -1, `data` or `success` true) and
// carries neither a link to open nor a code to show: a gateway that
// answers `success` with a payment link still waits for the payment.
CheckoutAnswer parseCheckoutResult(const Json& answer);

// ---- order status ------------------------------------------------------------

enum class OrderCheckStatus { pending, success, cancelled };
// 3 (completed) and 4 (credited) are paid, 2 cancelled, anything else pending.
OrderCheckStatus orderCheckStatusOf(std::int64_t status);

enum class PollResult { success, cancelled, failed, timeout };

// Follows an order until the panel decides it: a check at once, then one
// every interval; at most `maxAttempts` checks, at most five failed checks
// in a row; one check at a time. Stopping drops the answers still on the
// way, and the result is reported at most once per start.
class OrderStatusPoller {
 public:
  using Check = std::function<QCoro::Task<ApiResult<std::int64_t>>()>;
  static constexpr int kDefaultAttempts = 30;
  static constexpr int kMaxFailures = 5;

  OrderStatusPoller(Check check, std::function<void(PollResult)> onResult, int maxAttempts = kDefaultAttempts,
                    std::chrono::milliseconds interval = std::chrono::seconds(2));
  ~OrderStatusPoller();

  void start();
  void stop();
  bool running() const { return !stopped_; }

 private:
  void tick(int generation);
  QCoro::Task<> runCheck(int generation);
  void finish(PollResult result);

  Check check_;
  std::function<void(PollResult)> onResult_;
  int maxAttempts_;
  QTimer timer_;
  bool stopped_ = true;
  bool inFlight_ = false;
  int attempts_ = 0;
  int failures_ = 0;
  int generation_ = 0;
  TaskScope scope_;
};

// ---- the plan list -----------------------------------------------------------

struct ShopState {
  bool isLoading = false;
  std::vector<Plan> plans;
  std::optional<QString> error;
  bool operator==(const ShopState&) const = default;
};

// The shop's plans. A load keeps the plans of the previous one while it
// runs and after it fails. When loads overlap, the answer of the newest
// request sets the state and older answers are dropped, whatever order
// they arrive in.
class ShopNotifier {
 public:
  using Fetch = std::function<QCoro::Task<ApiResult<std::vector<Plan>>>()>;
  explicit ShopNotifier(Fetch fetch) : fetch_(std::move(fetch)) {}

  const ShopState& state() const { return state_; }
  void setOnChanged(std::function<void()> onChanged) { onChanged_ = std::move(onChanged); }
  QCoro::Task<> fetchPlans();

 private:
  void set(ShopState next);
  Fetch fetch_;
  ShopState state_;
  std::uint64_t newest_ = 0;
  std::function<void()> onChanged_;
};

enum class PlanCategory { all, cyclical, oneTime };
std::vector<Plan> plansOfCategory(const std::vector<Plan>& plans, PlanCategory category);

// ---- a plan card's description -----------------------------------------------

struct PlanContent {
  std::vector<Json> features;  // a JSON list's items
  std::optional<QString> html;
  bool operator==(const PlanContent&) const = default;
};
// A JSON list gives its items; text that starts with "<" and holds ">" is
// HTML (kept as it came); anything else gives nothing.
PlanContent parsePlanContent(const QString& content);

// ---- notices -----------------------------------------------------------------

// The newest notice: the greatest `updated_at`, then `created_at`, then `id`;
// the earlier in the list when all three are equal.
const UserNotice* latestNotice(const std::vector<UserNotice>& notices);
// The newest among the shown notices tagged for a pop-up.
const UserNotice* latestPopupDisplayNotice(const std::vector<UserNotice>& notices);
// The scrolling banner's notice: the pop-up one, else the newest.
const UserNotice* latestMarqueeNotice(const std::vector<UserNotice>& notices);
// The stored key and the revision text of a notice's pop-up.
QString popupRevisionKey(const UserNotice& notice);
QString popupRevision(const UserNotice& notice);
// The notice to pop up now: the newest pop-up notice unless its present
// revision was shown before on this installation. The revision is stored
// before the notice is returned, so each revision pops up once.
std::optional<UserNotice> takePopupNotice(const std::vector<UserNotice>& notices, Preferences& store);

}  // namespace norvane::panel
