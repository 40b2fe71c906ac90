/*
 * Backs the order, traffic and invitation pages: each model asks the panel in a coroutine, keeps
 * the answer and rebuilds display-ready maps from it when QML reads them or when it arrives.
 * Public calls check a flag, set it, emit and spawn the coroutine in scope_; the coroutine clears
 * the flag when the answer comes. Paying an order runs the checkout first and then, for browser
 * and QR payments, a poller whose result returns through onPollResult(). Actions that alter data
 * on the panel end by loading the list again, which works just when the loading flag has been
 * released before.
 */
#include "app/panel/pages/orders.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QStringList>

#include "app/l10n/app_localizations.h"
#include "app/panel/pages/panel_auth.h"
#include "app/panel/pages/shop.h"
#include "app/panel/user_notifier.h"
#include "app/panel/utils/panel_display_helpers.h"

namespace norvane::panel {

namespace {

std::shared_ptr<AppLocalizations> texts() { return AppLocalizations::current(); }

// Order amounts are cents; the list shows them as currency.
QString cents(std::int64_t value) { return formatPanelCurrency(static_cast<double>(value) / 100.0); }

}  // namespace

QString orderStatusKind(std::int64_t status) {
  switch (status) {
    case 0:
      return QStringLiteral("pending");
    case 1:
      return QStringLiteral("processing");
    case 3:
    case 4:
      return QStringLiteral("completed");
    case 2:
      return QStringLiteral("cancelled");
    default:
      return QStringLiteral("other");
  }
}

QString orderTotalText(std::optional<std::int64_t> value) {
  const std::int64_t c = value.value_or(0);
  // 1250 leaves a remainder of 50, so 12.5 is written with two decimals; 3000 leaves none and gets
  // one. A missing total counts as 0 and takes the one-decimal form.
  return formatPanelCurrency(static_cast<double>(c) / 100.0, c % 100 == 0 ? 1 : 2);
}

OrdersModel::OrdersModel(QObject* parent) : QObject(parent), shop_(Shop::instance()) {}

OrdersModel::~OrdersModel() {
  // The poller's callbacks capture this object, so it is stopped before the members they use go
  // away.
  if (poller_) poller_->stop();
}

QVariantList OrdersModel::orders() const {
  QVariantList out;
  if (!orders_) return out;
  for (const Order& o : *orders_) {
    // An order without a plan falls back to the general order history text; a known type follows
    // in parentheses.
    QString title = o.plan ? QString::fromStdString(o.plan->name) : texts()->orderHistory();
    const QString type = panelOrderTypeText(o.type ? std::optional<int>(static_cast<int>(*o.type)) : std::nullopt);
    if (!type.isEmpty()) title += QStringLiteral(" (") + type + QLatin1Char(')');
    // Amounts taken off the price carry a minus sign: 500 cents becomes "-" before the currency
    // text for 5. Missing, zero and negative amounts give an empty text.
    const auto offset = [](std::optional<std::int64_t> amount) {
      return amount.value_or(0) > 0 ? QStringLiteral("-") + cents(*amount) : QString();
    };
    out.append(QVariantMap{
        {QStringLiteral("tradeNo"), QString::fromStdString(o.tradeNo)},
        {QStringLiteral("title"), title},
        {QStringLiteral("statusText"), panelOrderStatusText(static_cast<int>(o.status))},
        {QStringLiteral("statusKind"), orderStatusKind(o.status)},
        {QStringLiteral("period"),
         o.period ? panelOrderPeriodText(QString::fromStdString(*o.period), QString::fromStdString(*o.period))
                  : QString()},
        {QStringLiteral("created"), formatPanelDate(o.createdAt, QStringLiteral("yyyy-MM-dd HH:mm:ss"))},
        {QStringLiteral("surplus"), offset(o.surplusAmount)},
        {QStringLiteral("balance"), offset(o.balanceAmount)},
        {QStringLiteral("total"), orderTotalText(o.totalAmount)},
        {QStringLiteral("pending"), o.status == 0},
    });
  }
  return out;
}

void OrdersModel::load() {
  // cancelOrder() uses the same flag, so a load asked for during a cancellation is dropped;
  // doCancel() starts its own afterwards.
  if (loading_) return;
  loading_ = true;
  emit changed();
  scope_.spawn([this] { return doLoad(); });
}

QCoro::Task<> OrdersModel::doLoad() {
  const ApiResult<std::vector<Order>> orders = co_await shop_->repository().fetchOrders();
  // Released before the result is looked at, so a failed load can be tried again. A failure keeps
  // the orders of the last good load and leaves loadedOnce_ as it was.
  loading_ = false;
  if (orders) {
    orders_ = *orders;
    loadedOnce_ = true;
  } else {
    shop_->notify(formatPanelError(orders.error().message));
  }
  emit changed();
}

QVariantList OrdersModel::methods() const {
  QVariantList out;
  for (const PaymentMethod& m : methods_) {
    out.append(QVariantMap{{QStringLiteral("id"), static_cast<int>(m.id)},
                           {QStringLiteral("name"), QString::fromStdString(m.name)}});
  }
  return out;
}

void OrdersModel::loadMethods() {
  methodsLoading_ = true;
  // The old methods and error go before the request starts, so the sheet never offers an earlier
  // list while it waits.
  methodsError_.clear();
  methods_.clear();
  emit methodsChanged();
  scope_.spawn([this] { return doLoadMethods(); });
}

QCoro::Task<> OrdersModel::doLoadMethods() {
  const ApiResult<std::vector<PaymentMethod>> methods = co_await shop_->repository().getPaymentMethods();
  methodsLoading_ = false;
  if (methods)
    methods_ = *methods;
  else
    methodsError_ = formatPanelError(methods.error().message);
  emit methodsChanged();
}

void OrdersModel::pay(const QString& tradeNo, int methodId) {
  // The trade number doubles as the lock: one checkout runs at a time, whichever order it is for,
  // and cancelOrder() respects it too.
  if (!payingTradeNo_.isEmpty()) return;
  payingTradeNo_ = tradeNo;
  emit changed();
  scope_.spawn([this, tradeNo, methodId] { return doPay(tradeNo, methodId); });
}

// The trade number is taken by value because the coroutine uses it after suspending, when a
// caller's string may be gone.
QCoro::Task<> OrdersModel::doPay(QString tradeNo, std::int64_t methodId) {
  using Type = CheckoutOutcome::Type;
  const ApiResult<CheckoutOutcome> outcome = co_await runCheckoutFlow(shop_->repository(), tradeNo, methodId);
  // The lock covers the checkout request alone, not the wait for the money. Another order can be
  // paid while this one is polled; if that payment needs polling, it replaces this poller.
  payingTradeNo_.clear();
  emit changed();
  if (!outcome) co_return shop_->notify(formatPanelError(outcome.error().message));
  switch (outcome->type) {
    case Type::externalPaymentStarted:
      startPolling(tradeNo, OrderStatusPoller::kDefaultAttempts);
      shop_->notify(texts()->checkPaymentStatus());
      break;
    case Type::qrPayment:
      // Set before polling starts, because startPolling() emits changed and so publishes the code
      // and its checking state together.
      qr_ = Qr{tradeNo, outcome->text};
      startPolling(tradeNo, 150);
      break;
    case Type::success:
      // load() merely spawns its task, so the order list does not wait for the user refresh below.
      load();
      co_await refreshUserAfterPayment(shop_->session());
      break;
    case Type::failure:
      shop_->notify(outcome->text);
      break;
  }
}

void OrdersModel::startPolling(const QString& tradeNo, int maxAttempts) {
  // One poller exists at a time: the previous one is stopped before it is replaced, so just the
  // latest payment is followed.
  if (poller_) poller_->stop();
  poller_ = std::make_unique<OrderStatusPoller>(
      [this, tradeNo] { return shop_->repository().checkOrderStatus(tradeNo); },
      [this](PollResult result) { scope_.spawn([this, result] { return onPollResult(result); }); }, maxAttempts);
  poller_->start();
  emit changed();
}

QCoro::Task<> OrdersModel::onPollResult(PollResult result) {
  const bool qr = qr_.has_value();
  // With a code on screen, a failed or timed-out check returns here without clearing qr_ or
  // reloading. The signal still goes out so that qrChecking is read again.
  if (qr && (result == PollResult::failed || result == PollResult::timeout)) {
    // The code stays on screen for another look.
    emit changed();
    co_return shop_->notify(texts()->paymentRequestFailed());
  }
  qr_.reset();
  load();
  switch (result) {
    case PollResult::success:
      co_await refreshUserAfterPayment(shop_->session());
      shop_->notify(texts()->paymentSuccess());
      break;
    case PollResult::cancelled:
      shop_->notify(texts()->orderCancelled());
      break;
    case PollResult::failed:
    // Reached just for payments without a QR code, since the early return above took the others.
    case PollResult::timeout:
      shop_->notify(texts()->paymentRequestFailed());
      break;
  }
  emit changed();
}

void OrdersModel::closeQr() {
  // Closing ends the local checks and hides the code; the order itself is not cancelled on the
  // panel.
  if (poller_) poller_->stop();
  qr_.reset();
  emit changed();
}

void OrdersModel::cancelOrder(const QString& tradeNo) {
  // Refused during a load, another cancellation or a checkout, so an order is not cancelled while
  // it is being paid through this model.
  if (loading_ || !payingTradeNo_.isEmpty()) return;
  loading_ = true;
  emit changed();
  scope_.spawn([this, tradeNo] { return doCancel(tradeNo); });
}

QCoro::Task<> OrdersModel::doCancel(QString tradeNo) {
  const ApiResult<void> done = co_await shop_->repository().cancelOrder(tradeNo);
  // Must come before load() below, which returns at once while the flag is set.
  loading_ = false;
  emit changed();
  if (!done) co_return shop_->notify(formatPanelError(done.error().message));
  load();
}

void OrdersModel::copyText(const QString& text) const {
  if (QClipboard* clipboard = QGuiApplication::clipboard()) clipboard->setText(text);
  shop_->notify(texts()->copySuccess());
}

// ---- traffic ------------------------------------------------------------------------

TrafficModel::TrafficModel(QObject* parent) : QObject(parent) {}

void TrafficModel::load() {
  if (loading_) return;
  loading_ = true;
  emit changed();
  scope_.spawn([this] { return doLoad(); });
}

QCoro::Task<> TrafficModel::doLoad() {
  Shop* shop = Shop::instance();
  // Starting out as an error sends a missing session down the same path as a failed request.
  ApiResult<std::vector<TrafficLog>> logs = std::unexpected(ApiError{QStringLiteral("panelApiUnavailable"), {}});
  if (UserNotifier* session = shop->session()) logs = co_await session->fetchTrafficLogs();
  loading_ = false;
  // Set after failures too: it says that a load has ended, not that records arrived.
  loadedOnce_ = true;
  if (!logs) {
    shop->notify(formatPanelError(logs.error().message));
  } else {
    // Cleared on success alone, so a failed refresh leaves the earlier records on the page.
    records_.clear();
    for (const TrafficLog& log : *logs) {
      records_.append(QVariantMap{
          {QStringLiteral("date"), formatPanelDate(log.recordAt)},
          {QStringLiteral("rate"), QString::number(log.serverRate, 'f', 2) + QLatin1Char('x')},
          {QStringLiteral("upload"), formatPanelTraffic(log.u)},
          {QStringLiteral("download"), formatPanelTraffic(log.d)},
          {QStringLiteral("total"), formatPanelTraffic(log.u + log.d)},
      });
    }
  }
  emit changed();
}

// ---- invitations ----------------------------------------------------------------------

InviteModel::InviteModel(QObject* parent) : QObject(parent) {}

QString InviteModel::currencySymbol() const {
  return QString::fromStdString(comm_ ? comm_->currencySymbol : std::string("¥"));
}

QStringList InviteModel::figures() const {
  const QString symbol = currencySymbol();
  // Empty data stands in until a load succeeds, so the list has its six entries in the same order
  // from the start.
  const InviteData data = data_.value_or(InviteData{});
  UserNotifier* session = Shop::instance()->session();
  // The account balance comes from the session's subscription rather than the invite data, and is
  // in cents, hence the different formatter below. A missing session, subscription or balance
  // counts as 0.
  const std::int64_t balance =
      session && session->state().subscribe ? session->state().subscribe->balance.value_or(0) : 0;
  return {QString::number(data.totalInvites()),
          QString::number(data.commissionRate()) + QLatin1Char('%'),
          formatPanelCurrency(data.totalEarned(), 2, symbol),
          formatPanelCurrency(data.confirmingCommission(), 2, symbol),
          formatPanelCents(static_cast<double>(balance), symbol),
          formatPanelCurrency(data.availableCommission(), 2, symbol)};
}

QVariantList InviteModel::codes() const {
  QVariantList out;
  if (!data_) return out;
  for (const InviteCode& c : data_->codes) {
    out.append(QVariantMap{{QStringLiteral("code"), QString::fromStdString(c.code)},
                           {QStringLiteral("created"), formatPanelDate(c.createdAt)}});
  }
  return out;
}

void InviteModel::load() {
  if (loading_) return;
  loading_ = true;
  emit changed();
  scope_.spawn([this] { return doLoad(); });
}

QCoro::Task<> InviteModel::doLoad() {
  Shop* shop = Shop::instance();
  UserNotifier* session = shop->session();
  if (session) {
    const ApiResult<InviteData> data = co_await session->fetchInviteCodes();
    const ApiResult<UserCommConfig> comm = co_await session->getUserCommConfig();
    // Both answers are stored together or not at all, so new commission figures are not paired
    // with a failed settings request. When both fail, the invite data's error is the one shown.
    if (data && comm) {
      data_ = *data;
      comm_ = *comm;
    } else {
      shop->notify(formatPanelError((data ? comm.error() : data.error()).message));
    }
  }
  loading_ = false;
  loadedOnce_ = true;
  busy_ = false;
  emit changed();
}

void InviteModel::generate() {
  if (busy_) return;
  busy_ = true;
  emit changed();
  scope_.spawn([this] { return doGenerate(); });
}

QCoro::Task<> InviteModel::doGenerate() {
  UserNotifier* session = Shop::instance()->session();
  bool made = false;
  if (session) made = co_await session->generateInviteCode();
  // No signal is needed here: load() below emits one, or a load already running does so when it
  // ends.
  busy_ = false;
  if (made)
    PanelAuth::instance()->notify(texts()->createSuccess(), StatusNotices::Tone::success);
  else
    Shop::instance()->notify(texts()->generateFailed());
  load();
}

void InviteModel::transfer(const QString& amount) {
  const std::optional<std::int64_t> cents = decimalTextToCents(amount);
  // Text that gives no positive amount stops here, before busy_ is set, so it needs no release.
  // The same flag keeps generating, transferring and withdrawing from starting while another of
  // them runs.
  if (!cents || *cents <= 0 || busy_) return;
  busy_ = true;
  emit changed();
  scope_.spawn([this, value = *cents] { return doTransfer(value); });
}

QCoro::Task<> InviteModel::doTransfer(std::int64_t cents) {
  Shop* shop = Shop::instance();
  UserNotifier* session = shop->session();
  ApiResult<bool> done = std::unexpected(ApiError{QStringLiteral("panelApiUnavailable"), {}});
  if (session) done = co_await session->transfer(cents);
  busy_ = false;
  emit changed();
  if (!done) co_return shop->notify(formatPanelError(done.error().message));
  PanelAuth::instance()->notify(texts()->transferSuccess(), StatusNotices::Tone::success);
  // Sent before the refresh, so listeners need not wait for another request to learn of the
  // success.
  emit transferred();
  // The session cannot be null here: without one, done still holds its initial error and the
  // function has returned above.
  co_await session->refreshSubscribe(false, false);
  load();
}

QStringList InviteModel::withdrawMethods() const {
  QStringList out;
  if (comm_)
    for (const std::string& m : comm_->withdrawMethods) out << QString::fromStdString(m);
  return out;
}

void InviteModel::withdraw(const QString& account, const QString& method) {
  if (account.isEmpty() || method.isEmpty() || busy_) return;
  busy_ = true;
  emit changed();
  scope_.spawn([this, account, method] { return doWithdraw(account, method); });
}

QCoro::Task<> InviteModel::doWithdraw(QString account, QString method) {
  Shop* shop = Shop::instance();
  UserNotifier* session = shop->session();
  ApiResult<bool> done = std::unexpected(ApiError{QStringLiteral("panelApiUnavailable"), {}});
  if (session) done = co_await session->withdraw(account, method);
  busy_ = false;
  emit changed();
  if (!done) co_return shop->notify(formatPanelError(done.error().message));
  PanelAuth::instance()->notify(texts()->withdrawSuccess(), StatusNotices::Tone::success);
  // Sent on success alone; a failure has already returned after its notice.
  emit withdrawn();
  load();
}

QString inviteCopyText(const QString& inviteLink, const QString& code) {
  if (inviteLink.isEmpty()) return code;
  // One slash goes and no separator is added: "a/b/" with "X1" gives "a/bX1", and "a/b//" gives
  // "a/b/X1". The link must therefore end just where the code belongs.
  return (inviteLink.endsWith(QLatin1Char('/')) ? inviteLink.chopped(1) : inviteLink) + code;
}

void InviteModel::copyCode(const QString& code) const {
  const QString text = inviteCopyText(PanelAuth::instance()->inviteLink(), code);
  if (QClipboard* clipboard = QGuiApplication::clipboard()) clipboard->setText(text);
  Shop::instance()->notify(texts()->copyInviteCodeSuccess());
}

}  // namespace norvane::panel
