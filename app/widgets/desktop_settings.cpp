#include "app/widgets/desktop_settings.h"

#include <QProcess>
#include <QStandardPaths>

#if defined(Q_OS_LINUX)
#include <sys/prctl.h>

#include <csignal>
#endif

namespace norvane::widgets {

namespace {

// The value of `key` in a line: bare, or after the key and a colon.
std::optional<QString> valueOf(const QString& line, QLatin1String key) {
  QString value = line.trimmed();
  const qsizetype colon = value.lastIndexOf(QLatin1Char(':'));
  if (colon >= 0) {
    if (value.left(colon).trimmed() != key) return std::nullopt;
    value = value.mid(colon + 1).trimmed();
  }
  return value;
}

}  // namespace

std::optional<bool> parseEnableAnimations(const QString& line) {
  const std::optional<QString> value = valueOf(line, QLatin1String("enable-animations"));
  if (value == QLatin1String("true")) return true;
  if (value == QLatin1String("false")) return false;
  return std::nullopt;
}

std::optional<bool> parsePrefersDark(const QString& line) {
  const std::optional<QString> value = valueOf(line, QLatin1String("color-scheme"));
  if (value == QLatin1String("'prefer-dark'")) return true;
  if (value == QLatin1String("'default'") || value == QLatin1String("'prefer-light'")) return false;
  return std::nullopt;
}

DesktopSettingWatcher::DesktopSettingWatcher(QString key, Parse parse, std::function<void(bool)> onChange,
                                             QObject* parent)
    : QObject(parent), key_(std::move(key)), parse_(parse), onChange_(std::move(onChange)) {}

DesktopSettingWatcher::~DesktopSettingWatcher() {
  if (process_ && process_->state() != QProcess::NotRunning) {
    process_->kill();
    process_->waitForFinished(1000);
  }
}

QString DesktopSettingWatcher::findTool() {
#if defined(Q_OS_LINUX)
  return QStandardPaths::findExecutable(QStringLiteral("gsettings"));
#else
  return {};
#endif
}

void DesktopSettingWatcher::start(const QString& program) {
  if (program.isEmpty() || process_) return;
  const QStringList key{QStringLiteral("org.gnome.desktop.interface"), key_};
  // The value now: a short, bounded read.
  QProcess get;
  get.start(program, QStringList{QStringLiteral("get")} + key);
  if (get.waitForFinished(2000) && get.exitStatus() == QProcess::NormalExit && get.exitCode() == 0) {
    if (const std::optional<bool> value = parse_(QString::fromUtf8(get.readAllStandardOutput()))) onChange_(*value);
  } else {
    get.kill();
    get.waitForFinished(1000);
    return;  // no such schema or no settings service: nothing to follow
  }
  // Then each change, one line per change.
  // The monitor lives as long as the app, never longer: it ends with the
  // app even when the app ends without running its destructors, and it
  // holds none of the app's own output (a monitor left running with the
  // app's stderr would keep whoever reads that stream waiting).
  process_ = new QProcess(this);
  process_->setStandardErrorFile(QProcess::nullDevice());
#if defined(Q_OS_LINUX)
  process_->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
#endif
  connect(process_, &QProcess::readyReadStandardOutput, this, &DesktopSettingWatcher::readLines);
  process_->start(program, QStringList{QStringLiteral("monitor")} + key);
}

void DesktopSettingWatcher::readLines() {
  pending_ += process_->readAllStandardOutput();
  for (qsizetype end = pending_.indexOf('\n'); end >= 0; end = pending_.indexOf('\n')) {
    const QString line = QString::fromUtf8(pending_.left(end));
    pending_.remove(0, end + 1);
    if (const std::optional<bool> value = parse_(line)) onChange_(*value);
  }
}

}  // namespace norvane::widgets
