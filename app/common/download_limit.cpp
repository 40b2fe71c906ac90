/*
 * Guards a reply through three hooks on it: a one-shot timer, the progress signal and the finish.
 * The hook that first sees a bound passed stores its message as a dynamic property of the reply.
 * downloadLimitReason reads that property back, so no state is kept outside the reply.
 */
#include "app/common/download_limit.h"

#include <QNetworkReply>
#include <QTimer>

namespace norvane {
namespace {

constexpr const char* kReason = "norvaneDownloadLimit";

QString tooLarge(qint64 bytes) {
  return QStringLiteral("the download is larger than %1 MiB").arg(bytes / (1024 * 1024));
}

void stop(QNetworkReply* reply, const QString& reason) {
  // A stored reason is kept, so a later hook cannot replace it.
  if (reply->isFinished() || reply->property(kReason).isValid()) return;
  // Set before abort(), which makes the reply emit finished: handlers of that signal can already
  // read the reason.
  reply->setProperty(kReason, reason);
  reply->abort();
}

}  // namespace

void limitDownload(QNetworkReply* reply, DownloadLimit limit) {
  const qint64 seconds = std::chrono::duration_cast<std::chrono::seconds>(limit.time).count();
  QTimer::singleShot(limit.time, reply, [reply, seconds] {
    stop(reply, QStringLiteral("the download took longer than %1 s").arg(seconds));
  });
  QObject::connect(reply, &QNetworkReply::downloadProgress, reply, [reply, limit](qint64 received, qint64 total) {
    if (received > limit.bytes || total > limit.bytes) stop(reply, tooLarge(limit.bytes));
  });
  // A body that came in one burst is only counted once it is all there.
  QObject::connect(reply, &QNetworkReply::finished, reply, [reply, limit] {
    if (reply->bytesAvailable() > limit.bytes && !reply->property(kReason).isValid()) {
      reply->setProperty(kReason, tooLarge(limit.bytes));
    }
  });
}

QString downloadLimitReason(const QNetworkReply* reply) { return reply->property(kReason).toString(); }

}  // namespace norvane
