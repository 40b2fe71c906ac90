// Test fixture: a core link in a temporary data folder whose core is the
// Python stand-in testdata/fake_core.py, with shortened time limits.
#pragma once

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <memory>
#include <vector>

#include "app/applog/diagnostic_log.h"
#include "app/core/core_service.h"

namespace norvane {

template <class T>
T await(QCoro::Task<T>&& task) {
  return QCoro::waitFor(std::move(task));
}
inline void await(QCoro::Task<>&& task) { QCoro::waitFor(std::move(task)); }

// Runs the loop until `done` holds or `limit` passes; answers `done()`.
template <class F>
bool spinUntil(F done, int limitMs = 5000) {
  QElapsedTimer timer;
  timer.start();
  while (!done() && timer.elapsed() < limitMs) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  return done();
}

// Sends one request and stores its answer; counts finished requests. A plain
// function, so nothing the coroutine uses lives in a temporary closure.
inline QCoro::Task<> collectAnswer(CoreService* service, ActionMethod method, Json data,
                                   std::optional<std::chrono::milliseconds> timeout,
                                   std::optional<ActionResult>* answer, int* done) {
  *answer = co_await service->invoke(method, std::move(data), timeout);
  ++*done;
}

class FakeCoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    if (!QFile::exists(QStringLiteral("/usr/bin/python3"))) GTEST_SKIP() << "python3 is needed for the fake core";
    CommonPrint::instance().setSink([this](const Log& log) { logs_.push_back(log); });
    qputenv("FAKE_CORE_RECORD", recordPath().toUtf8());
    // The socket folder lands in this test's own data folder.
    runtimeDir_ = qgetenv("XDG_RUNTIME_DIR");
    qunsetenv("XDG_RUNTIME_DIR");
  }
  void TearDown() override {
    service_.reset();
    CommonPrint::instance().setSink({});
    qunsetenv("FAKE_CORE_MODE");
    qunsetenv("FAKE_CORE_RECORD");
    if (!runtimeDir_.isEmpty()) qputenv("XDG_RUNTIME_DIR", runtimeDir_);
  }

  CoreLinkOptions options() {
    CoreLinkOptions o;
    o.socketPath = QDir(channelSocketDir(dir_.path())).filePath(QStringLiteral("VantrelSocket_1.sock"));
    o.corePath = QStringLiteral(NORVANE_FAKE_CORE);
    o.connectWait = std::chrono::milliseconds(5000);
    o.sendLimit = std::chrono::milliseconds(5000);
    o.answerWait = std::chrono::milliseconds(5000);
    o.eventSink = [this](const CoreEvent& event) { events_.push_back(event); };
    o.exitApp = [this](int code) { exitCode_ = code; };
    return o;
  }

  CoreService& makeService(CoreLinkOptions o) {
    service_ = std::make_unique<CoreService>(std::move(o));
    return *service_;
  }
  CoreService& makeService() { return makeService(options()); }

  QString recordPath() const { return QDir(dir_.path()).filePath(QStringLiteral("requests.log")); }
  std::vector<Json> recorded() const {
    std::vector<Json> out;
    QFile file(recordPath());
    if (!file.open(QIODevice::ReadOnly)) return out;
    for (const QByteArray& line : file.readAll().split('\n')) {
      if (!line.isEmpty()) out.push_back(Json::parse(line.toStdString()));
    }
    return out;
  }
  bool logged(const QString& text) const {
    for (const Log& log : logs_) {
      if (QString::fromStdString(log.payload).contains(text)) return true;
    }
    return false;
  }

  QTemporaryDir dir_;
  QByteArray runtimeDir_;
  std::unique_ptr<CoreService> service_;
  std::vector<CoreEvent> events_;
  std::vector<Log> logs_;
  std::optional<int> exitCode_;
};

}  // namespace norvane
