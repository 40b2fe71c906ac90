#include "app/models/atomic_file.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>

namespace norvane {

bool writeFileAtomically(const QString& path, const QByteArray& bytes, QString* error) {
  auto fail = [&](const QString& reason) {
    if (error) *error = reason;
    return false;
  };
  if (!QDir().mkpath(QFileInfo(path).absolutePath())) return fail(QStringLiteral("cannot create folder of ") + path);
  // QSaveFile writes a temporary file, syncs it to disk on commit and renames it over `path`.
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly)) return fail(file.errorString());
  // The app's files hold tokens and passwords: the user's alone, also when
  // an older copy of the file was readable by others.
  file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
  if (file.write(bytes) != bytes.size()) {
    file.cancelWriting();
    return fail(file.errorString());
  }
  if (!file.commit()) return fail(file.errorString());
  return true;
}

}  // namespace norvane
