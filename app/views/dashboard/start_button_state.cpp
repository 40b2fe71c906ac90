#include "app/views/dashboard/start_button_state.h"

#include <QGuiApplication>

#include "app/views/dashboard/dashboard_model.h"

namespace norvane {

StartButtonState::StartButtonState(QObject* parent) : QObject(parent) {
  DashboardModel* dashboard = DashboardModel::instance();
  running_ = lastRunSet_ = dashboard->isStart();
  connect(dashboard, &DashboardModel::changed, this, &StartButtonState::followRun);
  // A refused start (no profile, the engine not linked …) leaves the run as
  // it was: the tap's request gives way to the real state.
  connect(dashboard, &DashboardModel::runRequestSettled, this, [this] {
    const bool runSet = DashboardModel::instance()->isStart();
    lastRunSet_ = runSet;
    if (runSet != running_) {
      running_ = runSet;
      emit runningChanged();
    }
    syncBreathingAnimation();
  });
  connect(qGuiApp, &QGuiApplication::applicationStateChanged, this,
          [this](Qt::ApplicationState state) { setFlag(appResumed_, state == Qt::ApplicationActive); });
  syncBreathingAnimation();
}

// Only a change of whether a run is under way moves the flag, so a tap's
// request shows until the engine's state really changes.
void StartButtonState::followRun() {
  const bool runSet = DashboardModel::instance()->isStart();
  if (runSet == lastRunSet_) return;
  lastRunSet_ = runSet;
  if (runSet != running_) {
    running_ = runSet;
    emit runningChanged();
  }
  syncBreathingAnimation();
}

void StartButtonState::handleSwitchStart() {
  const bool requested = !running_;
  DashboardModel::instance()->switchStart(requested);
  running_ = requested;
  emit runningChanged();
  syncBreathingAnimation();
}

void StartButtonState::setExpired(bool on) { setFlag(expired_, on); }
void StartButtonState::setRouteVisible(bool on) { setFlag(routeVisible_, on); }
void StartButtonState::setAnimationsAllowed(bool on) { setFlag(animationsAllowed_, on); }

void StartButtonState::setFlag(bool& flag, bool on) {
  if (flag == on) return;
  flag = on;
  emit flagsChanged();
  syncBreathingAnimation();
}

void StartButtonState::syncBreathingAnimation() {
  const bool breathe = running_ && !expired_ && routeVisible_ && appResumed_ && animationsAllowed_;
  if (breathe == breathing_) return;
  breathing_ = breathe;
  emit breathingChanged();
}

}  // namespace norvane
