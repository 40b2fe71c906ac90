/*
 * Carries out the desktop's recurring work: toggling settings, refreshing tray, window and screen
 * data, reacting to network changes and publishing run figures. Methods read their input from the
 * provider container and put results back there, so other code sees them as state changes and not
 * as return values. The links supply optional platform hooks: where one is missing, the code uses
 * a Qt or Utils fallback or skips the step. The coroutine methods may pause between steps, so the
 * state can change while they wait.
 */
#include "app/operations/desktop_upkeep.h"

#include <qcoro/qcorotimer.h>

#include <QDateTime>
#include <QGuiApplication>
#include <QPalette>
#include <QTimer>
#include <algorithm>

#include "app/common/utils.h"
#include "app/core/completer.h"
#include "app/core/core_controller.h"
#include "app/platform/tray.h"
#include "app/providers/app_notifiers.h"
#include "app/providers/config_notifiers.h"
#include "app/providers/selectors.h"
#include "app/window/window.h"

namespace norvane {

namespace {

// Qt 6.4 has no colour-scheme query: the window colour tells.
Brightness paletteBrightness() {
  // Lightness runs from 0 to 255, so this splits it at the middle; exactly 128 counts as light.
  return QGuiApplication::palette().color(QPalette::Window).lightness() < 128 ? Brightness::dark : Brightness::light;
}

}  // namespace

DesktopUpkeep::DesktopUpkeep(OperationsHost& host, ProviderContainer& container, CoreController& core,
                             DesktopLinks links, TimerSource& timers)
    : host_(host), container_(container), core_(core), links_(std::move(links)), debouncer_(timers) {}

void DesktopUpkeep::afterFrame(std::function<void()> work) {
  if (links_.afterFrame) {
    links_.afterFrame(std::move(work));
  } else {
    // A zero delay runs the work on a later turn of the event loop, not inside this call. With
    // frames_ as the context object, Qt drops work still pending once frames_ is destroyed.
    QTimer::singleShot(0, &frames_, std::move(work));
  }
}

// ---- switches ------------------------------------------------------------------

void DesktopUpkeep::updateAutoLaunch() {
  // The callback changes its own copy and returns it as the new value. The flip starts from the
  // stored setting, so two calls restore it.
  container_.update(appSettingProvider(), [](AppSettingProps props) {
    props.autoLaunch = !props.autoLaunch;
    return props;
  });
}

void DesktopUpkeep::updateSystemProxy() {
  container_.update(networkSettingProvider(), [](NetworkProps props) {
    props.systemProxy = !props.systemProxy;
    return props;
  });
}

void DesktopUpkeep::updateTun() {
  updatePatchTravineConfig(container_, [](const TravineConfig& config) -> std::optional<TravineConfig> {
    TravineConfig next = config;
    next.tun.enable = !next.tun.enable;
    return next;
  });
}

void DesktopUpkeep::updateSpeedStatistics() {
  container_.update(appSettingProvider(), [](AppSettingProps props) {
    props.showTrayTitle = !props.showTrayTitle;
    return props;
  });
}

// ---- tray, window, screen ------------------------------------------------------

QCoro::Task<> DesktopUpkeep::updateTray(bool force) {
  if (!links_.tray) co_return;
  // Without an isExpired link the state counts as not expired.
  const bool expired = links_.isExpired && links_.isExpired();
  const TrayState state = container_.read(trayStateProvider());
  const auto traffics = container_.read(trafficsProvider());
  // The newest sample is last. The empty check is needed because back() on an empty list is
  // undefined; a default Traffic is shown instead.
  links_.tray->update(force, expired, state, traffics.empty() ? Traffic{} : traffics.back());
}

void DesktopUpkeep::updateBrightness() {
  // The brightness is looked up when the deferred work runs, so it is current at that moment.
  // updateViewSize differs: it captures the size given at the call.
  afterFrame([this] {
    container_.set(systemBrightnessProvider(), links_.brightness ? links_.brightness() : paletteBrightness());
  });
}

void DesktopUpkeep::updateViewSize(QSizeF size) {
  afterFrame([this, size] { container_.set(viewSizeProvider(), ViewSize{size.width(), size.height()}); });
}

QCoro::Task<> DesktopUpkeep::updateLocalIp() {
  // Cleared before the pause so the old address is not shown while the network may still be
  // changing.
  container_.set(localIpProvider(), std::nullopt);
  co_await sleepFor(kLocalIpPause);
  const QString address = links_.localIp ? links_.localIp() : Utils::getLocalIpAddress();
  container_.set(localIpProvider(), address.toStdString());
}

QCoro::Task<> DesktopUpkeep::updateVisible() {
  if (!links_.window) co_return;
  if (links_.window->isVisible()) {
    links_.window->hide();
  } else {
    links_.window->show();
  }
}

void DesktopUpkeep::toPage(PageLabel label) { container_.set(currentPageLabelProvider(), label); }

void DesktopUpkeep::updateOrAddHotKeyAction(HotKeyAction action) {
  auto actions = container_.read(hotKeyActionsProvider());
  // Matches on the action alone, so a new key combination replaces the old one at the same
  // position, and an action without a binding is appended.
  auto it = std::find_if(actions.begin(), actions.end(),
                         [&](const HotKeyAction& bound) { return bound.action == action.action; });
  if (it != actions.end()) {
    *it = std::move(action);
  } else {
    actions.push_back(std::move(action));
  }
  container_.set(hotKeyActionsProvider(), std::move(actions));
}

// ---- network -------------------------------------------------------------------

void DesktopUpkeep::handleConnectivityChanged() {
  debouncer_.call(
      FunctionTag::connectivityChanged,
      [this] {
        // Checked when the debounced call fires, not when it is scheduled, because the core may
        // have disconnected in between.
        if (container_.read(coreStatusProvider()) != CoreStatus::connected) return;
        core_.closeConnections();
        core_.resetConnections();
      },
      kConnectivityDebounce);
}

void DesktopUpkeep::onConnectivityChanged(bool includesVpn) {
  // When a VPN is included the connections are left alone, but the local address and the IP check
  // are still refreshed.
  if (!includesVpn) handleConnectivityChanged();
  // This method is not a coroutine and cannot await the pause in updateLocalIp, so the task is
  // handed to tasks_.
  tasks_.spawn([&] { return updateLocalIp(); });
  host_.addCheckIpNumDebounce();
}

// ---- run figures ---------------------------------------------------------------

QCoro::Task<> DesktopUpkeep::updateTraffic() {
  // Read once, so the rate and the total are requested on the same basis even if the setting
  // changes during the wait.
  const bool onlyProxy = container_.read(appSettingProvider()).onlyStatisticsProxy;
  // Both requests are on the channel before either answer is awaited.
  auto rate = core_.getTraffic(onlyProxy);
  auto total = core_.getTotalTraffic(onlyProxy);
  const Traffic rateValue = co_await std::move(rate);
  const Traffic totalValue = co_await std::move(total);
  // Both answers are in hand before either is published; if one of the awaits throws, neither
  // figure is updated.
  addTraffic(container_, rateValue);
  container_.set(totalTrafficProvider(), totalValue);
}

void DesktopUpkeep::updateRunTime() {
  const auto& start = container_.globalState().startTime;
  if (!start) {
    container_.set(runTimeProvider(), std::nullopt);
    return;
  }
  // Both times are milliseconds since the epoch: a start at 10000 and a current time of 12500 give
  // 2500. This is the wall clock, so changing the system time shifts the result.
  container_.set(runTimeProvider(), QDateTime::currentMSecsSinceEpoch() - start->toMSecsSinceEpoch());
}

}  // namespace norvane
