// The memory tile's sampler (`MemorySampler` in QML, placed inside the
// tile): once after the next frame the window draws, it adds the app's
// resident memory and, when the core link is up, the core's, stores the sum
// in DashboardModel, and waits 2 s before the next round. Removing the
// item ends the loop.
#pragma once

#include <QtQml/qqmlregistration.h>
#include <qcoro/qcorotask.h>

#include <QPointer>
#include <QQuickItem>
#include <QTimer>
#include <cstdint>
#include <functional>
#include <optional>

namespace norvane {

// Resident set size of this process in bytes (0 when unknown).
double residentMemory();

class MemorySampler : public QQuickItem {
  Q_OBJECT
  QML_ELEMENT

 public:
  // The core's memory in bytes, none while the link is down.
  using CoreMemory = std::function<QCoro::Task<std::optional<std::int64_t>>()>;

  explicit MemorySampler(QQuickItem* parent = nullptr);

  // Asks the core to collect its garbage (nothing shown; the next round shows it).
  Q_INVOKABLE void requestGc();
  // Tests replace the core's figure and the pause between rounds.
  static void setCoreMemory(CoreMemory source);
  static void setPause(int milliseconds);

 protected:
  void componentComplete() override;
  void itemChange(ItemChange change, const ItemChangeData& data) override;

 private:
  void waitForFrame();
  QCoro::Task<> sample();

  QTimer pause_;
  QMetaObject::Connection frame_;
  bool sampling_ = false;
};

}  // namespace norvane
