// The rolling app log in "logs" of the data folder ("app.log" rotated into
// "app.1.log" and "app.2.log" above 1 MiB) and the masked zip export of it.
// Lines are buffered on the event loop and written in batches by one worker
// thread, so file operations never overlap and never block the loop.
#pragma once

#include <QFuture>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QThreadPool>
#include <QTimer>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "app/common/app_error.h"
#include "app/models/runtime.h"

namespace norvane {

class DiagnosticLogService : public QObject {
  Q_OBJECT

 public:
  // None on success, else the reason the write failed.
  using WriteResult = std::optional<QString>;
  using ArchiveResult = Outcome<QByteArray>;

  static constexpr qsizetype kMaxPending = 2000;
  static constexpr qsizetype kPromptFlushLines = 1000;
  static constexpr qint64 kRotateBytes = 1048576;

  // The process-wide log in the data folder's "logs".
  static DiagnosticLogService& instance();
  // `logDir` gives the log folder; it is created whenever it is missing.
  explicit DiagnosticLogService(std::function<QString()> logDir, QObject* parent = nullptr);
  ~DiagnosticLogService() override;

  // Buffers the line; a warning, an error or 1000 waiting lines write within
  // 100 ms, other lines within 2 s. Never fails.
  void append(const Log& log);
  // Writes every waiting line now; completes when they are on disk.
  QFuture<WriteResult> flush();
  QString logDirPath() const;
  // Shows the log folder in the system's file manager.
  bool openLogDir() const;
  // "Norvane_diagnostic_YYYY-MM-DDTHH-MM-SS.zip" in local time.
  static QString exportFileName();
  // The zip of the log files, the given lines of this run and a readme, masked.
  QFuture<ArchiveResult> buildExportArchive(QString version, QStringList maskValues, std::vector<Log> currentRun);

  qsizetype pendingCount() const;

 private:
  QFuture<WriteResult> drain();
  void armTimer(int ms);
  // Worker side: takes every waiting line and appends it to "app.log".
  WriteResult writePending();
  WriteResult rotate(const QString& dir);

  std::function<QString()> logDir_;
  QTimer timer_;
  bool prompt_ = false;
  mutable std::mutex mutex_;
  std::deque<QString> pending_;
  bool headerWritten_ = false;  // worker thread only
  WriteResult lastResult_;      // worker thread only
  QThreadPool worker_;
};

// The app's logger: prints "[APP] " messages to the console and, once a sink
// is set (the app controller), hands each as a Log line to it.
class CommonPrint {
 public:
  static CommonPrint& instance();
  void setSink(std::function<void(const Log&)> sink);
  void log(const QString& text, LogLevel logLevel = LogLevel::info);

 private:
  std::function<void(const Log&)> sink_;
};

// The file form of a line: "[time] [level] payload".
QString logFileLine(const Log& log);

}  // namespace norvane
