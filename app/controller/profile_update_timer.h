// The root's profile-update timer (`ProfileUpdateTimer` in QML): a one-shot
// wait of `interval` ms, then the due profiles are updated and a new wait
// begins, so the interval runs from the end of one pass to the next start.
#pragma once

#include <QtQml/qqmlregistration.h>
#include <qcoro/qcorotask.h>

#include <QObject>
#include <QTimer>
#include <functional>
#include <memory>

namespace norvane {

class ProfileUpdateTimer : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(int interval READ interval WRITE setInterval NOTIFY intervalChanged)
  Q_PROPERTY(int passes READ passes NOTIFY passesChanged)

 public:
  static constexpr int kDefaultInterval = 1200 * 1000;

  // Updates through the app controller's autoUpdateProfiles.
  explicit ProfileUpdateTimer(QObject* parent = nullptr);
  ProfileUpdateTimer(std::function<QCoro::Task<>()> update, int interval, QObject* parent = nullptr);
  ~ProfileUpdateTimer() override;

  int interval() const { return interval_; }
  void setInterval(int interval);
  int passes() const { return passes_; }
  bool waiting() const { return timer_.isActive(); }

 signals:
  void intervalChanged();
  void passesChanged();

 private:
  QCoro::Task<> fire();

  std::function<QCoro::Task<>()> update_;
  int interval_ = kDefaultInterval;
  int passes_ = 0;
  QTimer timer_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace norvane
