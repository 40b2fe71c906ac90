// The shop's screens' state: the plan list with its categories and the cards'
// figures, the renewal and traffic-reset requests the account card hands
// over, and the payment of one plan (`PaymentSession`): period, coupon,
// amounts, order, payment method, checkout, the QR code or the browser
// payment followed until the panel decides, and the outcome.
#pragma once

#include <QtQml/qqmlregistration.h>
#include <qcoro/qcorotask.h>

#include <QImage>
#include <QObject>
#include <QString>
#include <QVariantList>
#include <memory>
#include <optional>

#include "app/common/task_scope.h"
#include "app/panel/commerce.h"
#include "app/panel/rich_blocks.h"
#include "app/panel/user_notifier.h"

class QQmlEngine;
class QJSEngine;

namespace norvane::panel {

class UserNotifier;

// The panel calls of the shop, through the session's ready client.
class CommerceRepository {
 public:
  explicit CommerceRepository(UserNotifier* session) : session_(session) {}
  QCoro::Task<ApiResult<std::vector<Plan>>> fetchPlans();
  QCoro::Task<ApiResult<std::vector<Order>>> fetchOrders();
  QCoro::Task<ApiResult<void>> cancelOrder(QString tradeNo);
  QCoro::Task<ApiResult<Order>> getOrderDetail(QString tradeNo);
  QCoro::Task<ApiResult<std::int64_t>> checkOrderStatus(QString tradeNo);
  QCoro::Task<ApiResult<std::vector<PaymentMethod>>> getPaymentMethods();
  QCoro::Task<ApiResult<QString>> saveOrder(std::optional<QString> couponCode, QString period, std::int64_t planId);
  QCoro::Task<ApiResult<PanelJson>> checkoutOrder(QString method, QString tradeNo);
  QCoro::Task<ApiResult<PanelJson>> verifyCoupon(QString code, std::int64_t planId);
  QCoro::Task<ApiResult<PanelJson>> getUserInfo();

 private:
  QCoro::Task<ApiResult<PanelClient>> client();
  UserNotifier* session_;
};

// What paying an order with a method came to: the payment page opened in
// the browser, a QR code to show, paid at once, or the failure's text.
struct CheckoutOutcome {
  enum class Type { externalPaymentStarted, qrPayment, success, failure };
  Type type = Type::failure;
  QString text;  // the QR content, or the failure's text
};
// Checks the order out with the method and acts on the panel's answer: a
// payment link is opened (web, e-mail and telephone addresses only).
// A failed checkout request is the error.
QCoro::Task<ApiResult<CheckoutOutcome>> runCheckoutFlow(CommerceRepository& repository, QString tradeNo,
                                                        std::int64_t methodId);
// Brings the new plan into the app after a payment: a few tries while the
// panel catches up; never fails.
QCoro::Task<> refreshUserAfterPayment(UserNotifier* session);

// The blocks of a formatted text as the screens draw them: {kind, level,
// text, marker, image} each.
QVariantList richBlocksForQml(const std::vector<RichBlock>& blocks);

// A notice's content as blocks: HTML when it starts with a tag, Markdown
// otherwise.
std::vector<RichBlock> noticeBlocks(const std::string& content);

// A QR code of `text` (error correction L, square black modules on white
// with a quiet zone), `side` pixels square; a null image when it cannot be
// encoded.
QImage renderQrCode(const QString& text, int side);

class Shop : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

  Q_PROPERTY(bool loading READ loading NOTIFY stateChanged)
  // The load's failure as the user reads it; "" without one.
  Q_PROPERTY(QString error READ error NOTIFY stateChanged)
  Q_PROPERTY(bool hasPlans READ hasPlans NOTIFY stateChanged)
  // 0 all, 1 cyclical, 2 one-time.
  Q_PROPERTY(int category READ category WRITE setCategory NOTIFY categoryChanged)
  // The cards of the category's plans: what each shows.
  Q_PROPERTY(QVariantList cards READ cards NOTIFY cardsChanged)
  // The notice popped up now: its title and content blocks; "" and empty
  // without one.
  Q_PROPERTY(QString popupTitle READ popupTitle NOTIFY popupChanged)
  Q_PROPERTY(QVariantList popupBlocks READ popupBlocks NOTIFY popupChanged)
  Q_PROPERTY(bool popupShown READ popupShown NOTIFY popupChanged)

