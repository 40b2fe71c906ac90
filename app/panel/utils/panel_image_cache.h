// Pictures from panel links (the reseller's logo) kept on disk: each link's
// file is named by the SHA-256 of the link, fetched once over the app's HTTP
// client, written whole or not at all.
#pragma once

#include <qcoro/qcorotask.h>

#include <QString>
#include <optional>

class QNetworkAccessManager;

namespace norvane::panel {

class PanelImageCache {
 public:
  static constexpr qint64 kMaxBytes = 8 * 1024 * 1024;
  static constexpr int kTimeoutMs = 15000;

  // Files go below `directory`; `client` follows the app's proxy choice.
  PanelImageCache(QNetworkAccessManager* client, QString directory);

  // The file name of a link: the SHA-256 of its trimmed text, in hexadecimal.
  static QString fileNameFor(const QString& url);
  // The file of the link when it is on disk; none otherwise.
  std::optional<QString> cachedFile(const QString& url) const;
  // The link's file, fetched first when it is not on disk; none when the
  // link is no http(s) address or the fetch fails.
  QCoro::Task<std::optional<QString>> getFile(QString url);

 private:
  QNetworkAccessManager* client_;
  QString directory_;
};

}  // namespace norvane::panel
