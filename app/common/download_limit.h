// Bounds one download: the whole transfer (not just a pause between bytes)
// must end within a time, and the body may hold at most a number of bytes,
// told by its length header or counted as it arrives. A download that goes
// past either bound is aborted and says why.
#pragma once

#include <QString>
#include <QtGlobal>
#include <chrono>

class QNetworkReply;

namespace norvane {

struct DownloadLimit {
  std::chrono::milliseconds time;
  qint64 bytes;
};

// Watches `reply` until it finishes (the watch lives and dies with it).
void limitDownload(QNetworkReply* reply, DownloadLimit limit);
// Why `reply` was aborted by its limit; empty when it was not.
QString downloadLimitReason(const QNetworkReply* reply);

}  // namespace norvane
