// A private X server for tests. The server picks a free display number itself
// and tells it on its standard output (-displayfd), so tests that start at the
// same moment never share or fight over a display.
#pragma once

#include <QDeadlineTimer>
#include <QProcess>
#include <QString>
#include <QStringList>

namespace norvane {

class Xvfb {
 public:
  explicit Xvfb(const QString& screen = QStringLiteral("640x480x24")) {
    // -noreset: by default the server resets when its last client leaves,
    // and a client that connects during the reset is refused ("could not
    // connect to display"). Short-lived clients such as gsettings, which
    // autolaunches a D-Bus daemon over the display, make that gap common.
    process_.start(
        QStringLiteral("Xvfb"),
        {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-nolisten"), QStringLiteral("tcp"),
         QStringLiteral("-noreset"), QStringLiteral("-screen"), QStringLiteral("0"), screen});
    if (!process_.waitForStarted(5000)) return;
    // The number arrives once the server listens.
    QByteArray out;
    const QDeadlineTimer deadline(10000);
    while (!out.contains('\n') && process_.state() == QProcess::Running && !deadline.hasExpired()) {
      process_.waitForReadyRead(100);
      out += process_.readAllStandardOutput();
    }
    bool ok = false;
    const int number = out.trimmed().toInt(&ok);
    if (ok && process_.state() == QProcess::Running) display_ = QStringLiteral(":%1").arg(number);
  }
  ~Xvfb() {
    process_.terminate();
    if (!process_.waitForFinished(5000)) process_.kill();
    process_.waitForFinished(1000);
  }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;
  // Empty when the server did not start.
  const QString& display() const { return display_; }

 private:
  QProcess process_;
  QString display_;
};

}  // namespace norvane
