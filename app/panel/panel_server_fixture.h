// Test fixture: the test panel tests/panel_e2e/panel_server.py on a loopback
// port it picks, set up through its control path.
#pragma once

#include <QCoroTask>
#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QProcess>
#include <QUrl>

#include "app/models/json_read.h"

namespace norvane::panel {

class TestPanelServer {
 public:
  // False when the server could not start.
  bool start() {
    if (!QFile::exists(QStringLiteral("/usr/bin/python3"))) return false;
    process_.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral(NORVANE_PANEL_SERVER)});
    if (!process_.waitForStarted(5000) || !process_.waitForReadyRead(5000)) return false;
    port_ = process_.readLine().trimmed().toInt();
    client_.setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
    return port_ > 0;
  }
  ~TestPanelServer() {
    process_.kill();
    process_.waitForFinished(3000);
  }
  QString url(const QString& path = {}) const { return QStringLiteral("http://127.0.0.1:%1%2").arg(port_).arg(path); }
  int port() const { return port_; }

  // Sends one control command and waits for it to be taken.
  void control(const Json& command) { call("POST", "/__control", command.dump()); }
  // Every request the server was asked since it started (or its log was
  // cleared): method, path, query, headers, body, time.
  Json log() { return parseJsonBounded(call("GET", "/__log", {}).toStdString()); }
  // The logged requests to `path`.
  std::vector<Json> requestsTo(const std::string& path) {
    std::vector<Json> out;
    for (const Json& entry : log()) {
      if (entry.value("path", "") == path) out.push_back(entry);
    }
    return out;
  }

 private:
  QByteArray call(const QByteArray& method, const QString& path, const std::string& body) {
    QNetworkRequest request(QUrl(url(path)));
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    QNetworkReply* reply = client_.sendCustomRequest(request, method, QByteArray::fromStdString(body));
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    if (!reply->isFinished()) loop.exec();
    const QByteArray answer = reply->readAll();
    reply->deleteLater();
    return answer;
  }

  QProcess process_;
  QNetworkAccessManager client_;
  int port_ = 0;
};

}  // namespace norvane::panel
