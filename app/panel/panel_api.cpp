#include "app/panel/panel_api.h"

#include <QUrlQuery>

namespace norvane::panel {
namespace {

const QString kTimeoutMessage = QStringLiteral("请求超时，请检查网络连接");

bool worthRetry(const HttpOutcome& outcome) {
  switch (outcome.failure) {
    case HttpFailure::connectTimeout:
    case HttpFailure::sendTimeout:
    case HttpFailure::receiveTimeout:
    case HttpFailure::deadline:
    case HttpFailure::connectionError:
    case HttpFailure::badCertificate:
      return true;
    case HttpFailure::unknown:
      return !outcome.status;
    default:
      return false;
  }
}

QByteArray formEncoded(const Json& body) {
  QUrlQuery query;
  for (const auto& [key, value] : body.items()) {
    const std::string text = value.is_string() ? value.get<std::string>() : value.dump();
    query.addQueryItem(QString::fromStdString(key), QString::fromStdString(text));
  }
  return query.toString(QUrl::FullyEncoded).toUtf8();
}

ApiError formatError(const std::string& what) { return ApiError{QString::fromStdString(what), std::nullopt}; }

// The records of a list answer, or the reader's failure.
template <class T>
ApiResult<std::vector<T>> readList(const Json& data) {
  try {
    return readPanelList<T>(data);
  } catch (const std::exception& error) {
    return std::unexpected(formatError(error.what()));
  }
}

template <class T>
ApiResult<T> readRecord(const Json& data, const char* notAnObject) {
  if (!data.is_object()) return std::unexpected(ApiError{QString::fromUtf8(notAnObject), std::nullopt});
  try {
    return T::fromJson(data);
  } catch (const std::exception& error) {
    return std::unexpected(formatError(error.what()));
  }
}

Json objectOrEmpty(const Json& data) { return data.is_object() ? data : Json::object(); }

}  // namespace

PanelType panelTypeFromText(const std::optional<QString>& text) {
  return text && *text == QStringLiteral("xboard") ? PanelType::xboard : PanelType::v2board;
}

PanelApi::PanelApi(QString baseUrl, PanelType panelType, std::function<QString()> userAgent,
                   QNetworkAccessManager* defaultClient)
    : baseUrl_(std::move(baseUrl)),
      panelType_(panelType),
      userAgent_(resolveAppUserAgent(userAgent)),
      defaultClient_(defaultClient) {}

PanelApi::~PanelApi() = default;

void PanelApi::setAuthData(const std::optional<QString>& authData) { authData_ = authData; }

void PanelApi::setProxyUrl(const std::optional<QString>& proxyUrl) {
  std::optional<QString> trimmed;
  if (proxyUrl) trimmed = proxyUrl->trimmed();
  if (trimmed == proxyUrl_) return;
  proxyUrl_ = trimmed;
  // A route once set is the API's own: cleared, it goes direct, outside the
  // app's proxy choice.
  ownClient_ = PanelProxyHttpClientFactory::createClient(proxyUrl_);
}

void PanelApi::setFallbackProxyUrl(const std::optional<QString>& proxyUrl) {
  fallbackProxyUrl_ = PanelProxyEndpoint::normalizeUrl(proxyUrl);
}

QNetworkAccessManager* PanelApi::client() const { return ownClient_ ? ownClient_.get() : defaultClient_; }

ApiError PanelApi::mapFailure(const HttpOutcome& outcome) {
  if (!outcome.status) {
    if (outcome.failure == HttpFailure::connectTimeout || outcome.failure == HttpFailure::receiveTimeout ||
        outcome.failure == HttpFailure::deadline) {
      return ApiError{kTimeoutMessage, std::nullopt};
    }
    const QString text = outcome.message.isEmpty() ? QStringLiteral("null") : outcome.message;
    return ApiError{QStringLiteral("网络错误: ") + text, std::nullopt};
  }
  const Json body = parseJsonBounded(outcome.body.toStdString());
  if (body.is_object()) {
    const auto message = body.find("message");
    if (message != body.end() && message->is_string()) {
      return ApiError{QString::fromStdString(message->get<std::string>()), outcome.status};
    }
  }
  return ApiError{QStringLiteral("请求失败: %1").arg(*outcome.status), outcome.status};
}

HttpExchange PanelApi::prepare(const Call& call, std::chrono::milliseconds timeout) const {
  HttpExchange request;
  request.method = call.method;
  QString base = baseUrl_;
  if (base.endsWith(QLatin1Char('/'))) base.chop(1);
  request.url = QUrl(base + call.path);
  request.headers.append(qMakePair(QByteArray("Accept"), QByteArray("application/json")));
  request.headers.append(qMakePair(QByteArray("user-agent"), userAgent_.toUtf8()));
  if (authData_) request.headers.append(qMakePair(QByteArray("Authorization"), authData_->toUtf8()));
  if (!call.body.is_null()) {
    if (call.form) {
      request.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/x-www-form-urlencoded")));
      request.body = formEncoded(call.body);
    } else {
      request.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json")));
      request.body = QByteArray::fromStdString(call.body.dump());
    }
  }
  request.connectTimeout = timeout;
  request.receiveTimeout = timeout;
  return request;
}

QCoro::Task<HttpOutcome> PanelApi::send(Call call) {
  const HttpExchange first = prepare(call, kTimeout);
  HttpOutcome outcome = co_await exchange(client(), first);
  if (outcome.ok() || !worthRetry(outcome) || !fallbackProxyUrl_) co_return outcome;
  std::optional<QString> current;
  if (proxyUrl_) current = proxyUrl_->trimmed();
  if (current == fallbackProxyUrl_) co_return outcome;
  // One retry through the fallback proxy with shorter limits; the route in
  // force before it is put back whatever the retry gives.
  setProxyUrl(fallbackProxyUrl_);
  const HttpExchange retry = prepare(call, kRetryTimeout);
  HttpOutcome retried = co_await exchange(client(), retry);
  setProxyUrl(current);
  co_return retried;
}

QCoro::Task<ApiResult<PanelJson>> PanelApi::data(Call call) {
  const HttpOutcome outcome = co_await send(call);
  if (!outcome.ok()) co_return std::unexpected(mapFailure(outcome));
  const auto payload = panelResponseData(std::string_view(outcome.body.constData(), size_t(outcome.body.size())));
  if (!payload) co_return std::unexpected(formatError(payload.error()));
  PanelJson answer;
  answer.json = *payload;
  co_return answer;
}

PanelApi::Call PanelApi::dialectCall(QString path, Json body) const {
  Call call;
  call.method = "POST";
  call.path = std::move(path);
  call.body = std::move(body);
  call.form = panelType_ == PanelType::v2board;
  return call;
}

QCoro::Task<ApiResult<LoginResult>> PanelApi::login(QString email, QString password) {
  Call call;
  call.method = "POST";
  call.path = QStringLiteral("/passport/auth/login");
  call.body = Json::object();
  call.body["email"] = email.toStdString();
  call.body["password"] = password.toStdString();
  const auto payload = co_await data(call);
  if (!payload) co_return std::unexpected(payload.error());
  co_return readRecord<LoginResult>(payload->json, "登录响应格式错误");
}

QCoro::Task<ApiResult<void>> PanelApi::sendEmailVerify(QString email, bool forPasswordReset) {
  Call call;
  call.method = "POST";
  call.path = QStringLiteral("/passport/comm/sendEmailVerify");
  call.body = Json::object();
  call.body["email"] = email.toStdString();
  if (panelType_ == PanelType::xboard) {
    call.body["isForgetPassword"] = forPasswordReset ? 1 : 0;
  } else {
    call.body["isForgetPassword"] = forPasswordReset;
  }
  const auto payload = co_await data(call);
  if (!payload) co_return std::unexpected(payload.error());
  co_return ApiResult<void>();
}

QCoro::Task<GuestConfig> PanelApi::getCommConfig() {
  Call call;
  call.path = QStringLiteral("/guest/comm/config");
  const auto payload = co_await data(call);
  GuestConfig config;
  if (payload && payload->json.is_object()) {
    try {
      config = GuestConfig::fromJson(payload->json);
    } catch (const std::exception&) {
      config = GuestConfig();
    }
  }
  co_return config;
}

QCoro::Task<ApiResult<PanelJson>> PanelApi::getUserInfo() {
  Call call;
  call.path = QStringLiteral("/user/info");
  const auto payload = co_await data(call);
  if (!payload) co_return std::unexpected(payload.error());
  PanelJson info;
  info.json = objectOrEmpty(payload->json);
  co_return info;
}

QCoro::Task<ApiResult<UserSubscribe>> PanelApi::getSubscribe() {
  Call call;
  call.path = QStringLiteral("/user/getSubscribe");
  const auto payload = co_await data(call);
  if (!payload) co_return std::unexpected(payload.error());
  co_return readRecord<UserSubscribe>(payload->json, "获取订阅信息失败");
}

template <class T>
QCoro::Task<ApiResult<std::vector<T>>> PanelApi::fetchList(QString path) {
  Call call;
  call.path = path;
  const auto payload = co_await data(call);
  if (!payload) co_return std::unexpected(payload.error());
  co_return readList<T>(payload->json);
}

QCoro::Task<ApiResult<std::vector<Plan>>> PanelApi::fetchPlans() {
  return fetchList<Plan>(QStringLiteral("/user/plan/fetch"));
}

QCoro::Task<ApiResult<std::vector<Order>>> PanelApi::fetchOrders() {
  return fetchList<Order>(QStringLiteral("/user/order/fetch"));
}

QCoro::Task<ApiResult<std::vector<UserNotice>>> PanelApi::getNotice() {
  return fetchList<UserNotice>(QStringLiteral("/user/notice/fetch"));
}

QCoro::Task<ApiResult<QString>> PanelApi::saveOrder(QString couponCode, QString period, qint64 planId) {
  Call call;
  call.method = "POST";
  call.path = QStringLiteral("/user/order/save");
  call.body = Json::object();
  call.body["period"] = period.toStdString();
  call.body["plan_id"] = planId;
  if (!couponCode.isEmpty()) call.body["coupon_code"] = couponCode.toStdString();
  const auto payload = co_await data(call);
  if (!payload) co_return std::unexpected(payload.error());
  co_return QString::fromStdString(textFormOf(payload->json));
}

QCoro::Task<ApiResult<void>> PanelApi::changePassword(QString newPassword, QString oldPassword) {
  Json body = Json::object();
  body["old_password"] = oldPassword.toStdString();
  body["new_password"] = newPassword.toStdString();
  Call call = dialectCall(QStringLiteral("/user/changePassword"), body);
  call.form = true;  // form-encoded in both dialects
  const auto payload = co_await data(call);
  if (!payload) co_return std::unexpected(payload.error());
  co_return ApiResult<void>();
}

QCoro::Task<ApiResult<PanelJson>> PanelApi::redeemGiftCard(QString code) {
  Call call;
  call.method = "POST";
  call.body = Json::object();
  if (panelType_ == PanelType::xboard) {
    call.path = QStringLiteral("/user/gift-card/redeem");
    call.body["code"] = code.toStdString();
  } else {
    call.path = QStringLiteral("/user/redeemgiftcard");
    call.body["giftcard"] = code.toStdString();
  }
  const HttpOutcome outcome = co_await send(call);
  if (!outcome.ok()) co_return std::unexpected(mapFailure(outcome));
  const Json body = parseJsonBounded(outcome.body.toStdString());
  if (!body.is_object()) co_return std::unexpected(formatError("the answer is no JSON object"));
  const Json payload = body.value("data", Json());
  PanelJson result;
  if (payload.is_object()) {
    result.json = payload;
  } else {
    const bool success = (payload.is_boolean() && payload.get<bool>()) || body.value("status", Json()) == "success";
    result.json = Json::object();
    result.json["success"] = success;
  }
  co_return result;
}

}  // namespace norvane::panel
