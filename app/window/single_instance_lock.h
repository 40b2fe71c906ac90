// Keeps a second copy of the app from running: an exclusive lock on
// "Vantrel.lock" in the data folder, held while the file stays open (the
// life of the process). A lock left by a crashed copy died with it.
#pragma once

#include <QString>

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

 private:
  QString path_;
  int fd_ = -1;
};

}  // namespace norvane
