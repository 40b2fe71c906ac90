/*
 * Sends the panel's HTTP requests and turns the answers into records or an `ApiError`. An endpoint
 * method fills a `Call`; `prepare` adds the base URL, headers, body and time limits, and `send`
 * exchanges it, with one retry through a fallback proxy. `data` then maps failures and takes out
 * the payload, which `done`, `fetchRecord`, `fetchMap` and `fetchList` shape for the caller. A few
 * methods call `send` themselves because they need the status or the whole body. The panel type
 * decides paths, field names and body encoding, and the auth data and proxy route in force are
 * read anew for each request.
 */
#include "app/panel/panel_api.h"

#include <QUrlQuery>

namespace norvane::panel {
namespace {

const QString kTimeoutMessage = QStringLiteral("请求超时，请检查网络连接");

// Picks the failures where another route might help: timeouts, connection and certificate errors.
// An unknown failure counts when it has no status, since a status means the panel was reached. An
// HTTP error answer falls to the default and isn't retried.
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
    // Strings are taken raw because `dump()` would put them in quotes; other values use their JSON
    // text, so 7 becomes "7" and true becomes "true".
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
  // The caller's message covers a payload of the wrong kind, such as null for an unknown order. A
  // reader that throws on a bad field is reported with its own text instead, so no exception
  // leaves the coroutine from here.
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
  // The match is exact and case-sensitive: "xboard" gives xboard, while "XBoard", an empty text or
  // none gives v2board.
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
  // An unchanged route keeps its client. This also leaves an API that never had a route on the
  // default client when it is given none, as both values are empty.
  if (trimmed == proxyUrl_) return;
  proxyUrl_ = trimmed;
  // A route once set is the API's own: cleared, it goes direct, outside the
  // app's proxy choice.
  ownClient_ = PanelProxyHttpClientFactory::createClient(proxyUrl_);
}

void PanelApi::setFallbackProxyUrl(const std::optional<QString>& proxyUrl) {
  // Stores the route without switching to it; `send` uses it after a failure worth a retry.
  fallbackProxyUrl_ = PanelProxyEndpoint::normalizeUrl(proxyUrl);
}

QNetworkAccessManager* PanelApi::client() const { return ownClient_ ? ownClient_.get() : defaultClient_; }

ApiError PanelApi::mapFailure(const HttpOutcome& outcome) {
  // Without a status there was no usable answer, so the error carries none either. The cases below
  // may read `*outcome.status` because this branch returns.
  if (!outcome.status) {
    if (outcome.failure == HttpFailure::connectTimeout || outcome.failure == HttpFailure::receiveTimeout ||
        outcome.failure == HttpFailure::deadline) {
      return ApiError{kTimeoutMessage, std::nullopt};
    }
    // The placeholder keeps the text from ending in a bare colon when the client gave no reason.
    const QString text = outcome.message.isEmpty() ? QStringLiteral("null") : outcome.message;
    return ApiError{QStringLiteral("网络错误: ") + text, std::nullopt};
  }
  if (outcome.failure == HttpFailure::unknown && *outcome.status >= 200 && *outcome.status <= 299) {
    // A success status whose answer the client refused (larger than it
    // reads): the panel answered, so it is the panel's fault and no sign
    // of a lost network; the status stays with it.
    return ApiError{QStringLiteral("The panel's answer is larger than %1 MiB").arg(kMaxPanelBodyBytes >> 20),
                    outcome.status};
  }
  // The panel's own `message` is preferred when the error body is an object with a string there.
  // Otherwise the status has to do, so a 500 with an HTML page gives "请求失败: 500".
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
  // The paths begin with a slash, so one at the end of the base is dropped: "/api/" and
  // "/user/info" join to "/api/user/info", not "/api//user/info".
  if (base.endsWith(QLatin1Char('/'))) base.chop(1);
  request.url = QUrl(base + call.path);
  if (!call.query.isEmpty()) {
    QUrlQuery query;
    query.setQueryItems(call.query);
    request.url.setQuery(query);
  }
  request.headers.append(qMakePair(QByteArray("Accept"), QByteArray("application/json")));
  request.headers.append(qMakePair(QByteArray("user-agent"), userAgent_.toUtf8()));
  // Read at the time the request is built, so `setAuthData` has to come before the call that needs
  // it.
  if (authData_) request.headers.append(qMakePair(QByteArray("Authorization"), authData_->toUtf8()));
  request.headers.append(call.headers);
  // A null body means no body and no content type. An empty object is not null and is still sent,
  // as "{}" in JSON.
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

// Takes the call by value, so the coroutine owns it across both awaits and can build the second
// request from it.
QCoro::Task<HttpOutcome> PanelApi::send(Call call) {
  const HttpExchange first = prepare(call, limits_.timeout);
  HttpOutcome outcome = co_await exchange(client(), first);
  if (outcome.ok() || !worthRetry(outcome) || !fallbackProxyUrl_) co_return outcome;
  std::optional<QString> current;
  if (proxyUrl_) current = proxyUrl_->trimmed();
  // When the failed request already went through the fallback, a retry would take the same route,
  // so the first outcome stands.
  if (current == fallbackProxyUrl_) co_return outcome;
  // One retry through the fallback proxy with shorter limits; the route in
  // force before it is put back whatever the retry gives.
  setProxyUrl(fallbackProxyUrl_);
  // Built afresh because the time limits are part of the exchange. `client()` below must run after
  // the route is switched, or the retry would use the old one.
  const HttpExchange retry = prepare(call, limits_.retryTimeout);
  HttpOutcome retried = co_await exchange(client(), retry);
  setProxyUrl(current);
  co_return retried;
}

QCoro::Task<ApiResult<PanelJson>> PanelApi::data(Call call) {
  const HttpOutcome outcome = co_await send(call);
  // The two ways to fail differ: an HTTP failure keeps its status through `mapFailure`, while a
  // body that can't be unwrapped gives an error without one.
  if (!outcome.ok()) co_return std::unexpected(mapFailure(outcome));
  const auto payload = panelResponseData(std::string_view(outcome.body.constData(), size_t(outcome.body.size())));
  if (!payload) co_return std::unexpected(formatError(payload.error()));
  PanelJson answer;
  answer.json = *payload;
  co_return answer;
}

QCoro::Task<ApiResult<void>> PanelApi::done(Call call) {
  // For requests where success is the whole answer: the payload must still unwrap without an
  // error, but its content is dropped.
  const auto payload = co_await data(std::move(call));
  if (!payload) co_return std::unexpected(payload.error());
  co_return ApiResult<void>();
}

PanelApi::Call PanelApi::dialectCall(QString path, Json body) const {
  Call call;
  call.method = "POST";
  call.path = std::move(path);
  call.body = std::move(body);
  // v2board gets a form, xboard gets JSON. A reply of id 7 and text "hi" goes out as
  // id=7&message=hi to the first and as a JSON object to the second.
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
  const auto record = co_await fetchRecord<LoginResult>(call, "登录响应格式错误");
  co_return record;
}

QCoro::Task<ApiResult<LoginResult>> PanelApi::registerAccount(QString email, QString emailCode, QString inviteCode,
                                                              QString password) {
  Call call;
  call.method = "POST";
  call.path = QStringLiteral("/passport/auth/register");
  call.body = Json::object();
  call.body["email"] = email.toStdString();
  call.body["password"] = password.toStdString();
  // Codes left empty are omitted from the body instead of being sent as empty strings.
  if (!inviteCode.isEmpty()) call.body["invite_code"] = inviteCode.toStdString();
  if (!emailCode.isEmpty()) call.body["email_code"] = emailCode.toStdString();
  const auto record = co_await fetchRecord<LoginResult>(call, "注册响应格式错误");
  co_return record;
}

QCoro::Task<ApiResult<void>> PanelApi::resetPassword(QString email, QString emailCode, QString password) {
  Call call;
  call.method = "POST";
  call.path = QStringLiteral("/passport/auth/forget");
  call.body = Json::object();
  call.body["email"] = email.toStdString();
  call.body["password"] = password.toStdString();
  call.body["email_code"] = emailCode.toStdString();
  const auto result = co_await done(call);
  co_return result;
}

QCoro::Task<ApiResult<void>> PanelApi::sendEmailVerify(QString email, bool forPasswordReset) {
  Call call;
  call.method = "POST";
  call.path = QStringLiteral("/passport/comm/sendEmailVerify");
  call.body = Json::object();
  call.body["email"] = email.toStdString();
  // The same flag differs by panel type: xboard gets 1 or 0, v2board gets true or false.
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
  // This method has no way to report an error. A failed request, a payload that is no object and a
  // reader that throws all end in a default `GuestConfig`.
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
  const auto map = co_await fetchMap(call);
  co_return map;
}

QCoro::Task<ApiResult<UserSubscribe>> PanelApi::getSubscribe() {
  Call call;
  call.path = QStringLiteral("/user/getSubscribe");
  const auto record = co_await fetchRecord<UserSubscribe>(call, "获取订阅信息失败");
  co_return record;
}

template <class T>
QCoro::Task<ApiResult<T>> PanelApi::fetchRecord(Call call, const char* notAnObject) {
  const auto payload = co_await data(call);
  if (!payload) co_return std::unexpected(payload.error());
  co_return readRecord<T>(payload->json, notAnObject);
}

QCoro::Task<ApiResult<PanelJson>> PanelApi::fetchMap(Call call) {
  const auto payload = co_await data(call);
  if (!payload) co_return std::unexpected(payload.error());
  PanelJson map;
  // A payload that is no object, such as null or a list, becomes an empty map and counts as
  // success. Callers must expect missing keys.
  map.json = objectOrEmpty(payload->json);
  co_return map;
}

template <class T>
QCoro::Task<ApiResult<std::vector<T>>> PanelApi::fetchList(QString path) {
  // `path` is a value parameter because the coroutine outlives the caller's temporary string.
  Call call;
  call.path = path;
  const auto payload = co_await data(call);
  if (!payload) co_return std::unexpected(payload.error());
  co_return readList<T>(payload->json);
}

QCoro::Task<ApiResult<UserCommConfig>> PanelApi::getUserCommConfig() {
  Call call;
  call.path = QStringLiteral("/user/comm/config");
  const auto record = co_await fetchRecord<UserCommConfig>(call, "获取配置失败");
  co_return record;
}

QCoro::Task<ApiResult<std::vector<Plan>>> PanelApi::fetchPlans() {
  // Not a coroutine itself: it passes on the task of `fetchList`, as the other plain list methods
  // do.
  return fetchList<Plan>(QStringLiteral("/user/plan/fetch"));
}

QCoro::Task<ApiResult<std::vector<Order>>> PanelApi::fetchOrders() {
  return fetchList<Order>(QStringLiteral("/user/order/fetch"));
}

QCoro::Task<ApiResult<std::vector<UserNotice>>> PanelApi::getNotice() {
  return fetchList<UserNotice>(QStringLiteral("/user/notice/fetch"));
}

QCoro::Task<ApiResult<Order>> PanelApi::getOrderDetail(QString tradeNo) {
  Call call;
  call.path = QStringLiteral("/user/order/detail");
  call.query.append(qMakePair(QStringLiteral("trade_no"), tradeNo));
  const auto record = co_await fetchRecord<Order>(call, "订单不存在");
  co_return record;
}

QCoro::Task<ApiResult<qint64>> PanelApi::checkOrderStatus(QString tradeNo) {
  Call call;
  call.path = QStringLiteral("/user/order/check");
  call.query.append(qMakePair(QStringLiteral("trade_no"), tradeNo));
  const auto payload = co_await data(call);
  if (!payload) co_return std::unexpected(payload.error());
  // The payload is read as one number, not as a record, so there is no check for an object here.
  co_return qint64(panelToInt(&payload->json));
}

QCoro::Task<ApiResult<std::vector<PaymentMethod>>> PanelApi::getPaymentMethods() {
  Call call;
  call.path = QStringLiteral("/user/order/getPaymentMethod");
  const auto payload = co_await data(call);
  if (!payload) co_return std::unexpected(payload.error());
  // Each entry is normalized before the reader sees it. Starting from an array matters when there
  // are no entries: a default `Json` would stay null.
  Json normalized = Json::array();
  for (const Json& item : asPanelStringKeyedMapList(payload->json))
    normalized.push_back(PaymentMethod::normalized(item));
  co_return readList<PaymentMethod>(normalized);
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
  // The payload is handed back as text whatever JSON type it has, instead of being read as a
  // record.
  co_return QString::fromStdString(textFormOf(payload->json));
}

QCoro::Task<ApiResult<PanelJson>> PanelApi::checkoutOrder(QString method, QString tradeNo) {
  Call call;
  call.method = "POST";
  call.path = QStringLiteral("/user/order/checkout");
  call.body = Json::object();
  call.body["trade_no"] = tradeNo.toStdString();
  call.body["method"] = method.toStdString();
  // v2board also gets an `Origin` header made of the base URL's scheme and host. `port()` is -1
  // when the URL names none, so a port is added just when it is written out, such as ":8443".
  if (panelType_ == PanelType::v2board) {
    const QUrl base(baseUrl_);
    QString origin = base.scheme() + QStringLiteral("://") + base.host();
    if (base.port() > 0) origin += QLatin1Char(':') + QString::number(base.port());
    call.headers.append(qMakePair(QByteArray("Origin"), origin.toUtf8()));
  }
  // Goes past `data()` on purpose: the caller gets the whole decoded body, with the fields that
  // stand beside the payload.
  const HttpOutcome outcome = co_await send(call);
  if (!outcome.ok()) co_return std::unexpected(mapFailure(outcome));
  const auto body = decodePanelBody(std::string_view(outcome.body.constData(), size_t(outcome.body.size())));
  if (!body) co_return std::unexpected(formatError(body.error()));
  PanelJson answer;
  answer.json = normalizePanelJsonValue(*body);
  co_return answer;
}

QCoro::Task<ApiResult<void>> PanelApi::cancelOrder(QString tradeNo) {
  Json body = Json::object();
  body["trade_no"] = tradeNo.toStdString();
  const auto result = co_await done(dialectCall(QStringLiteral("/user/order/cancel"), body));
  co_return result;
}

QCoro::Task<ApiResult<PanelJson>> PanelApi::verifyCoupon(QString code, qint64 planId) {
  Call call;
  call.method = "POST";
  call.path = QStringLiteral("/user/coupon/check");
  call.body = Json::object();
  call.body["code"] = code.toStdString();
  call.body["plan_id"] = planId;
  // A rejected code arrives as an error if the panel fails the request; a success whose payload is
  // no object gives an empty map.
  const auto map = co_await fetchMap(call);
  co_return map;
}

QCoro::Task<ApiResult<InviteData>> PanelApi::fetchInviteCodes() {
  Call call;
  call.path = QStringLiteral("/user/invite/fetch");
  const auto codes = co_await fetchMap(call);
  if (!codes) co_return std::unexpected(codes.error());
  // `fetchMap` has already made the payload an object, so `readRecord` serves here to turn a
  // throwing reader into an error.
  co_return readRecord<InviteData>(codes->json, "");
}

QCoro::Task<ApiResult<void>> PanelApi::generateInviteCode() {
  Call call;
  call.path = QStringLiteral("/user/invite/save");
  const auto result = co_await done(call);
  co_return result;
}

QCoro::Task<ApiResult<void>> PanelApi::withdraw(QString account, QString method) {
  Json body = Json::object();
  body["withdraw_method"] = method.toStdString();
  body["withdraw_account"] = account.toStdString();
  Call call = dialectCall(QStringLiteral("/user/ticket/withdraw"), body);
  const HttpOutcome first = co_await send(call);
  if (first.ok()) co_return ApiResult<void>();
  // Just a 404 or 405 answer leads on to the second path. An outcome without a status compares
  // unequal to both numbers and is reported, so a timeout doesn't send the withdrawal to the other
  // path.
  if (first.failure != HttpFailure::badResponse || (first.status != 404 && first.status != 405)) {
    co_return std::unexpected(mapFailure(first));
  }
  // A panel without the ticket path takes the request at the invitation path.
  call.path = QStringLiteral("/user/invite/withdraw");
  const auto result = co_await done(call);
  co_return result;
}

QCoro::Task<ApiResult<void>> PanelApi::transfer(qint64 amount) {
  Call call;
  call.method = "POST";
  call.path = QStringLiteral("/user/transfer");
  call.body = Json::object();
  call.body["transfer_amount"] = amount;
  const auto result = co_await done(call);
  co_return result;
}

QCoro::Task<ApiResult<std::vector<TrafficLog>>> PanelApi::getTrafficLogs() {
  return fetchList<TrafficLog>(QStringLiteral("/user/stat/getTrafficLog"));
}

QCoro::Task<ApiResult<std::vector<Ticket>>> PanelApi::fetchTickets() {
  // The same path serves the list and a single ticket; the `id` query in `getTicketDetail` makes
  // the difference.
  return fetchList<Ticket>(QStringLiteral("/user/ticket/fetch"));
}

QCoro::Task<ApiResult<Ticket>> PanelApi::getTicketDetail(qint64 ticketId) {
  Call call;
  call.path = QStringLiteral("/user/ticket/fetch");
  call.query.append(qMakePair(QStringLiteral("id"), QString::number(ticketId)));
  const auto record = co_await fetchRecord<Ticket>(call, "工单不存在");
  co_return record;
}

// The message comes before the subject in the parameters. Both are strings, so the compiler won't
// notice a swap.
QCoro::Task<ApiResult<void>> PanelApi::saveTicket(qint64 level, QString message, QString subject) {
  Json body = Json::object();
  body["subject"] = subject.toStdString();
  body["level"] = level;
  body["message"] = message.toStdString();
  const auto result = co_await done(dialectCall(QStringLiteral("/user/ticket/save"), body));
  co_return result;
}

QCoro::Task<ApiResult<void>> PanelApi::replyTicket(qint64 ticketId, QString message) {
  Json body = Json::object();
  body["id"] = ticketId;
  body["message"] = message.toStdString();
  const auto result = co_await done(dialectCall(QStringLiteral("/user/ticket/reply"), body));
  co_return result;
}

// The new password is the first parameter and the old one the second, the reverse of the order in
// which the body is filled.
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
  // The panel types differ in both the path and the name of the field that holds the code.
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
  // Must come before the lookups below, since `value()` throws on anything that is no object.
  if (!body.is_object()) co_return std::unexpected(formatError("the answer is no JSON object"));
  const Json payload = body.value("data", Json());
  PanelJson result;
  if (payload.is_object()) {
    result.json = payload;
  } else {
    // Without an object in `data`, the result is reduced to one flag: true when `data` is true or
    // `status` is "success". So {"data": true} gives {"success": true}, and {"data": null,
    // "status": "fail"} gives false. That false is returned as a value and not as an error, so
    // callers have to look at it.
    const bool success = (payload.is_boolean() && payload.get<bool>()) || body.value("status", Json()) == "success";
    result.json = Json::object();
    result.json["success"] = success;
  }
  co_return result;
}

}  // namespace norvane::panel
