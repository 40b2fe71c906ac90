/*
 * Turns the panel's plan list into QML cards and takes one chosen plan from order to payment
 * result. CommerceRepository gets a ready client for each call; Shop keeps the list and holds
 * renew and reset requests until the page is shown and the list can answer them, then emits
 * purchaseRequested. PaymentSession copies the plan out of that list in begin, which has to come
 * before the coupon and order steps that read it. From there placeOrder, pay and either polling or
 * checkOnce lead to finishSuccess or finishFailure. The waiting steps are coroutines started
 * through scope_, and they write their fields before emitting the change signal, because QML reads
 * the state back on that signal.
 */
#include "app/panel/pages/shop.h"

#include <ZXing/BitMatrix.h>
#include <ZXing/MultiFormatWriter.h>
#include <qcoro/qcorotimer.h>

#include <QBuffer>
#include <QClipboard>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QJSEngine>
#include <QPainter>
#include <QPointer>
#include <QTimer>

#include "app/controller/app_controller.h"
#include "app/l10n/app_localizations.h"
#include "app/panel/openable_url.h"
#include "app/panel/panel_json.h"
#include "app/panel/user_notifier.h"
#include "app/panel/utils/panel_display_helpers.h"

namespace norvane::panel {

namespace {

std::shared_ptr<AppLocalizations> texts() { return AppLocalizations::current(); }

const QString kYen = QString::fromUtf8("¥");
const QString kFullWidthYen = QString::fromUtf8("￥");

// The text of a period key; the key itself when it has none.
QString periodText(const QString& key) {
  if (key == QLatin1String("reset_price")) return texts()->resetPrice();
  return panelOrderPeriodText(key, key);
}

ApiError unavailable() { return ApiError{QStringLiteral("panelApiUnavailable"), std::nullopt}; }

// Opens a payment link the panel gave: only web, e-mail and telephone
// addresses leave the app.
bool openExternalUrl(const QString& link) {
  // False covers both an address that openablePanelUrl refuses and one the desktop could not open,
  // so runCheckoutFlow reports the two with the same text.
  const std::optional<QUrl> url = openablePanelUrl(link);
  return url && QDesktopServices::openUrl(*url);
}

}  // namespace

// ---- repository ----------------------------------------------------------------

QCoro::Task<ApiResult<PanelClient>> CommerceRepository::client() {
  if (!session_) co_return std::unexpected(unavailable());
  ApiResult<PanelClient> ready = co_await session_->getReadyApi();
  // A result that succeeded but carries no client becomes an error here, because the calls below
  // test the result alone and then dereference api->api.
  if (ready && !ready->api) co_return std::unexpected(unavailable());
  co_return ready;
}

// Each call: the ready client, then its operation of the same name.
#define NORVANE_COMMERCE_CALL(call)                 \
  ApiResult<PanelClient> api = co_await client();   \
  if (!api) co_return std::unexpected(api.error()); \
  co_return co_await api->api->call;

// The parameters of these coroutines are taken by value, since the call first waits for the client
// and a reference to a caller's temporary could be gone by then.
QCoro::Task<ApiResult<std::vector<Plan>>> CommerceRepository::fetchPlans(){
    NORVANE_COMMERCE_CALL(fetchPlans())} QCoro::Task<ApiResult<std::vector<Order>>> CommerceRepository::fetchOrders(){
    NORVANE_COMMERCE_CALL(fetchOrders())} QCoro::Task<ApiResult<void>> CommerceRepository::cancelOrder(QString tradeNo){
    NORVANE_COMMERCE_CALL(
        cancelOrder(tradeNo))} QCoro::Task<ApiResult<Order>> CommerceRepository::getOrderDetail(QString tradeNo){
    NORVANE_COMMERCE_CALL(getOrderDetail(
        tradeNo))} QCoro::Task<ApiResult<std::int64_t>> CommerceRepository::checkOrderStatus(QString tradeNo){
    NORVANE_COMMERCE_CALL(checkOrderStatus(
        tradeNo))} QCoro::Task<ApiResult<std::vector<PaymentMethod>>> CommerceRepository::getPaymentMethods(){
    NORVANE_COMMERCE_CALL(
        getPaymentMethods())} QCoro::Task<ApiResult<QString>> CommerceRepository::saveOrder(std::optional<QString>
                                                                                                couponCode,
                                                                                            QString period,
                                                                                            std::int64_t planId){
    // The operation takes a plain string, so a missing coupon goes out as an empty one.
    NORVANE_COMMERCE_CALL(saveOrder(
        couponCode.value_or(QString()), period,
        planId))} QCoro::Task<ApiResult<PanelJson>> CommerceRepository::checkoutOrder(QString method, QString tradeNo){
    NORVANE_COMMERCE_CALL(checkoutOrder(
        method, tradeNo))} QCoro::Task<ApiResult<PanelJson>> CommerceRepository::verifyCoupon(QString code,
                                                                                              std::int64_t planId){
    NORVANE_COMMERCE_CALL(verifyCoupon(code,
                                       planId))} QCoro::Task<ApiResult<PanelJson>> CommerceRepository::getUserInfo(){
    NORVANE_COMMERCE_CALL(getUserInfo())}
#undef NORVANE_COMMERCE_CALL

QVariantList richBlocksForQml(const std::vector<RichBlock>& blocks) {
  // Indexed by the numeric value of the block's kind, so the order here must match that enum, and
  // a kind added there needs its name added here, or the index runs past the array.
  static const char* const kKinds[] = {"paragraph", "heading", "listItem", "quote", "code", "rule", "image"};
  QVariantList out;
  for (const RichBlock& b : blocks) {
    out.append(QVariantMap{{QStringLiteral("kind"), QLatin1String(kKinds[static_cast<int>(b.kind)])},
                           {QStringLiteral("level"), b.level},
                           {QStringLiteral("text"), b.text},
                           {QStringLiteral("marker"), b.marker},
                           {QStringLiteral("image"), b.image}});
  }
  return out;
}

QImage renderQrCode(const QString& text, int side) {
  ZXing::BitMatrix matrix;
  // With size and margin 0 the writer yields one matrix cell per module, and the scaling below
  // depends on that. Text that cannot be encoded, such as one too long for a QR code, makes the
  // encoder throw, which becomes a null image.
  try {
    matrix = ZXing::MultiFormatWriter(ZXing::BarcodeFormat::QRCode)
                 .setEncoding(ZXing::CharacterSet::UTF8)
                 .setEccLevel(0)
                 .setMargin(0)
                 .encode(text.toStdString(), 0, 0);
  } catch (const std::exception&) {
    return {};
  }
  const int modules = matrix.width();
  if (modules <= 0 || side <= 0) return {};
  constexpr int kQuiet = 4;  // modules of white around the symbol
  const int total = modules + 2 * kQuiet;
  // Whole-number scaling keeps every module equally wide, so the picture is usually somewhat
  // smaller than `side`. With 21 modules the total is 29; side 200 gives scale 6 and an image of
  // 174 pixels. The floor of one pixel per module means side 20 still gives 29 pixels.
  const int scale = std::max(1, side / total);
  QImage image(total * scale, total * scale, QImage::Format_RGB32);
  image.fill(Qt::white);
  QPainter painter(&image);
  for (int y = 0; y < modules; ++y) {
    for (int x = 0; x < modules; ++x) {
      if (matrix.get(x, y)) painter.fillRect((x + kQuiet) * scale, (y + kQuiet) * scale, scale, scale, Qt::black);
    }
  }
  return image;
}

// ---- shop ------------------------------------------------------------------------

Shop::Shop(UserNotifier* session, QObject* parent)
    : QObject(parent), session_(session), repository_(session), shop_([this] { return repository_.fetchPlans(); }) {
  // A request made before the plans were loaded waits in its pending field, so each change of the
  // list state has to look at the pending requests again.
  shop_.setOnChanged([this] {
    emit stateChanged();
    emit cardsChanged();
    handlePending();
  });
}

Shop::~Shop() = default;

Shop* Shop::instance() {
  static Shop* shop = [] {
    // The session is looked up once, at the first call, and kept for the life of the shop. The
    // controller must therefore be installed before anything asks for the instance; otherwise the
    // shop stays without a session.
    AppController* controller = AppController::installed();
    return new Shop(controller ? controller->panelSession() : nullptr);
  }();
  return shop;
}

Shop* Shop::create(QQmlEngine*, QJSEngine*) {
  Shop* shop = instance();
  // The same object also serves C++ callers such as PaymentSession, so the QML engine must not
  // take ownership and delete it.
  QJSEngine::setObjectOwnership(shop, QJSEngine::CppOwnership);
  return shop;
}

QString Shop::error() const {
  const auto& error = shop_.state().error;
  return error ? formatPanelError(error) : QString();
}

void Shop::setCategory(int category) {
  // The range check protects the cast to PlanCategory, and leaving early on the current value
  // avoids rebuilding the cards for nothing.
  if (category < 0 || category > 2 || category == this->category()) return;
  category_ = static_cast<PlanCategory>(category);
  emit categoryChanged();
  emit cardsChanged();
}

QVariantList Shop::cards() const {
  const auto l10n = texts();
  QVariantList out;
  for (const Plan& plan : plansOfCategory(shop_.state().plans, category_)) {
    QVariantMap card;
    card[QStringLiteral("id")] = QVariant::fromValue<qint64>(plan.id);
    card[QStringLiteral("name")] = QString::fromStdString(plan.name);
    // The first period in key order that has a price supplies both price and period of the card. A
    // plan without any price leaves the two entries out of the map.
    for (const QString& key : planPeriodKeys()) {
      if (auto price = planPrice(plan, key)) {
        card[QStringLiteral("price")] = formatPanelCentsValue(static_cast<double>(*price));
        card[QStringLiteral("period")] = periodText(key);
        break;
      }
    }
    card[QStringLiteral("data")] = QString::number(plan.transferEnable) + QStringLiteral("GB");
    // A missing limit and a limit of 0 both read as unlimited; the device limit below follows the
    // same rule.
    card[QStringLiteral("speed")] = plan.speedLimit.value_or(0) != 0
                                        ? QString::number(*plan.speedLimit) + QStringLiteral("Mbps")
                                        : l10n->unlimitedSpeed();
    card[QStringLiteral("devices")] = plan.deviceLimit.value_or(0) != 0
                                          ? QString::number(*plan.deviceLimit) + l10n->unitDevice()
                                          : l10n->unlimitedDevices();
    // An empty optional does not compare equal to 0, so a plan without a capacity limit is neither
    // sold out nor badged. A limit of 0 gives the sold-out badge, and a limit of 5 gives the
    // limited-stock text followed by \": 5\".
    const bool soldOut = plan.capacityLimit == 0;
    card[QStringLiteral("soldOut")] = soldOut;
    if (plan.capacityLimit) {
      card[QStringLiteral("badge")] =
          soldOut ? l10n->planSoldOut()
                  : l10n->planStockLimited() + QStringLiteral(": ") + QString::number(*plan.capacityLimit);
    }
    const PlanContent content = parsePlanContent(QString::fromStdString(plan.content));
    QVariantList features;
    for (const Json& item : content.features) {
      if (!item.is_object() || !item.contains("feature")) continue;
      const Json& text = item["feature"];
      // A feature text that is not a string is shown as its JSON form, because get<std::string>()
      // would throw on it. A feature counts as supported when `support` is the boolean true; a
      // missing value, a number or the string \"true\" counts as unsupported.
      features.append(QVariantMap{
          {QStringLiteral("text"), QString::fromStdString(text.is_string() ? text.get<std::string>() : text.dump())},
          {QStringLiteral("supported"),
           item.contains("support") && item["support"].is_boolean() && item["support"].get<bool>()}});
    }
    card[QStringLiteral("features")] = features;
    card[QStringLiteral("blocks")] =
        content.html ? richBlocksForQml(htmlToBlocks(content.html->toStdString())) : QVariantList();
    out.append(card);
  }
  return out;
}

std::optional<Plan> Shop::plan(std::int64_t id) const {
  for (const Plan& p : shop_.state().plans) {
    // Handed out as a copy, so a caller such as PaymentSession keeps its plan unchanged when the
    // list is reloaded.
    if (p.id == id) return p;
  }
  return std::nullopt;
}

void Shop::fetchPlans() {
  scope_.spawn([this] { return shop_.fetchPlans(); });
}

int Shop::columnCount(double width) const { return planGridColumnCount(width); }

void Shop::openLink(const QString& link) const { openExternalUrl(link); }

QString Shop::qrImage(const QString& text, int side) const {
  const QImage image = renderQrCode(text, side);
  if (image.isNull()) return {};
  // The PNG is built in memory and embedded in the URL itself, so QML can show it as an image
  // source without a file or an image provider.
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return QStringLiteral("data:image/png;base64,") + QString::fromLatin1(png.toBase64());
}

void Shop::requestRenew(double planId) {
  // There is one slot per kind of request: a second renewal asked for before the first is handled
  // replaces it.
  pendingRenew_ = static_cast<std::int64_t>(planId);
  handlePending();
}

void Shop::requestReset(double planId) {
  pendingReset_ = static_cast<std::int64_t>(planId);
  handlePending();
}

std::optional<std::int64_t> Shop::currentPlanId() const {
  if (!session_ || !session_->state().subscribe) return std::nullopt;
  return session_->state().subscribe->planId;
}

void Shop::renewCurrentPlan() {
  if (const auto id = currentPlanId()) requestRenew(static_cast<double>(*id));
}

void Shop::resetCurrentPlanTraffic() {
  if (const auto id = currentPlanId()) requestReset(static_cast<double>(*id));
}

std::vector<RichBlock> noticeBlocks(const std::string& content) {
  const std::string_view trimmed = trimBlanks(content);
  // Leading blanks are skipped for the test alone; the parser gets the untrimmed content. Empty or
  // blank content goes to the Markdown parser.
  return !trimmed.empty() && trimmed.front() == '<' ? htmlToBlocks(content) : markdownToBlocks(content);
}

void Shop::checkPopupNotice() {
  scope_.spawn([this] { return doCheckPopupNotice(); });
}

QCoro::Task<> Shop::doCheckPopupNotice() {
  if (!session_) co_return;
  // Any failure on the way means no pop-up.
  const ApiResult<PanelClient> ready = co_await session_->getReadyApi();
  if (!ready || !ready->api) co_return;
  const ApiResult<std::vector<UserNotice>> notices = co_await ready->api->getNotice();
  if (!notices) co_return;
  const std::optional<UserNotice> notice = takePopupNotice(*notices, Preferences::instance());
  if (!notice) co_return;
  // Title, blocks and the shown flag are all set before the one signal, so QML does not combine a
  // new title with old blocks.
  popupTitle_ = QString::fromStdString(notice->title);
  popupBlocks_ = richBlocksForQml(noticeBlocks(notice->content));
  popupShown_ = true;
  emit popupChanged();
}

void Shop::dismissPopup() {
  popupShown_ = false;
  emit popupChanged();
}

void Shop::pageShown() {
  pageShown_ = true;
  handlePending();
}

void Shop::notify(const QString& text) const {
  if (AppController* controller = AppController::installed()) controller->showNotifier(text);
}

void Shop::handlePending() {
  // While the page is hidden the requests stay in their slots, and pageShown() takes them up
  // again.
  if (!pageShown_) return;
  handlePending(pendingRenew_, queuedRenew_, false);
  handlePending(pendingReset_, queuedReset_, true);
}

// `holder` is the waiting request and `queued` the id a timer has already been started for.
// Suppose a renewal of plan 7 arrives during a load: it waits until the list changes, then queued
// becomes 7 and a timer starts. Further list changes before the timer fires find queued equal to
// holder and start no second one. The timer then clears both and emits purchaseRequested for 7.
void Shop::handlePending(std::optional<std::int64_t>& holder, std::optional<std::int64_t>& queued, bool reset) {
  const ShopState& state = shop_.state();
  if (!holder) {
    queued.reset();
    return;
  }
  if (state.isLoading || queued == holder) return;
  const std::optional<Plan> found = plan(*holder);
  const bool notSellable = !found && !state.plans.empty();
  // An empty list with an error does not keep the request waiting: it goes on to the timer, which
  // clears it with neither signal nor notice, so a later successful fetch does not suddenly open
  // the payment.
  if (!found && state.plans.empty() && !state.error) return;  // not fetched yet
  const std::int64_t id = *holder;
  queued = id;
  // Just after the current frame, if the request still stands.
  QTimer::singleShot(0, this, [this, &holder, &queued, id, found, notSellable, reset] {
    // The captured references point to members of this shop, which is also the timer's context
    // object, so the callback does not run after the shop is destroyed. If plan 8 replaced plan 7
    // meanwhile, 7's callback ends here and leaves queued at 8, because 8 has its own timer.
    if (holder != id) {
      if (queued == id) queued.reset();
      return;
    }
    // Both slots are cleared before the signal, so a receiver that causes another look at the
    // pending requests does not find this one again.
    holder.reset();
    if (queued == id) queued.reset();
    if (found) {
      emit purchaseRequested(static_cast<double>(id), reset ? QStringLiteral("reset_price") : QString());
    } else if (notSellable) {
      notify(texts()->planCannotBeRenewed());
    }
  });
}

// ---- payment -----------------------------------------------------------------------

QCoro::Task<ApiResult<CheckoutOutcome>> runCheckoutFlow(CommerceRepository& repository, QString tradeNo,
                                                        std::int64_t methodId) {
  using Type = CheckoutOutcome::Type;
  // The repository is used by reference inside a coroutine, so it must outlive the task; the trade
  // number is held by value.
  const ApiResult<PanelJson> answer = co_await repository.checkoutOrder(QString::number(methodId), tradeNo);
  if (!answer) co_return std::unexpected(answer.error());
  const CheckoutAnswer parsed = parseCheckoutResult(answer->json);
  // The answer is tried in a fixed order: link, QR content, paid. One that has none of them counts
  // as a failure. Failures from here on are outcomes with a text, while std::unexpected is kept
  // for a checkout request that itself failed.
  if (parsed.paymentUrl) {
    if (!openExternalUrl(*parsed.paymentUrl))
      co_return CheckoutOutcome{Type::failure, texts()->cannotOpenPaymentLink()};
    co_return CheckoutOutcome{Type::externalPaymentStarted, {}};
  }
  if (parsed.qrContent) co_return CheckoutOutcome{Type::qrPayment, *parsed.qrContent};
  if (parsed.paid) co_return CheckoutOutcome{Type::success, {}};
  co_return CheckoutOutcome{Type::failure, texts()->paymentRequestFailed()};
}

QCoro::Task<> refreshUserAfterPayment(UserNotifier* session) {
  if (!session) co_return;
  // Milliseconds to wait before each try. The first runs at once and the last starts after 5.2
  // seconds of waiting in total, plus the time the refreshes take.
  static constexpr int kWaits[] = {0, 400, 800, 1600, 2400};
  for (const int wait : kWaits) {
    if (wait > 0) {
      QTimer timer;
      timer.setSingleShot(true);
      timer.start(wait);
      co_await timer;
    }
    const std::optional<Profile> profile = co_await session->refreshAndImportSubscribe();
    const UserState& state = session->state();
    // A profile alone is not enough: while the plan still reads as expired, or its subscription
    // update failed, the panel may not have caught up and another try follows. A general session
    // error ends the tries early. Nothing is reported back, so finishSuccess goes on in either
    // case.
    if (profile && !state.isExpired() && !state.subscribeUpdateError) break;
    if (state.error) break;
  }
}

PaymentSession::PaymentSession(QObject* parent) : QObject(parent), shop_(Shop::instance()) {}

PaymentSession::~PaymentSession() {
  // The poller's callbacks capture this object, so polling ends before the members they use are
  // destroyed.
  if (poller_) poller_->stop();
}

QString PaymentSession::step() const {
  // Indexed by the value of Step, so both lists must keep the same order; QML sees these names.
  static const char* const kSteps[] = {"confirm", "selectMethod", "paying", "success", "failed"};
  return QLatin1String(kSteps[static_cast<int>(step_)]);
}

void PaymentSession::setStep(Step step) {
  // Emits the change signal itself, so callers set the fields belonging to the new step first.
  step_ = step;
  emit changed();
}

QVariantList PaymentSession::periods() const {
  QVariantList out;
  for (const PricingOption& option : options_) {
    out.append(QVariantMap{{QStringLiteral("key"), option.period},
                           {QStringLiteral("label"), periodText(option.period)},
                           {QStringLiteral("price"), formatPanelCents(static_cast<double>(option.price))},
                           {QStringLiteral("selected"), option.period == period_}});
  }
  return out;
}

std::optional<std::int64_t> PaymentSession::selectedPrice() const {
  for (const PricingOption& option : options_) {
    // No result means that no period is chosen or that it is not among the options;
    // canPlaceOrder() is false then.
    if (option.period == period_) return option.price;
  }
  return std::nullopt;
}

std::int64_t PaymentSession::discount() const { return couponDiscount(coupon_, selectedPrice()); }

OrderAmounts PaymentSession::shownAmounts() const {
  // The test for the confirm step matters even when an order exists: if loading the payment
  // methods fails, order_ is set but the step is still confirm, where the period can change, so
  // the amounts must follow the selection and not the order.
  if (step_ == Step::confirm || !order_) return confirmAmounts(selectedPrice(), discount(), balance_);
  return checkoutAmounts(*order_, selectedPrice(), discount(), balance_);
}

QVariantMap PaymentSession::amounts() const {
  const OrderAmounts a = shownAmounts();
  const auto off = [](std::int64_t cents) {
    // Zero and negative amounts give an empty text, which QML takes as nothing deducted.
    return cents > 0 ? QStringLiteral("-") + formatPanelCents(static_cast<double>(cents)) : QString();
  };
  return {{QStringLiteral("productPrice"), formatPanelCents(static_cast<double>(a.productPrice))},
          {QStringLiteral("discount"), off(a.discount)},
          {QStringLiteral("balanceUsed"), off(a.balanceUsed)},
          {QStringLiteral("total"), kFullWidthYen + formatPanelCentsValue(static_cast<double>(a.toPay))}};
}

QString PaymentSession::toPayValue() const {
  return kFullWidthYen + formatPanelCentsValue(static_cast<double>(shownAmounts().toPay));
}

QVariantList PaymentSession::methods() const {
  QVariantList out;
  for (const PaymentMethod& m : methods_) {
    out.append(QVariantMap{{QStringLiteral("id"), QVariant::fromValue<qint64>(m.id)},
                           {QStringLiteral("name"), QString::fromStdString(m.name)},
                           {QStringLiteral("icon"), QString::fromStdString(m.icon.value_or(""))}});
  }
  return out;
}

QString PaymentSession::payLabel() const { return shownAmounts().toPay > 0 ? texts()->pay() : texts()->activate(); }

void PaymentSession::begin(double planId, const QString& preferredPeriod) {
  plan_ = shop_->plan(static_cast<std::int64_t>(planId));
  // An id missing from the shop's list leaves the session without a plan, and placeOrder() then
  // does nothing.
  if (!plan_) return;
  preferredPeriod_ = preferredPeriod.isEmpty() ? std::nullopt : std::optional<QString>(preferredPeriod);
  options_ = pricingOptions(*plan_, preferredPeriod_);
  period_ = initialPeriod(options_, preferredPeriod_);
  emit changed();
  // The sheet shows its amounts at once with a balance of 0; they are computed again when the
  // balance arrives.
  scope_.spawn([this] { return fetchBalance(); });
}

QCoro::Task<> PaymentSession::fetchBalance() {
  UserNotifier* session = shop_->session();
  // The balance already held with the subscription saves a request. When the fallback request
  // fails or has no balance, balance_ keeps its value and the amounts stay usable.
  if (session && session->state().subscribe && session->state().subscribe->balance) {
    balance_ = *session->state().subscribe->balance;
    emit changed();
    co_return;
  }
  const ApiResult<PanelJson> info = co_await shop_->repository().getUserInfo();
  if (!info || !info->json.is_object() || !info->json.contains("balance")) co_return;
  balance_ = wholeNumberOf(info->json["balance"]).value_or(0);
  emit changed();
}

void PaymentSession::selectPeriod(const QString& key) {
  for (const PricingOption& option : options_) {
    if (option.period == key) {
      // An applied coupon stays applied: its discount is computed from the selected price on every
      // read, so it follows the new period. A key that is not offered changes nothing.
      period_ = key;
      emit changed();
    }
  }
}

void PaymentSession::verifyCoupon(const QString& input) {
  const QString code = input.trimmed();
  if (code.isEmpty()) {
    couponError_ = texts()->emptyTip(texts()->couponCode());
    emit changed();
    return;
  }
  verifyingCoupon_ = true;
  couponError_.clear();
  error_.clear();
  emit changed();
  scope_.spawn([this, code] { return doVerifyCoupon(code); });
}

QCoro::Task<> PaymentSession::doVerifyCoupon(QString code) {
  ApiResult<PanelJson> answer = co_await shop_->repository().verifyCoupon(code, plan_->id);
  // The panel can answer a coupon check successfully yet with nothing in it. That is turned into
  // an error here so that it takes the same path as a failed request.
  if (answer && (answer->json.is_null() || answer->json.empty()))
    answer = std::unexpected(ApiError{texts()->couponInvalid(), std::nullopt});
  if (answer) {
    appliedCoupon_ = code;
    coupon_ = answer->json;
    couponError_.clear();
  } else {
    // The code sent with the order and the data the discount comes from are cleared together, so
    // the shown amount matches what is ordered. A rejected second code thus also removes a coupon
    // applied before it.
    appliedCoupon_.reset();
    coupon_ = Json();
    couponError_ = formatPanelError(answer.error().message);
  }
  verifyingCoupon_ = false;
  emit changed();
}

void PaymentSession::removeCoupon() {
  appliedCoupon_.reset();
  coupon_ = Json();
  couponError_.clear();
  error_.clear();
  emit changed();
}

void PaymentSession::couponEdited() {
  // Runs as the user edits, so it signals a change only when there is an error to clear.
  if (couponError_.isEmpty()) return;
  couponError_.clear();
  emit changed();
}

void PaymentSession::placeOrder() {
  if (busy_ || !plan_) return;
  if (!period_) {
    error_ = texts()->emptyTip(texts()->selectPeriod());
    emit changed();
    return;
  }
  // Set before the coroutine starts, so a second tap is turned away by the check above and does
  // not save a second order.
  busy_ = true;
  error_.clear();
  emit changed();
  scope_.spawn([this] { return doPlaceOrder(); });
}

QCoro::Task<> PaymentSession::doPlaceOrder() {
  // Leaves the step at confirm and releases busy_, so the user can read the error and try again.
  const auto fail = [this](const ApiError& error) {
    error_ = texts()->orderFailed() + QStringLiteral(": ") + formatPanelError(error.message);
    busy_ = false;
    emit changed();
  };
  const ApiResult<QString> trade = co_await shop_->repository().saveOrder(appliedCoupon_, *period_, plan_->id);
  if (!trade) co_return fail(trade.error());
  // Stored before the order is read back: if a later request fails, requestClose() still knows
  // that an order exists and asks before closing.
  tradeNo_ = *trade;
  const ApiResult<Order> order = co_await shop_->repository().getOrderDetail(*trade);
  if (!order) co_return fail(order.error());
  order_ = *order;
  // A cancelled order is no completed one.
  if (order->status == 2) co_return finishFailure(texts()->orderCancelled());
  // Status 0 is the one that goes on to choosing a method. Any other status left after the check
  // above ends in finishSuccess without a payment step.
  if (order->status != 0) co_return co_await finishSuccess(texts()->orderCompleted());
  const ApiResult<std::vector<PaymentMethod>> methods = co_await shop_->repository().getPaymentMethods();
  if (!methods) co_return fail(methods.error());
  // The order's own amount decides which methods are offered, with the amount computed on the
  // confirm page as the fallback. The first method is preselected; with none on offer, pay() does
  // nothing.
  methods_ = methodsForAmount(
      *methods, order->actualAmount.value_or(confirmAmounts(selectedPrice(), discount(), balance_).toPay));
  selectedMethod_ = methods_.empty() ? std::nullopt : std::optional<PaymentMethod>(methods_.front());
  busy_ = false;
  setStep(Step::selectMethod);
}

void PaymentSession::selectMethod(int id) {
  for (const PaymentMethod& m : methods_) {
    if (m.id == id) selectedMethod_ = m;
  }
  emit changed();
}

void PaymentSession::pay() {
  if (!tradeNo_ || !selectedMethod_ || busy_) return;
  if (poller_) poller_->stop();
  busy_ = true;
  // The code of an earlier attempt must go, because startPaymentCheck() tells a QR payment from a
  // browser payment by whether qrContent_ is set.
  qrContent_.reset();
  emit changed();
  // The method is copied into the task, so choosing another one while the request runs does not
  // affect this payment.
  scope_.spawn([this, method = *selectedMethod_] { return doPay(method); });
}

QCoro::Task<> PaymentSession::doPay(PaymentMethod method) {
  const ApiResult<CheckoutOutcome> outcome = co_await runCheckoutFlow(shop_->repository(), *tradeNo_, method.id);
  if (!outcome) {
    error_ = texts()->paymentRequestFailed() + QStringLiteral(": ") + formatPanelError(outcome.error().message);
    busy_ = false;
    emit changed();
    co_return;
  }
  switch (outcome->type) {
    case CheckoutOutcome::Type::externalPaymentStarted:
    case CheckoutOutcome::Type::qrPayment: {
      const bool qr = outcome->type == CheckoutOutcome::Type::qrPayment;
      // Has to be stored before startPaymentCheck(), which reads it to fix how a failed or
      // timed-out poll will be treated.
      if (qr) qrContent_ = outcome->text;
      busy_ = false;
      error_.clear();
      setStep(Step::paying);
      startPaymentCheck(qr ? 150 : OrderStatusPoller::kDefaultAttempts);
      break;
    }
    case CheckoutOutcome::Type::success:
      co_await finishSuccess(texts()->orderCompleted());
      break;
    case CheckoutOutcome::Type::failure:
      error_ = outcome->text;
      busy_ = false;
      emit changed();
      break;
  }
}

void PaymentSession::startPaymentCheck(int maxAttempts) {
  if (poller_) poller_->stop();
  const bool qr = qrContent_.has_value();
  // The poller keeps its own copy of the trade number, so its checks stay with the order they were
  // started for.
  const QString trade = *tradeNo_;
  poller_ = std::make_unique<OrderStatusPoller>([this, trade] { return shop_->repository().checkOrderStatus(trade); },
                                                [this, qr](PollResult r) { onPollResult(r, qr); }, maxAttempts);
  checking_ = true;
  emit changed();
  poller_->start();
}

void PaymentSession::onPollResult(PollResult result, bool qr) {
  switch (result) {
    case PollResult::success:
      // finishSuccess waits for the profile refresh, and this is a plain callback, so the work is
      // handed to the scope instead of being awaited.
      scope_.spawn([this] { return finishSuccess(texts()->paymentSuccess()); });
      return;
    case PollResult::cancelled:
      finishFailure(texts()->orderCancelled());
      return;
    case PollResult::failed:
    case PollResult::timeout:
      // A browser payment that fails or times out ends the session in the failed step. A QR
      // payment stays in the paying step; clearing checking_ is what lets checkOnce() run from
      // then on.
      if (!qr) {
        finishFailure(texts()->paymentRequestFailed());
        return;
      }
      // The code stays; the user may check by hand.
      checking_ = false;
      emit changed();
      shop_->notify(texts()->paymentRequestFailed());
      return;
  }
}

void PaymentSession::checkOnce() {
  // The flag is shared with the automatic polling, so a manual check does not run beside it or
  // beside another manual check.
  if (checking_ || !tradeNo_) return;
  checking_ = true;
  emit changed();
  scope_.spawn([this] { return doCheckOnce(); });
}

QCoro::Task<> PaymentSession::doCheckOnce() {
  const ApiResult<std::int64_t> status = co_await shop_->repository().checkOrderStatus(*tradeNo_);
  if (!status) {
    shop_->notify(formatPanelError(status.error().message));
  } else if (orderCheckStatusOf(*status) == OrderCheckStatus::success) {
    co_return co_await finishSuccess(texts()->paymentSuccess());
  } else if (orderCheckStatusOf(*status) == OrderCheckStatus::cancelled) {
    co_return finishFailure(texts()->orderCancelled());
  } else {
    shop_->notify(texts()->waitingForPayment());
  }
  // Reached after a failed request or an undecided status. The success and cancelled branches
  // return earlier, since the finishing methods clear the flag themselves.
  checking_ = false;
  emit changed();
}

QCoro::Task<> PaymentSession::finishSuccess(QString text) {
  if (poller_) poller_->stop();
  // Held through the refresh, which can take several seconds, so that pay() is refused and closing
  // asks first. The success step appears once the refresh has ended, whether or not it brought the
  // new plan.
  busy_ = true;
  emit changed();
  co_await refreshUserAfterPayment(shop_->session());
  qrContent_.reset();
  checking_ = false;
  resultMessage_ = text;
  busy_ = false;
  error_.clear();
  setStep(Step::success);
}

void PaymentSession::finishFailure(const QString& text) {
  if (poller_) poller_->stop();
  qrContent_.reset();
  checking_ = false;
  resultMessage_ = text;
  busy_ = false;
  // The failed step carries its text in resultMessage_, so an error left from an earlier step is
  // cleared.
  error_.clear();
  setStep(Step::failed);
}

void PaymentSession::cancelPaymentCheck() {
  if (poller_) poller_->stop();
  checking_ = false;
  // Returns from paying to the choice of method with the trade number kept, so pay() can check out
  // the same order again.
  if (step_ == Step::paying) {
    qrContent_.reset();
    setStep(Step::selectMethod);
  }
  emit changed();
}

bool PaymentSession::requestClose() {
  // Closing is free before an order exists and after a final step, unless work is running. With an
  // order placed and the step at selectMethod, for example, the question opens and the answer is
  // false. Repeated attempts while it is open emit nothing more.
  if (closeConfirmed_ || (!busy_ && (!tradeNo_ || step_ == Step::success || step_ == Step::failed))) return true;
  if (!leaveDialogOpen_) {
    leaveDialogOpen_ = true;
    emit changed();
  }
  return false;
}

void PaymentSession::answerLeave(bool leave) {
  leaveDialogOpen_ = false;
  emit changed();
  if (!leave) return;
  // Leaving ends the checks in the app; the order itself is not cancelled on the panel.
  if (poller_) poller_->stop();
  // Set before closeRequested goes out, because the close it triggers passes through
  // requestClose() again and would otherwise reopen the question. The zero timer sends the signal
  // after the current event has been handled.
  closeConfirmed_ = true;
  QTimer::singleShot(0, this, [this] { emit closeRequested(); });
}

QString PaymentSession::qrImage(int side) const { return qrContent_ ? shop_->qrImage(*qrContent_, side) : QString(); }

void PaymentSession::copyQrContent() {
  if (!qrContent_) return;
  if (QClipboard* clipboard = QGuiApplication::clipboard()) clipboard->setText(*qrContent_);
  shop_->notify(texts()->copySuccess());
}

}  // namespace norvane::panel
