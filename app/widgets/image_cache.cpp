/*
 * Shows a stored picture first and replaces it with a fresh download when it is missing or stale.
 * A loader's zero timer runs fetch(), which asks the shared cache's lookup() for the file and its
 * time, publishes it, and calls download() unless that time is still ahead. The network answer
 * comes back later through the event loop and is published a second time. Both sides derive the
 * file name from the address in pathFor(), so the two must agree on the exact address text.
 */
#include "app/widgets/image_cache.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTimer>

#include "app/common/download_limit.h"

namespace norvane::widgets {

ImageFileCache& ImageFileCache::instance() {
  static ImageFileCache cache;
  return cache;
}

ImageFileCache::ImageFileCache()
    : directory_(QStandardPaths::writableLocation(QStandardPaths::CacheLocation) + QStringLiteral("/images")) {}

void ImageFileCache::setDirectory(const QString& directory) { directory_ = directory; }

QString ImageFileCache::pathFor(const QString& url) const {
  // Hashing gives a fixed-length name without slashes or query characters, whatever the address
  // holds.
  const QByteArray hash = QCryptographicHash::hash(url.toUtf8(), QCryptographicHash::Sha1).toHex();
  // The address's own ending tells an SVG from a raster picture.
  const QString suffix = url.endsWith(QStringLiteral(".svg")) ? QStringLiteral(".svg") : QString();
  return directory_ + QLatin1Char('/') + QString::fromLatin1(hash) + suffix;
}

std::optional<ImageFileCache::CachedFile> ImageFileCache::lookup(const QString& url) const {
  const QString path = pathFor(url);
  QFile meta(path + QStringLiteral(".valid"));
  // A picture without its time file counts as not cached, so it is downloaded again.
  if (!QFile::exists(path) || !meta.open(QIODevice::ReadOnly)) return std::nullopt;
  // Text that is no number reads as 0, the start of 1970, which makes the file stale rather than
  // valid.
  const QDateTime validUntil = QDateTime::fromSecsSinceEpoch(meta.readAll().trimmed().toLongLong());
  return CachedFile{path, validUntil};
}

void ImageFileCache::download(const QString& url, QObject* context,
                              std::function<void(std::optional<CachedFile>)> done) {
  if (!network_) network_ = new QNetworkAccessManager(QCoreApplication::instance());
  QNetworkReply* reply = network_->get(QNetworkRequest(QUrl(url)));
  limitDownload(reply, kDownloadLimit);
  QObject::connect(reply, &QNetworkReply::finished, context, [this, reply, url, done = std::move(done)] {
    reply->deleteLater();
    // Checked before anything is written, so a failed or cut-off download leaves the earlier file
    // in place.
    if (reply->error() != QNetworkReply::NoError || !downloadLimitReason(reply).isEmpty()) {
      done(std::nullopt);
      return;
    }
    QDir().mkpath(directory_);
    const QString path = pathFor(url);
    const CachedFile file{path, QDateTime::currentDateTime().addDays(kValidDays)};
    QSaveFile data(path), meta(path + QStringLiteral(".valid"));
    // The picture is committed before its time: if the second step fails, a new time never stands
    // beside an old picture.
    const bool stored = data.open(QIODevice::WriteOnly) && data.write(reply->readAll()) >= 0 && data.commit() &&
                        meta.open(QIODevice::WriteOnly) &&
                        meta.write(QByteArray::number(file.validUntil.toSecsSinceEpoch())) >= 0 && meta.commit();
    done(stored ? std::optional(file) : std::nullopt);
  });
}

ImageCacheLoader::ImageCacheLoader(QObject* parent) : QObject(parent) {
  // Fetches once the properties of its declaration are set.
  QTimer::singleShot(0, this, &ImageCacheLoader::fetch);
}

void ImageCacheLoader::setUrl(const QString& url) {
  if (url == url_) return;
  url_ = url;
  emit urlChanged();
}

void ImageCacheLoader::publish(const QString& path) {
  file_ = QUrl::fromLocalFile(path);
  emit fileChanged();
}

void ImageCacheLoader::fetch() {
  // An empty address does not use up the one fetch, so a later call can still run.
  if (fetched_ || url_.isEmpty()) return;
  fetched_ = true;
  ImageFileCache& cache = ImageFileCache::instance();
  if (const auto cached = cache.lookup(url_)) {
    publish(cached->path);
    if (cached->validUntil > QDateTime::currentDateTime()) return;
  }
  // A failed download leaves what is shown.
  cache.download(url_, this, [this](std::optional<ImageFileCache::CachedFile> file) {
    if (file) {
      // The same path again: the picture must be read anew.
      file_ = QUrl();
      // Bindings read the empty address at this signal; without it they would see an equal value
      // and keep the old picture.
      emit fileChanged();
      publish(file->path);
    }
  });
}

}  // namespace norvane::widgets
