// The app's file cache of downloaded images, keyed by address, and the
// loader an ImageCacheWidget uses: it shows a cached file at once, and
// fetches a fresh one when there is none or it is stale.
#pragma once

#include <QtQml/qqmlregistration.h>

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <functional>
#include <optional>

#include "app/common/download_limit.h"

class QNetworkAccessManager;

namespace norvane::widgets {

// Files under one folder, named by a hash of their address, each with the
// time until which it is valid beside it.
class ImageFileCache {
 public:
  struct CachedFile {
    QString path;
    QDateTime validUntil;
  };
  // A downloaded file stays valid this long.
  static constexpr int kValidDays = 7;
  // A picture's download ends within 30 s and holds at most 8 MiB.
  static constexpr DownloadLimit kDownloadLimit{std::chrono::seconds(30), 8 * 1024 * 1024};

  static ImageFileCache& instance();
  // The folder (the app's cache location by default); tests point it elsewhere.
  void setDirectory(const QString& directory);

  std::optional<CachedFile> lookup(const QString& url) const;
  // Downloads `url` and stores it under its address; `done` gets the file,
  // or nothing when the download fails. `context` gone means no call.
  void download(const QString& url, QObject* context, std::function<void(std::optional<CachedFile>)> done);

 private:
  ImageFileCache();
  QString pathFor(const QString& url) const;

  QString directory_;
  // Made on first use, owned by the application, so it ends with it.
  QPointer<QNetworkAccessManager> network_;
};

class ImageCacheLoader : public QObject {
  Q_OBJECT
  QML_ELEMENT
  // Read once, when the loader is complete: a later change does not fetch again.
  Q_PROPERTY(QString url READ url WRITE setUrl NOTIFY urlChanged)
  // The file to show (empty until there is one).
  Q_PROPERTY(QUrl file READ file NOTIFY fileChanged)

 public:
  explicit ImageCacheLoader(QObject* parent = nullptr);
  QString url() const { return url_; }
  void setUrl(const QString& url);
  QUrl file() const { return file_; }

  Q_INVOKABLE void fetch();

 signals:
  void urlChanged();
  void fileChanged();

 private:
  void publish(const QString& path);

  QString url_;
  QUrl file_;
  bool fetched_ = false;
};

}  // namespace norvane::widgets
