/*
 * Measures memory in a self-renewing loop of frame, sample and pause. Completing the item, or
 * putting it into a window later, arms `waitForFrame`; the next swapped frame runs `sample`, which
 * publishes the total and starts `pause_`, whose timeout arms the wait again. The two
 * function-local statics are shared by every sampler, so a replaced source or pause applies to
 * them all.
 */
#include "app/views/dashboard/memory_sampler.h"

#include <unistd.h>

#include <QFile>
#include <QQuickWindow>

#include "app/core/core_controller.h"
#include "app/views/dashboard/dashboard_model.h"

namespace norvane {
namespace {

MemorySampler::CoreMemory& coreMemorySource() {
  // An empty result means the core is not up and adds nothing; a core that is up but returns no
  // figure counts as 0.
  static MemorySampler::CoreMemory source = []() -> QCoro::Task<std::optional<std::int64_t>> {
    CoreController& core = CoreController::instance();
    if (!core.isCompleted()) co_return std::nullopt;
    const auto memory = co_await core.getMemory();
    co_return memory ? *memory : 0;
  };
  return source;
}

int& pauseMs() {
  static int ms = 2000;
  return ms;
}

}  // namespace

double residentMemory() {
  QFile statm(QStringLiteral("/proc/self/statm"));
  if (!statm.open(QIODevice::ReadOnly)) return 0;
  // The second field is the resident size in pages: 1200 pages of 4096 bytes give 4915200 bytes.
  const QList<QByteArray> fields = statm.readAll().split(' ');
  if (fields.size() < 2) return 0;
  return fields[1].toDouble() * static_cast<double>(sysconf(_SC_PAGESIZE));
}

void MemorySampler::setCoreMemory(CoreMemory source) { coreMemorySource() = std::move(source); }
void MemorySampler::setPause(int milliseconds) { pauseMs() = milliseconds; }

MemorySampler::MemorySampler(QQuickItem* parent) : QQuickItem(parent) {
  pause_.setSingleShot(true);
  connect(&pause_, &QTimer::timeout, this, &MemorySampler::waitForFrame);
}

void MemorySampler::componentComplete() {
  QQuickItem::componentComplete();
  sampling_ = true;
  waitForFrame();
}

void MemorySampler::itemChange(ItemChange change, const ItemChangeData& data) {
  QQuickItem::itemChange(change, data);
  if (change == ItemSceneChange && sampling_ && !pause_.isActive()) waitForFrame();
}

// The round starts with the next frame drawn for any reason; no frame is
// asked for, so a window that draws nothing is not sampled.
void MemorySampler::waitForFrame() {
  QObject::disconnect(frame_);
  QQuickWindow* shown = window();
  if (!shown) return;
  frame_ = connect(
      shown, &QQuickWindow::frameSwapped, this,
      [this] {
        QObject::disconnect(frame_);
        sample();
      },
      Qt::QueuedConnection);
}

QCoro::Task<> MemorySampler::sample() {
  QPointer<MemorySampler> self(this);
  double total = residentMemory();
  // The item may be deleted or leave its window during this wait, so `self` is checked before any
  // member is used. Returning there leaves `pause_` stopped, and `itemChange` can start a new
  // round.
  const std::optional<std::int64_t> core = co_await coreMemorySource()();
  if (!self || !self->window()) co_return;
  if (core) total += static_cast<double>(*core);
  DashboardModel::instance()->setMemory(total);
  self->pause_.start(pauseMs());
}

void MemorySampler::requestGc() {
  CoreController& core = CoreController::instance();
  if (core.isCompleted()) core.requestGc();
}

}  // namespace norvane