 public:
  explicit Shop(UserNotifier* session, QObject* parent = nullptr);
  ~Shop() override;
  static Shop* instance();
  static Shop* create(QQmlEngine*, QJSEngine*);

  bool loading() const { return shop_.state().isLoading; }
  QString error() const;
  bool hasPlans() const { return !shop_.state().plans.empty(); }
  int category() const { return static_cast<int>(category_); }
  void setCategory(int category);
  QVariantList cards() const;
  CommerceRepository& repository() { return repository_; }
  UserNotifier* session() const { return session_; }
  // The plan of the list with this id, none when the list lacks it.
  std::optional<Plan> plan(std::int64_t id) const;

  Q_INVOKABLE void fetchPlans();
  // Plan-card columns for the grid's width.
  Q_INVOKABLE int columnCount(double width) const;
  // A link of a formatted text the user tapped: opened only when it is a
  // web, e-mail or telephone address.
  Q_INVOKABLE void openLink(const QString& link) const;
  // The QR code of `text` as a picture URL ("data:image/png…"), `side`
  // pixels at most.
  Q_INVOKABLE QString qrImage(const QString& text, int side) const;
  // The account card's requests: renew the user's plan, buy its traffic
  // reset. The shop page opens the payment for it once the plans allow.
  Q_INVOKABLE void requestRenew(double planId);
  Q_INVOKABLE void requestReset(double planId);
  // The same for the signed-in user's plan; nothing without one.
  Q_INVOKABLE void renewCurrentPlan();
  Q_INVOKABLE void resetCurrentPlanTraffic();
  // The shop page is shown: pending requests are looked at from now on.
  Q_INVOKABLE void pageShown();
  Q_INVOKABLE void pageHidden() { pageShown_ = false; }
  // Looks for a notice to pop up (each revision once); `popupNotice` when
  // there is one.
  Q_INVOKABLE void checkPopupNotice();
  Q_INVOKABLE void dismissPopup();
  QString popupTitle() const { return popupTitle_; }
  QVariantList popupBlocks() const { return popupBlocks_; }
  bool popupShown() const { return popupShown_; }
  // Shows a short notice over the window.
  void notify(const QString& text) const;

 signals:
  void stateChanged();
  void categoryChanged();
  void cardsChanged();
  // The payment sheet for the plan is to open; `preferredPeriod` "" for none.
  void purchaseRequested(double planId, const QString& preferredPeriod);
  void popupChanged();

 private:
  std::optional<std::int64_t> currentPlanId() const;
  QCoro::Task<> doCheckPopupNotice();
  void handlePending();
  void handlePending(std::optional<std::int64_t>& holder, std::optional<std::int64_t>& queued, bool reset);

  UserNotifier* session_;
  CommerceRepository repository_;
  ShopNotifier shop_;
  PlanCategory category_ = PlanCategory::all;
  std::optional<std::int64_t> pendingRenew_;
  std::optional<std::int64_t> pendingReset_;
  std::optional<std::int64_t> queuedRenew_;
  std::optional<std::int64_t> queuedReset_;
  bool pageShown_ = false;
  QString popupTitle_;
  QVariantList popupBlocks_;
  bool popupShown_ = false;
  TaskScope scope_;
};

class PaymentSession : public QObject {
  Q_OBJECT
  QML_ELEMENT

  // "confirm", "selectMethod", "paying", "success", "failed".
  Q_PROPERTY(QString step READ step NOTIFY changed)
  Q_PROPERTY(QString planName READ planName NOTIFY changed)
  // {key, label, price, selected} per period offered.
  Q_PROPERTY(QVariantList periods READ periods NOTIFY changed)
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  Q_PROPERTY(bool verifyingCoupon READ verifyingCoupon NOTIFY changed)
  Q_PROPERTY(bool couponApplied READ couponApplied NOTIFY changed)
  Q_PROPERTY(QString couponError READ couponError NOTIFY changed)
  Q_PROPERTY(QString error READ error NOTIFY changed)
  Q_PROPERTY(bool canPlaceOrder READ canPlaceOrder NOTIFY changed)
  // The amount card: {productPrice, discount, balanceUsed, total} texts,
  // discount and balance "" when nothing was taken off.
  Q_PROPERTY(QVariantMap amounts READ amounts NOTIFY changed)
  // The amount to pay, as its value ("12.50").
  Q_PROPERTY(QString toPayValue READ toPayValue NOTIFY changed)
  // {id, name, icon} per offered method.
  Q_PROPERTY(QVariantList methods READ methods NOTIFY changed)
  Q_PROPERTY(int selectedMethod READ selectedMethod NOTIFY changed)
  // "Pay" when something is to be paid, else "Activate".
  Q_PROPERTY(QString payLabel READ payLabel NOTIFY changed)
  Q_PROPERTY(QString qrContent READ qrContent NOTIFY changed)
  // Whether automatic checks of the QR payment run.
  Q_PROPERTY(bool checking READ checking NOTIFY changed)
  Q_PROPERTY(QString resultMessage READ resultMessage NOTIFY changed)
  Q_PROPERTY(bool leaveDialogOpen READ leaveDialogOpen NOTIFY changed)

