// A private X server for tests, on the first free display number.
#pragma once

#include <QFile>
#include <QProcess>
#include <QString>
#include <QTest>

namespace norvane {

class Xvfb {
 public:
  Xvfb() {
    for (int n = 87; n < 140; ++n) {
      if (QFile::exists(QStringLiteral("/tmp/.X%1-lock").arg(n))) continue;
      display_ = QStringLiteral(":%1").arg(n);
      process_.start("Xvfb", {display_, "-nolisten", "tcp", "-screen", "0", "640x480x24"});
      if (!process_.waitForStarted()) return;
      for (int i = 0; i < 100 && !QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(n)); ++i) QTest::qWait(50);
      if (process_.state() == QProcess::Running) return;
    }
    display_.clear();
  }
  ~Xvfb() {
    process_.terminate();
    process_.waitForFinished(5000);
  }
  const QString& display() const { return display_; }

 private:
  QProcess process_;
  QString display_;
};

}  // namespace norvane
