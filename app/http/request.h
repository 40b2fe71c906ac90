// The app's own HTTP requests: subscription and URL-import downloads (every
// status is a response), the public-IP check and the update check (browser
// client: a status outside 2xx is a failure). Proxy choice comes from
// VantrelHttpOverrides.
#pragma once

#include <qcoro/qcorotask.h>

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/common/app_error.h"
#include "app/common/download_limit.h"
#include "app/http/headers_safe_value.h"
#include "app/models/json_read.h"
#include "app/models/runtime.h"

class QNetworkAccessManager;

namespace norvane {

struct HttpResponse {
  int status = 0;
  HeaderList headers;
  std::optional<QByteArray> body;
};

// Turns an enciphered subscription body into plain bytes; the bytes unchanged
// when the response is not marked as enciphered.
using SubscribeDecryptor =
    std::function<Outcome<QByteArray>(const std::optional<QByteArray>& contentType, const QByteArray& body,
                                      const std::optional<QByteArray>& scheme, const QUrl& url)>;

// One public IP-information service: its URL and the keys it answers.
struct IpService {
  QUrl url;
  std::string ipKey;
  std::string countryKey;
};

// Cancels a running IP check: its requests are aborted and it answers the
// error "cancelled".
class CancelToken {
 public:
  void cancel() {
    cancelled_ = true;
    if (auto onCancel = std::exchange(onCancel_, {})) onCancel();
  }
  bool isCancelled() const { return cancelled_; }
  void setOnCancel(std::function<void()> onCancel) { onCancel_ = std::move(onCancel); }

 private:
  bool cancelled_ = false;
  std::function<void()> onCancel_;
};

// The URL with user info and query values hidden, for log lines.
QString redactedUrl(const QUrl& url);

class Request {
 public:
  static constexpr const char* kBrowserUserAgent =
      "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
      "Safari/537.36";

  // Every subscription or URL-import download ends within a minute and
  // holds at most 32 MiB (a subscription of 10,000 nodes is about 5 MiB).
  static constexpr DownloadLimit kDownloadLimit{std::chrono::seconds(60), 32 * 1024 * 1024};

  static Request& instance();
  Request();
  ~Request();

  // The app user agent of subscription downloads; default "Norvane-Client".
  void setUserAgent(std::function<QString()> userAgent) { userAgent_ = std::move(userAgent); }
  void setDecryptor(SubscribeDecryptor decryptor) { decryptor_ = std::move(decryptor); }
  void setIpServices(std::vector<IpService> services) { ipServices_ = std::move(services); }
  void setAppVersion(QString version) { appVersion_ = std::move(version); }
  void setDownloadLimit(DownloadLimit limit) { downloadLimit_ = limit; }

  // The whole response whatever its status, the body deciphered when marked;
  // a transport or decipher failure is an error.
  QCoro::Task<Outcome<HttpResponse>> getFileResponseForUrl(QUrl url);
  // The first usable answer of the IP services; none when all failed; the
  // error "cancelled" when `token` was cancelled first.
  QCoro::Task<Outcome<std::optional<IpInfo>>> checkIp(std::shared_ptr<CancelToken> token = nullptr,
                                                      std::chrono::milliseconds limit = std::chrono::seconds(10));
  // The update record when the description names a newer version.
  QCoro::Task<std::optional<Json>> checkForUpdate(QString url);

  static std::vector<IpService> defaultIpServices();

 private:
  QCoro::Task<std::optional<Json>> checkForUpdateFromCloud(QUrl url);

  QNetworkAccessManager* subscription_;
  QNetworkAccessManager* browser_;
  std::function<QString()> userAgent_;
  SubscribeDecryptor decryptor_;
  std::vector<IpService> ipServices_;
  QString appVersion_;
  DownloadLimit downloadLimit_ = kDownloadLimit;
};

}  // namespace norvane
