#include "app/applog/diagnostic_log.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSysInfo>
#include <QtConcurrent/QtConcurrentRun>
#include <map>

#include "app/applog/mask.h"
#include "app/applog/zip_writer.h"
#include "app/models/app_path.h"

namespace norvane {
namespace {

const QString kCurrent = QStringLiteral("app.log");
const QString kPrevious = QStringLiteral("app.1.log");
const QString kOldest = QStringLiteral("app.2.log");

QString sessionHeader() {
  return QStringLiteral("===== session Norvane | %1 %2 | pid=%3 | @ %4 =====")
      .arg(QSysInfo::productType(), QSysInfo::productVersion())
      .arg(QCoreApplication::applicationPid())
      .arg(QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs));
}

QString ensureDir(const QString& dir) {
  QDir().mkpath(dir);
  return dir;
}

// Replaces `to` by `from` when `from` exists.
std::optional<QString> shift(QDir dir, const QString& from, const QString& to) {
  if (!dir.exists(from)) return std::nullopt;
  if (dir.exists(to) && !dir.remove(to)) return QStringLiteral("cannot delete ") + dir.filePath(to);
  if (!dir.rename(from, to)) return QStringLiteral("cannot rename ") + dir.filePath(from);
  return std::nullopt;
}

QString readme(const QString& version, const QString& exportTime, const std::map<QString, QByteArray>& files,
               qsizetype lines) {
  QStringList out = {
      QStringLiteral("Norvane 诊断日志导出 (v%1)").arg(version),
      QStringLiteral("============================"),
      QString(),
      QStringLiteral("导出时间 (UTC):  ") + exportTime,
      QStringLiteral("脱敏:           ✅ 已脱敏 (面板域名/订阅URL/email/token 已 mask)"),
      QString(),
      QStringLiteral("文件说明:"),
  };
  if (files.contains(QStringLiteral("logs/app.log"))) {
    out << QStringLiteral("  logs/app.log       当前最新的运行日志（持久化滚动写盘）");
  }
  if (files.contains(QStringLiteral("logs/app.1.log"))) out << QStringLiteral("  logs/app.1.log     上一份历史");
  if (files.contains(QStringLiteral("logs/app.2.log"))) out << QStringLiteral("  logs/app.2.log     再上一份");
  out << QStringLiteral("  current_session.log  本次启动 in-memory 缓冲（%1 条）").arg(lines) << QString()
      << QStringLiteral("客服 grep 示例:") << QStringLiteral("  grep \"关键字\" logs/*.log");
  return out.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

}  // namespace

QString logFileLine(const Log& log) {
  return QStringLiteral("[%1] [%2] %3")
      .arg(QString::fromStdString(log.dateTime), QString::fromUtf8(enumName(log.logLevel).data()),
           QString::fromStdString(log.payload));
}

DiagnosticLogService& DiagnosticLogService::instance() {
  static DiagnosticLogService service(
      [] { return QDir(AppPath::instance().homeDirPath()).filePath(QStringLiteral("logs")); });
  return service;
}

DiagnosticLogService::DiagnosticLogService(std::function<QString()> logDir, QObject* parent)
    : QObject(parent), logDir_(std::move(logDir)) {
  worker_.setMaxThreadCount(1);
  timer_.setSingleShot(true);
  connect(&timer_, &QTimer::timeout, this, [this] {
    prompt_ = false;
    drain();  // a failed timed write is dropped; the next batch tries again
  });
}

DiagnosticLogService::~DiagnosticLogService() { worker_.waitForDone(); }

qsizetype DiagnosticLogService::pendingCount() const {
  std::lock_guard lock(mutex_);
  return static_cast<qsizetype>(pending_.size());
}

void DiagnosticLogService::armTimer(int ms) {
  timer_.stop();
  timer_.start(ms);
}

void DiagnosticLogService::append(const Log& log) {
  qsizetype waiting = 0;
  {
    std::lock_guard lock(mutex_);
    pending_.push_back(logFileLine(log));
    while (static_cast<qsizetype>(pending_.size()) > kMaxPending) pending_.pop_front();
    waiting = static_cast<qsizetype>(pending_.size());
  }
  const bool urgent = log.logLevel == LogLevel::error || log.logLevel == LogLevel::warning;
  if (urgent || waiting >= kPromptFlushLines) {
    if (!prompt_) {
      prompt_ = true;
      armTimer(100);
    }
  } else if (!timer_.isActive()) {
    armTimer(2000);
  }
}

QFuture<DiagnosticLogService::WriteResult> DiagnosticLogService::flush() {
  timer_.stop();
  prompt_ = false;
  return drain();
}

QFuture<DiagnosticLogService::WriteResult> DiagnosticLogService::drain() {
  // The single worker runs operations in the order they were queued; with
  // nothing waiting, the queued no-op completes after every earlier write
  // and answers the last write's result.
  return QtConcurrent::run(&worker_, [this] { return writePending(); });
}

DiagnosticLogService::WriteResult DiagnosticLogService::writePending() {
  std::deque<QString> lines;
  {
    std::lock_guard lock(mutex_);
    lines.swap(pending_);
  }
  if (lines.empty()) return lastResult_;
  const QString dir = ensureDir(logDir_());
  QString text;
  if (!headerWritten_) {
    headerWritten_ = true;
    text += sessionHeader() + QLatin1Char('\n');
  }
  for (const QString& line : lines) text += line + QLatin1Char('\n');

  QFile file(QDir(dir).filePath(kCurrent));
  if (!file.open(QIODevice::WriteOnly | QIODevice::Append)) {
    return lastResult_ = QStringLiteral("cannot open %1: %2").arg(file.fileName(), file.errorString());
  }
  const QByteArray bytes = text.toUtf8();
  if (file.write(bytes) != bytes.size()) {
    return lastResult_ = QStringLiteral("cannot write %1: %2").arg(file.fileName(), file.errorString());
  }
  file.close();
  if (QFileInfo(file.fileName()).size() > kRotateBytes) return lastResult_ = rotate(dir);
  return lastResult_ = std::nullopt;
}

DiagnosticLogService::WriteResult DiagnosticLogService::rotate(const QString& dir) {
  QDir logs(dir);
  if (auto error = shift(logs, kPrevious, kOldest)) return error;
  return shift(logs, kCurrent, kPrevious);
}

QString DiagnosticLogService::logDirPath() const { return ensureDir(logDir_()); }

bool DiagnosticLogService::openLogDir() const {
#ifdef Q_OS_MACOS
  const QString opener = QStringLiteral("open");
#else
  const QString opener = QStringLiteral("xdg-open");
#endif
  QProcess process;
  process.start(opener, {logDirPath()});
  if (!process.waitForFinished(10000)) {
    process.kill();
    process.waitForFinished();
    return false;
  }
  return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

QString DiagnosticLogService::exportFileName() {
  QString time = QDateTime::currentDateTime().toString(Qt::ISODate).left(19);
  time.replace(QLatin1Char(':'), QLatin1Char('-'));
  return QStringLiteral("Norvane_diagnostic_") + time + QStringLiteral(".zip");
}

QFuture<DiagnosticLogService::ArchiveResult> DiagnosticLogService::buildExportArchive(QString version,
                                                                                      QStringList maskValues,
                                                                                      std::vector<Log> currentRun) {
  QStringList runLines;
  for (const Log& log : currentRun) runLines << QString::fromStdString(toText(log));
  const QString runText = runLines.join(QLatin1Char('\n'));
  const QString exportTime = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
  const qsizetype count = static_cast<qsizetype>(currentRun.size());
  const QStringList values = cleanMaskValues(maskValues);
  // Queued behind earlier writes, so the files hold every line appended before the call.
  return QtConcurrent::run(&worker_, [=, this]() -> ArchiveResult {
    writePending();
    const QDir dir(ensureDir(logDir_()));
    std::map<QString, QByteArray> files;
    for (const QString& name : {kCurrent, kPrevious, kOldest}) {
      QFile file(dir.filePath(name));
      if (file.exists() && file.open(QIODevice::ReadOnly)) files[QStringLiteral("logs/") + name] = file.readAll();
    }
    std::vector<std::pair<QString, QByteArray>> entries;
    for (const auto& [name, bytes] : files) {
      entries.emplace_back(name, maskText(QString::fromUtf8(bytes), values).toUtf8());
    }
    entries.emplace_back(QStringLiteral("current_session.log"), maskText(runText, values).toUtf8());
    entries.emplace_back(QStringLiteral("README.txt"), readme(version, exportTime, files, count).toUtf8());
    return buildZip(entries);
  });
}

CommonPrint& CommonPrint::instance() {
  static CommonPrint print;
  return print;
}

void CommonPrint::setSink(std::function<void(const Log&)> sink) { sink_ = std::move(sink); }

void CommonPrint::log(const QString& text, LogLevel logLevel) {
  const QString payload = QStringLiteral("[APP] ") + text;
  qDebug().noquote() << payload;
  if (sink_) sink_(Log::make(logLevel, payload.toStdString()));
}

}  // namespace norvane
