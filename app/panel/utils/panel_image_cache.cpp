/*
 * Turns a picture link into a file on disk, downloading it at the first request. The trimmed
 * link's hash gives the file name, so a file's presence is the whole record of what is cached,
 * with no index to keep in step. Only a complete, successful answer becomes a file; a failure
 * stores nothing, and the next call tries again.
 */
#include "app/panel/utils/panel_image_cache.h"

#include <QCoroNetworkReply>
#include <QCryptographicHash>
#include <QDir>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSaveFile>
#include <QUrl>

namespace norvane::panel {

PanelImageCache::PanelImageCache(QNetworkAccessManager* client, QString directory)
    : client_(client), directory_(std::move(directory)) {}

QString PanelImageCache::fileNameFor(const QString& url) {
  return QString::fromLatin1(QCryptographicHash::hash(url.trimmed().toUtf8(), QCryptographicHash::Sha256).toHex());
}

std::optional<QString> PanelImageCache::cachedFile(const QString& url) const {
  const QString path = QDir(directory_).filePath(fileNameFor(url));
  if (QFileInfo(path).isFile()) return path;
  return std::nullopt;
}

QCoro::Task<std::optional<QString>> PanelImageCache::getFile(QString url) {
  url = url.trimmed();
  // The disk comes before the checks on client and link, so a stored picture is served even
  // without a client.
  if (const auto cached = cachedFile(url)) co_return cached;
  const QUrl link(url);
  const QString scheme = link.scheme().toLower();
  if (!client_ || !link.isValid() || link.host().isEmpty() ||
      (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
    co_return std::nullopt;
  QNetworkRequest request(link);
  request.setTransferTimeout(kTimeoutMs);
  request.setMaximumRedirectsAllowed(5);
  QNetworkReply* reply = client_->get(request);
  // Anything larger than a picture should be is dropped while it arrives.
  QObject::connect(reply, &QNetworkReply::downloadProgress, reply, [reply](qint64 received, qint64) {
    if (received > kMaxBytes) reply->abort();
  });
  co_await reply;
  reply->deleteLater();
  const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  if (reply->error() != QNetworkReply::NoError || status < 200 || status > 299) co_return std::nullopt;
  const QByteArray bytes = reply->readAll();
  // The size is checked again on the complete body; exactly kMaxBytes is still accepted.
  if (bytes.isEmpty() || bytes.size() > kMaxBytes) co_return std::nullopt;
  QDir().mkpath(directory_);
  const QString path = QDir(directory_).filePath(fileNameFor(url));
  // QSaveFile writes to a temporary file and renames it in commit(), so cachedFile() cannot meet a
  // half-written picture.
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) co_return std::nullopt;
  co_return path;
}

}  // namespace norvane::panel