 public:
  explicit PaymentSession(QObject* parent = nullptr);
  ~PaymentSession() override;

  enum class Step { confirm, selectMethod, paying, success, failed };

  QString step() const;
  QString planName() const { return plan_ ? QString::fromStdString(plan_->name) : QString(); }
  QVariantList periods() const;
  bool busy() const { return busy_; }
  bool verifyingCoupon() const { return verifyingCoupon_; }
  bool couponApplied() const { return appliedCoupon_.has_value(); }
  QString couponError() const { return couponError_; }
  QString error() const { return error_; }
  bool canPlaceOrder() const { return !busy_ && selectedPrice().has_value(); }
  QVariantMap amounts() const;
  QString toPayValue() const;
  QVariantList methods() const;
  int selectedMethod() const { return selectedMethod_ ? static_cast<int>(selectedMethod_->id) : -1; }
  QString payLabel() const;
  QString qrContent() const { return qrContent_.value_or(QString()); }
  bool checking() const { return checking_; }
  QString resultMessage() const { return resultMessage_; }
  bool leaveDialogOpen() const { return leaveDialogOpen_; }

  // Starts the payment of the shop's plan `planId`.
  Q_INVOKABLE void begin(double planId, const QString& preferredPeriod);
  Q_INVOKABLE void selectPeriod(const QString& key);
  Q_INVOKABLE void verifyCoupon(const QString& input);
  Q_INVOKABLE void removeCoupon();
  Q_INVOKABLE void couponEdited();
  Q_INVOKABLE void placeOrder();
  Q_INVOKABLE void selectMethod(int id);
  Q_INVOKABLE void pay();
  Q_INVOKABLE void cancelPaymentCheck();
  // The QR step's manual check.
  Q_INVOKABLE void checkOnce();
  // Every attempt to close: true when the sheet may close now; otherwise
  // the leave question opens (once).
  Q_INVOKABLE bool requestClose();
  // The leave question's answer.
  Q_INVOKABLE void answerLeave(bool leave);
  // The QR code of the QR content as a picture URL ("data:image/png…").
  Q_INVOKABLE QString qrImage(int side) const;
  Q_INVOKABLE void copyQrContent();

 signals:
  void changed();
  // The sheet is to close.
  void closeRequested();

 private:
  std::optional<std::int64_t> selectedPrice() const;
  std::int64_t discount() const;
  OrderAmounts shownAmounts() const;
  QCoro::Task<> fetchBalance();
  QCoro::Task<> doVerifyCoupon(QString code);
  QCoro::Task<> doPlaceOrder();
  QCoro::Task<> doPay(PaymentMethod method);
  QCoro::Task<> doCheckOnce();
  QCoro::Task<> finishSuccess(QString text);
  void finishFailure(const QString& text);
  void startPaymentCheck(int maxAttempts);
  void onPollResult(PollResult result, bool qr);
  void setStep(Step step);

  Shop* shop_;
  std::optional<Plan> plan_;
  std::optional<QString> preferredPeriod_;
  std::vector<PricingOption> options_;
  std::optional<QString> period_;
  Step step_ = Step::confirm;
  bool busy_ = false;
  bool verifyingCoupon_ = false;
  std::optional<QString> appliedCoupon_;
  Json coupon_;
  QString couponError_;
  QString error_;
  std::optional<QString> tradeNo_;
  std::optional<Order> order_;
  std::vector<PaymentMethod> methods_;
  std::optional<PaymentMethod> selectedMethod_;
  std::unique_ptr<OrderStatusPoller> poller_;
  std::optional<QString> qrContent_;
  bool checking_ = false;
  QString resultMessage_;
  std::int64_t balance_ = 0;
  bool closeConfirmed_ = false;
  bool leaveDialogOpen_ = false;
  TaskScope scope_;
};

}  // namespace norvane::panel
