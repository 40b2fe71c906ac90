// Keeps a second copy of the app from running: an exclusive lock on
// "Vantrel.lock" in the data folder, held while the file stays open (the
// life of the process). A lock left by a crashed copy died with it. The
// holder also listens on a local socket beside the lock, through which a
// second launch tells it to come forward before that launch ends.
#pragma once

#include <QString>
#include <functional>

class QLocalServer;

namespace norvane {

class SingleInstanceLock {
 public:
  static SingleInstanceLock& instance();
  // `path` empty: the data folder's lock file.
  explicit SingleInstanceLock(QString path = {}) : path_(std::move(path)) {}
  ~SingleInstanceLock();
  SingleInstanceLock(const SingleInstanceLock&) = delete;
  SingleInstanceLock& operator=(const SingleInstanceLock&) = delete;

  // True when this process now holds the lock. Opening the file empties it.
  bool acquire();
  bool held() const { return fd_ >= 0; }

  // The holder: `onLaunch` runs for every later launch.
  void listenForLaunches(std::function<void()> onLaunch);
  // A later launch: tells the holder; true when it took the message.
  bool tellHolder() const;

 private:
  QString lockPath() const;
  QString launchSocketPath() const;

  QString path_;
  int fd_ = -1;
  QLocalServer* server_ = nullptr;
};

}  // namespace norvane
