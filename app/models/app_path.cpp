/*
 * Derives the app's paths from three root folders, making folders as a side effect of asking for a
 * path. Anything inside the data folder goes through homeDirPath(), so each such call creates that
 * folder if needed and closes it to other users before a path is handed out. Profile and provider
 * paths also pass through profilesPath(). The executable paths depend on the running program
 * instead of the roots.
 */
#include "app/models/app_path.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QUuid>

namespace norvane {
namespace {

QString ensureDir(const QString& path) {
  QDir().mkpath(path);
  return path;
}

// The data folder holds node passwords (profiles, provider files, the
// engine's configuration), the logs and the cache: no one but the user may
// enter it, whatever mode the files inside get. A folder left open by an
// older version is closed too.
QString ensurePrivateDir(const QString& path) {
  constexpr QFileDevice::Permissions owner = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;
  QDir().mkpath(path);
  const QFileDevice::Permissions now = QFile::permissions(path);
  const QFileDevice::Permissions others = QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup |
                                          QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;
  // A folder made under umask 022 starts as 0755, so it has group and other bits set and is
  // changed to 0700. One that is 0700 already is left alone.
  if (now & others) QFile::setPermissions(path, owner);
  return path;
}

}  // namespace

AppPath& AppPath::instance() {
  static AppPath path = fromStandardLocations();
  return path;
}

AppPath AppPath::fromStandardLocations() {
  QString temp = QStandardPaths::writableLocation(QStandardPaths::TempLocation);
  if (temp.isEmpty()) temp = QDir::tempPath();
  return AppPath(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation), temp,
                 QStandardPaths::writableLocation(QStandardPaths::DownloadLocation));
}

// downloads_ may copy temp_, so temp_ has to stay declared before it in the class: members are
// initialised in declaration order.
AppPath::AppPath(QString applicationSupportDir, QString tempDir, QString downloadsDir)
    : support_(std::move(applicationSupportDir)),
      temp_(tempDir.isEmpty() ? QDir::tempPath() : std::move(tempDir)),
      downloads_(downloadsDir.isEmpty() ? temp_ : std::move(downloadsDir)) {}

QString AppPath::dataDir() const { return QDir(support_).filePath(QStringLiteral("Norvane")); }

QString AppPath::homeDirPath() const { return ensurePrivateDir(dataDir()); }

QString AppPath::profilesPath() const { return ensureDir(QDir(homeDirPath()).filePath(QStringLiteral("profiles"))); }

QString AppPath::sharedPreferencesPath() const {
  return QDir(homeDirPath()).filePath(QStringLiteral("shared_preferences.json"));
}

QString AppPath::configFilePath() const { return QDir(homeDirPath()).filePath(QStringLiteral("config.yaml")); }

QString AppPath::getProfilePath(const QString& id) const {
  return QDir(profilesPath()).filePath(id + QStringLiteral(".yaml"));
}

QString AppPath::getProvidersRootPath() const { return QDir(profilesPath()).filePath(QStringLiteral("providers")); }

QString AppPath::getProvidersDirPath(const QString& id) const { return QDir(getProvidersRootPath()).filePath(id); }

// Only the name is made here; whoever writes the file has to create the temp folder.
QString AppPath::validateFilePath() const {
  const QString id = QUuid::createUuid().toString(QUuid::Id128);
  return QDir(homeDirPath()).filePath(QStringLiteral("temp/validate") + id + QStringLiteral(".yaml"));
}

QString AppPath::lockFilePath() const { return QDir(homeDirPath()).filePath(QStringLiteral("Vantrel.lock")); }

QString AppPath::downloadDirPath() const { return downloads_; }

QString AppPath::executableDirPath() {
  const QFileInfo exe(QCoreApplication::applicationFilePath());
  // Symbolic links are resolved so that corePath() looks beside the real program and not beside a
  // link to it. The result is empty when the file does not exist, and the absolute path is used
  // then.
  const QString resolved = exe.canonicalFilePath();
  return QFileInfo(resolved.isEmpty() ? exe.absoluteFilePath() : resolved).absolutePath();
}

QString AppPath::corePath() {
  return QDir(executableDirPath()).filePath(QStringLiteral("NorvaneCore") + executableExtension());
}

}  // namespace norvane
