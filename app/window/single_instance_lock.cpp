#include "app/window/single_instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QFile>

#include "app/models/app_path.h"

namespace norvane {

SingleInstanceLock& SingleInstanceLock::instance() {
  static SingleInstanceLock lock;
  return lock;
}

SingleInstanceLock::~SingleInstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

bool SingleInstanceLock::acquire() {
  if (fd_ >= 0) return true;
  const QString file = path_.isEmpty() ? AppPath::instance().lockFilePath() : path_;
  const int fd = ::open(QFile::encodeName(file).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // flock belongs to the open file, so a second open in this same process is
  // refused as well as one in another process.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  fd_ = fd;
  return true;
}

}  // namespace norvane
