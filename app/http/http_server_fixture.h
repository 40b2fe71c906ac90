// Test fixture: the loopback HTTP server testdata/http_server.py, started on
// a port it picks.
#pragma once

#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QUrl>

namespace norvane {

class LoopbackHttpServer {
 public:
  // False (with a reason) when the server could not start.
  bool start(const QString& script) {
    if (!QFile::exists(QStringLiteral("/usr/bin/python3"))) return false;
    process_.start(QStringLiteral("/usr/bin/python3"), {script});
    if (!process_.waitForStarted(5000) || !process_.waitForReadyRead(5000)) return false;
    port_ = process_.readLine().trimmed().toInt();
    return port_ > 0;
  }
  ~LoopbackHttpServer() {
    process_.kill();
    process_.waitForFinished(3000);
  }
  QUrl url(const QString& path) const { return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port_).arg(path)); }
  int port() const { return port_; }

 private:
  QProcess process_;
  int port_ = 0;
};

}  // namespace norvane
