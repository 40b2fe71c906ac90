// The one client of the reseller's panel API, in its two dialects (v2board,
// xboard): bound to a base URL, it sends each operation's request with the
// user agent and the authorisation value, routes it through a local SOCKS5
// proxy when told to, retries a request that found no answer once through
// the fallback proxy, and maps failures to ApiError.
#pragma once

#include <qcoro/qcorotask.h>

#include <QNetworkAccessManager>
#include <QString>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/panel/panel_http.h"
#include "app/panel/panel_records.h"

namespace norvane::panel {

enum class PanelType { v2board, xboard };

// "xboard" selects the xboard dialect; anything else (none too) v2board.
PanelType panelTypeFromText(const std::optional<QString>& text);

struct ApiError {
  QString message;
  std::optional<int> statusCode;  // present when the panel answered
};

template <class T>
using ApiResult = std::expected<T, ApiError>;

// A JSON value that an operation answers. Wrapped: JSON converts from
// almost anything, which leaves a bare expected of JSON unusable as a
// coroutine's result.
struct PanelJson {
  Json json;
};

class PanelApi {
 public:
  static constexpr std::chrono::seconds kTimeout{15};
  static constexpr std::chrono::seconds kRetryTimeout{6};
  // The connect and receive limits of a request and of its retry.
  struct Limits {
    std::chrono::milliseconds timeout = kTimeout;
    std::chrono::milliseconds retryTimeout = kRetryTimeout;
  };

  // `defaultClient` follows the app's proxy choice and outlives the API.
  PanelApi(QString baseUrl, PanelType panelType, std::function<QString()> userAgent,
           QNetworkAccessManager* defaultClient);
  ~PanelApi();

  const QString& baseUrl() const { return baseUrl_; }
  PanelType panelType() const { return panelType_; }
  const std::optional<QString>& proxyUrl() const { return proxyUrl_; }

  void setAuthData(const std::optional<QString>& authData);
  void setProxyUrl(const std::optional<QString>& proxyUrl);
  void setFallbackProxyUrl(const std::optional<QString>& proxyUrl);
  // Tests shorten the limits.
  void setLimits(Limits limits) { limits_ = limits; }

  QCoro::Task<ApiResult<LoginResult>> login(QString email, QString password);
  // An empty code is left out of the request.
  QCoro::Task<ApiResult<LoginResult>> registerAccount(QString email, QString emailCode, QString inviteCode,
                                                      QString password);
  QCoro::Task<ApiResult<void>> resetPassword(QString email, QString emailCode, QString password);
  QCoro::Task<ApiResult<void>> sendEmailVerify(QString email, bool forPasswordReset);
  // Transport failures give the empty configuration.
  QCoro::Task<GuestConfig> getCommConfig();
  QCoro::Task<ApiResult<PanelJson>> getUserInfo();
  QCoro::Task<ApiResult<UserSubscribe>> getSubscribe();
  QCoro::Task<ApiResult<std::vector<Plan>>> fetchPlans();
  QCoro::Task<ApiResult<std::vector<Order>>> fetchOrders();
  QCoro::Task<ApiResult<UserCommConfig>> getUserCommConfig();
  QCoro::Task<ApiResult<std::vector<UserNotice>>> getNotice();
  QCoro::Task<ApiResult<Order>> getOrderDetail(QString tradeNo);
  QCoro::Task<ApiResult<qint64>> checkOrderStatus(QString tradeNo);
  QCoro::Task<ApiResult<std::vector<PaymentMethod>>> getPaymentMethods();
  QCoro::Task<ApiResult<QString>> saveOrder(QString couponCode, QString period, qint64 planId);
  // The whole answer: the payment flow reads its members.
  QCoro::Task<ApiResult<PanelJson>> checkoutOrder(QString method, QString tradeNo);
  QCoro::Task<ApiResult<void>> cancelOrder(QString tradeNo);
  QCoro::Task<ApiResult<PanelJson>> verifyCoupon(QString code, qint64 planId);
  QCoro::Task<ApiResult<InviteData>> fetchInviteCodes();
  QCoro::Task<ApiResult<void>> generateInviteCode();
  // Tried at the ticket path first, at the invitation path when the panel
  // has no such path (404, 405).
  QCoro::Task<ApiResult<void>> withdraw(QString account, QString method);
  // `amount` in hundredths of the currency unit.
  QCoro::Task<ApiResult<void>> transfer(qint64 amount);
  QCoro::Task<ApiResult<std::vector<TrafficLog>>> getTrafficLogs();
  QCoro::Task<ApiResult<std::vector<Ticket>>> fetchTickets();
  QCoro::Task<ApiResult<Ticket>> getTicketDetail(qint64 ticketId);
  QCoro::Task<ApiResult<void>> saveTicket(qint64 level, QString message, QString subject);
  QCoro::Task<ApiResult<void>> replyTicket(qint64 ticketId, QString message);
  QCoro::Task<ApiResult<void>> changePassword(QString newPassword, QString oldPassword);
  QCoro::Task<ApiResult<PanelJson>> redeemGiftCard(QString code);

  // The message of a failure: the panel's own "message", else a fixed text.
  static ApiError mapFailure(const HttpOutcome& outcome);

 private:
  struct Call {
    QByteArray method = "GET";
    QString path;
    Json body;          // an object, or null for none
    bool form = false;  // sent form-encoded
    QList<QPair<QString, QString>> query;
    QList<QPair<QByteArray, QByteArray>> headers;  // besides the shared ones
  };

  QCoro::Task<HttpOutcome> send(Call call);
  QCoro::Task<ApiResult<PanelJson>> data(Call call);
  // An operation whose answer carries nothing the client reads.
  QCoro::Task<ApiResult<void>> done(Call call);
  // The record answered by `call`; `notAnObject` is the failure when the
  // answer's data is no object.
  template <class T>
  QCoro::Task<ApiResult<T>> fetchRecord(Call call, const char* notAnObject);
  // The answer's data when it is an object, else an empty object.
  QCoro::Task<ApiResult<PanelJson>> fetchMap(Call call);
  // The records of a list answered at `path`.
  template <class T>
  QCoro::Task<ApiResult<std::vector<T>>> fetchList(QString path);
  HttpExchange prepare(const Call& call, std::chrono::milliseconds timeout) const;
  QNetworkAccessManager* client() const;
  // JSON on xboard, form-encoded on v2board.
  Call dialectCall(QString path, Json body) const;

  QString baseUrl_;
  PanelType panelType_;
  QString userAgent_;
  QNetworkAccessManager* defaultClient_;
  std::unique_ptr<QNetworkAccessManager> ownClient_;  // once a proxy URL was set
  std::optional<QString> authData_;
  std::optional<QString> proxyUrl_;
  std::optional<QString> fallbackProxyUrl_;
  Limits limits_;
};

}  // namespace norvane::panel
