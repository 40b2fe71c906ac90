// Real peers on loopback for the app's end-to-end tests: a free port, a
// process that lives as long as the test, a tinyproxy upstream whose log
// tells which requests it carried, and one curl request through a proxy.
#pragma once

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>
#include <algorithm>
#include <random>

#include "app/testing/wait_stretch.h"

namespace norvane::testing {

// Runs the loop until `done` holds or `limitMs` (stretched in sanitizer
// builds) passes; answers `done()`.
template <class F>
bool waitUntil(F done, int limitMs = 5000) {
  limitMs *= kWaitStretch;
  QElapsedTimer timer;
  timer.start();
  // The condition is asked once per turn and its true answer kept: asking
  // again after it held could answer otherwise (a window that was found is
  // being redrawn).
  for (;;) {
    if (done()) return true;
    if (timer.elapsed() >= limitMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
}

// A loopback port free now, drawn below the kernel's range of ephemeral
// ports: a port the system hands out itself can be given to another test's
// server or outgoing connection before this test's own server binds it.
// Never one this process handed out before.
inline quint16 freePort() {
  static QSet<quint16> handedOut;
  static std::mt19937 draw{std::random_device{}()};
  // The first port of the kernel's ephemeral range, read once.
  static const int low = [] {
    QFile range(QStringLiteral("/proc/sys/net/ipv4/ip_local_port_range"));
    bool ok = false;
    const int read = range.open(QIODevice::ReadOnly)
                         ? QString::fromLatin1(range.readAll()).simplified().section(QLatin1Char(' '), 0, 0).toInt(&ok)
                         : 0;
    return ok && read > 0 ? read : 32768;
  }();
  std::uniform_int_distribution<int> pick(10000, std::max(low, 12000) - 1);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const auto port = static_cast<quint16>(pick(draw));
    if (handedOut.contains(port)) continue;
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, port)) continue;
    handedOut.insert(port);
    return port;
  }
  QTcpServer probe;
  if (!probe.listen(QHostAddress::LocalHost)) return 0;
  return probe.serverPort();
}

// A loopback port that refuses every connection while the holder lives: a
// socket bound to it that never listens, so no other test's server can take
// the port meanwhile (a port that was merely free when asked can be).
class RefusingPort {
 public:
  RefusingPort() { socket_.bind(QHostAddress::LocalHost, 0, QAbstractSocket::DontShareAddress); }
  quint16 port() const { return socket_.localPort(); }

 private:
  QTcpSocket socket_;
};

inline bool accepts(quint16 port) {
  QTcpSocket socket;
  socket.connectToHost(QHostAddress::LocalHost, port);
  return socket.waitForConnected(200);
}

// A process started for the test and ended with it.
class Peer {
 public:
  ~Peer() {
    process_.kill();
    process_.waitForFinished(3000);
  }
  bool start(const QString& program, const QStringList& arguments) {
    process_.start(program, arguments);
    return process_.waitForStarted(5000);
  }
  // The first line the peer prints (the loopback peer's port).
  int firstLineNumber() {
    if (!process_.waitForReadyRead(10000)) return 0;
    return process_.readLine().trimmed().toInt();
  }

 private:
  QProcess process_;
};

// A tinyproxy on a free loopback port whose log names every CONNECT it carried.
class Upstream {
 public:
  bool start(const QString& dir, const QString& name) {
    port_ = freePort();
    log_ = QDir(dir).filePath(name + QStringLiteral(".log"));
    const QString conf = QDir(dir).filePath(name + QStringLiteral(".conf"));
    QFile file(conf);
    if (!file.open(QIODevice::WriteOnly)) return false;
    file.write(QStringLiteral("Port %1\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\nLogFile \"%2\"\n"
                              "LogLevel Connect\nAllow 127.0.0.1\n")
                   .arg(port_)
                   .arg(log_)
                   .toUtf8());
    file.close();
    if (!peer_.start(QStringLiteral("tinyproxy"), {QStringLiteral("-d"), QStringLiteral("-c"), conf})) return false;
    return waitUntil([this] { return accepts(port_); }, 10000);
  }
  // CONNECTs to `port` carried so far.
  int carried(int port) const {
    QFile file(log_);
    if (!file.open(QIODevice::ReadOnly)) return 0;
    return static_cast<int>(file.readAll().count(QStringLiteral("CONNECT 127.0.0.1:%1 ").arg(port).toUtf8()));
  }
  quint16 port() const { return port_; }

 private:
  Peer peer_;
  quint16 port_ = 0;
  QString log_;
};

// One request through the HTTP proxy on `proxyPort`; the HTTP status, or 0.
inline int curlThrough(quint16 proxyPort, const QString& url) {
  QProcess curl;
  curl.start(QStringLiteral("curl"),
             {QStringLiteral("-s"), QStringLiteral("-o"), QStringLiteral("/dev/null"), QStringLiteral("-w"),
              QStringLiteral("%{http_code}"), QStringLiteral("--max-time"), QStringLiteral("5"), QStringLiteral("-x"),
              QStringLiteral("http://127.0.0.1:%1").arg(proxyPort), url});
  if (!curl.waitForStarted(3000)) return -1;
  waitUntil([&] { return curl.state() == QProcess::NotRunning; }, 10000);
  return curl.readAllStandardOutput().toInt();
}

}  // namespace norvane::testing
