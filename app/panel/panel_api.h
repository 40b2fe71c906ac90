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

  QCoro::Task<ApiResult<LoginResult>> login(QString email, QString password);
  QCoro::Task<ApiResult<void>> sendEmailVerify(QString email, bool forPasswordReset);
  // Transport failures give the empty configuration.
  QCoro::Task<GuestConfig> getCommConfig();
  QCoro::Task<ApiResult<PanelJson>> getUserInfo();
  QCoro::Task<ApiResult<UserSubscribe>> getSubscribe();
  QCoro::Task<ApiResult<std::vector<Plan>>> fetchPlans();
  QCoro::Task<ApiResult<std::vector<Order>>> fetchOrders();
  QCoro::Task<ApiResult<std::vector<UserNotice>>> getNotice();
  QCoro::Task<ApiResult<QString>> saveOrder(QString couponCode, QString period, qint64 planId);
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
  };

  QCoro::Task<HttpOutcome> send(Call call);
  QCoro::Task<ApiResult<PanelJson>> data(Call call);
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
};

}  // namespace norvane::panel
