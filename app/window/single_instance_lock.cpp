#include "app/window/single_instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>

#include "app/models/app_path.h"

namespace norvane {

SingleInstanceLock& SingleInstanceLock::instance() {
  static SingleInstanceLock lock;
  return lock;
}

SingleInstanceLock::~SingleInstanceLock() {
  delete server_;
  if (fd_ >= 0) ::close(fd_);
}

QString SingleInstanceLock::lockPath() const { return path_.isEmpty() ? AppPath::instance().lockFilePath() : path_; }

QString SingleInstanceLock::launchSocketPath() const {
  return QFileInfo(lockPath()).absoluteDir().filePath(QStringLiteral("Vantrel.launch"));
}

void SingleInstanceLock::listenForLaunches(std::function<void()> onLaunch) {
  if (!held() || server_) return;
  server_ = new QLocalServer;
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  // Only the lock's holder listens, so a file left here is a crashed copy's.
  QLocalServer::removeServer(launchSocketPath());
  if (!server_->listen(launchSocketPath())) return;
  QObject::connect(server_, &QLocalServer::newConnection, server_, [this, onLaunch = std::move(onLaunch)] {
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
      QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
      socket->disconnectFromServer();
      onLaunch();
    }
  });
}

bool SingleInstanceLock::tellHolder() const {
  QLocalSocket socket;
  socket.connectToServer(launchSocketPath());
  if (!socket.waitForConnected(2000)) return false;
  socket.write("show\n");
  socket.waitForBytesWritten(1000);
  // The holder closes its end once it has taken the launch.
  socket.waitForDisconnected(2000);
  return true;
}

bool SingleInstanceLock::acquire() {
  if (fd_ >= 0) return true;
  const QString file = lockPath();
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
