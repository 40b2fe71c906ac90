// The account's order history and traffic records: the lists as the pages
// show them, paying a pending order again with a chosen method (browser or
// QR code, followed until the panel decides) and cancelling one.
#pragma once

#include <QtQml/qqmlregistration.h>
#include <qcoro/qcorotask.h>

#include <QObject>
#include <QVariantList>
#include <memory>
#include <optional>

#include "app/common/task_scope.h"
#include "app/panel/commerce.h"

namespace norvane::panel {

class Shop;

// The status badge's colour kind of an order status: "pending", "processing",
// "completed" (3, and 4, which is counted as paid), "cancelled" or "other".
QString orderStatusKind(std::int64_t status);
// An order's total as the list shows it: one decimal for whole amounts
// ("¥30.0"), two otherwise ("¥12.50").
QString orderTotalText(std::optional<std::int64_t> cents);
// What copying an invite code puts on the clipboard: the invite link with
// one trailing "/" dropped, directly followed by the code; the code alone
// without a link.
QString inviteCopyText(const QString& inviteLink, const QString& code);

class OrdersModel : public QObject {
  Q_OBJECT
  QML_ELEMENT

  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  Q_PROPERTY(bool loadedOnce READ loadedOnce NOTIFY changed)
  // {tradeNo, title, statusText, statusKind, period, created, surplus,
  // balance, total, pending} per order, in the panel's order.
  Q_PROPERTY(QVariantList orders READ orders NOTIFY changed)
  Q_PROPERTY(QString payingTradeNo READ payingTradeNo NOTIFY changed)
  // The QR code being shown for a payment, "" without one.
  Q_PROPERTY(QString qrContent READ qrContent NOTIFY changed)
  Q_PROPERTY(bool qrChecking READ qrChecking NOTIFY changed)
  // The payment methods of the method sheet: {id, name}.
  Q_PROPERTY(QVariantList methods READ methods NOTIFY methodsChanged)
  Q_PROPERTY(bool methodsLoading READ methodsLoading NOTIFY methodsChanged)
  Q_PROPERTY(QString methodsError READ methodsError NOTIFY methodsChanged)
  // The method chosen when the sheet's list comes: the first offered; -1 without one.
  Q_PROPERTY(int firstMethodId READ firstMethodId NOTIFY methodsChanged)

 public:
  explicit OrdersModel(QObject* parent = nullptr);
  ~OrdersModel() override;

  bool loading() const { return loading_; }
  bool loadedOnce() const { return loadedOnce_; }
  QVariantList orders() const;
  QString payingTradeNo() const { return payingTradeNo_; }
  QString qrContent() const { return qr_ ? qr_->content : QString(); }
  bool qrChecking() const { return poller_ && poller_->running(); }
  QVariantList methods() const;
  int firstMethodId() const { return methods_.empty() ? -1 : static_cast<int>(methods_.front().id); }
  bool methodsLoading() const { return methodsLoading_; }
  QString methodsError() const { return methodsError_; }

  Q_INVOKABLE void load();
  Q_INVOKABLE void loadMethods();
  // Pays the order with the method; the QR branch shows `qrContent`.
  Q_INVOKABLE void pay(const QString& tradeNo, int methodId);
  Q_INVOKABLE void cancelOrder(const QString& tradeNo);
  // The QR sheet was closed: its checks stop.
  Q_INVOKABLE void closeQr();
  Q_INVOKABLE void copyText(const QString& text) const;

 signals:
  void changed();
  void methodsChanged();

 private:
  QCoro::Task<> doLoad();
  QCoro::Task<> doLoadMethods();
  QCoro::Task<> doPay(QString tradeNo, std::int64_t methodId);
  QCoro::Task<> doCancel(QString tradeNo);
  QCoro::Task<> onPollResult(PollResult result);
  void startPolling(const QString& tradeNo, int maxAttempts);

  struct Qr {
    QString tradeNo;
    QString content;
  };
  Shop* shop_;
  std::optional<std::vector<Order>> orders_;
  bool loading_ = false;
  bool loadedOnce_ = false;
  QString payingTradeNo_;
  std::optional<Qr> qr_;
  std::unique_ptr<OrderStatusPoller> poller_;
  std::vector<PaymentMethod> methods_;
  bool methodsLoading_ = false;
  QString methodsError_;
  TaskScope scope_;
};

class TrafficModel : public QObject {
  Q_OBJECT
  QML_ELEMENT

  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  // A load has ended once: later loads refresh in the background.
  Q_PROPERTY(bool loadedOnce READ loadedOnce NOTIFY changed)
  // {date, rate, upload, download, total} per record, in the panel's order.
  Q_PROPERTY(QVariantList records READ records NOTIFY changed)

 public:
  explicit TrafficModel(QObject* parent = nullptr);
  bool loading() const { return loading_; }
  bool loadedOnce() const { return loadedOnce_; }
  QVariantList records() const { return records_; }
  Q_INVOKABLE void load();

 signals:
  void changed();

 private:
  QCoro::Task<> doLoad();
  bool loading_ = false;
  bool loadedOnce_ = false;
  QVariantList records_;
  TaskScope scope_;
};

// The referral programme: figures, balances, invite codes, a new code and
// commission moved to the account balance.
class InviteModel : public QObject {
  Q_OBJECT
  QML_ELEMENT

  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  Q_PROPERTY(bool loadedOnce READ loadedOnce NOTIFY changed)
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  // As shown: invited users, commission rate, total commission, pending
  // commission, account balance, commission balance.
  Q_PROPERTY(QStringList figures READ figures NOTIFY changed)
  // The panel's currency symbol ("¥" until its commission settings arrive).
  Q_PROPERTY(QString currencySymbol READ currencySymbol NOTIFY changed)
  // {code, created} per code, in the panel's order.
  Q_PROPERTY(QVariantList codes READ codes NOTIFY changed)
  // Whether the panel takes withdrawals (its configuration arrived and
  // does not close them), and the methods it names.
  Q_PROPERTY(bool withdrawOffered READ withdrawOffered NOTIFY changed)
  Q_PROPERTY(QStringList withdrawMethods READ withdrawMethods NOTIFY changed)

 public:
  explicit InviteModel(QObject* parent = nullptr);
  bool loading() const { return loading_; }
  bool loadedOnce() const { return loadedOnce_; }
  bool busy() const { return busy_; }
  QStringList figures() const;
  QString currencySymbol() const;
  QVariantList codes() const;
  bool withdrawOffered() const { return comm_ && !comm_->withdrawClose; }
  QStringList withdrawMethods() const;

  Q_INVOKABLE void load();
  Q_INVOKABLE void generate();
  // Moves the typed amount (currency units, a decimal text) to the account
  // balance in whole cents; nothing for text that is no positive amount.
  Q_INVOKABLE void transfer(const QString& amount);
  Q_INVOKABLE void copyCode(const QString& code) const;
  // Asks the panel to pay out commission to the account text (sent as
  // typed) by the method; nothing for an empty account.
  Q_INVOKABLE void withdraw(const QString& account, const QString& method);

 signals:
  void changed();
  void transferred();
  void withdrawn();

 private:
  QCoro::Task<> doLoad();
  QCoro::Task<> doGenerate();
  QCoro::Task<> doTransfer(std::int64_t cents);
  QCoro::Task<> doWithdraw(QString account, QString method);
  bool loading_ = false;
  bool loadedOnce_ = false;
  bool busy_ = false;
  std::optional<InviteData> data_;
  std::optional<UserCommConfig> comm_;
  TaskScope scope_;
};

}  // namespace norvane::panel
