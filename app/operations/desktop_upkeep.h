// Keeps the desktop integration and the live figures up to date: the tray,
// the switches the tray menu and the hot keys flip (launch at login, system
// proxy, TUN, speed in the tray title), brightness, view size, local IP, the
// reaction to a network change, the traffic and run-time samples of a run,
// the window's visibility, the current page and the hot-key bindings. What a
// flipped switch causes is done by the watchers of that setting.
#pragma once

#include <qcoro/qcorotask.h>

#include <QObject>
#include <QSizeF>
#include <QString>
#include <chrono>
#include <functional>

#include "app/common/debouncer.h"
#include "app/common/task_scope.h"
#include "app/enum/enums.h"
#include "app/models/settings_parts.h"
#include "app/operations/operations_host.h"

namespace norvane {

class CoreController;
class ProviderContainer;
class Tray;
class Window;

// The platform pieces the upkeep reads; empty ones fall back to defaults.
struct DesktopLinks {
  Tray* tray = nullptr;      // none: updateTray does nothing
  Window* window = nullptr;  // none: updateVisible does nothing
  std::function<Brightness()> brightness;
  // Whether the signed-in account's plan has expired (false without a panel).
  std::function<bool()> isExpired;
  // Runs `work` after the current frame; default: the next loop turn.
  std::function<void(std::function<void()> work)> afterFrame;
  // The machine's local IP address; default Utils::getLocalIpAddress.
  std::function<QString()> localIp;
};

class DesktopUpkeep {
 public:
  static constexpr std::chrono::milliseconds kConnectivityDebounce{1000};
  static constexpr std::chrono::milliseconds kLocalIpPause{300};

  DesktopUpkeep(OperationsHost& host, ProviderContainer& container, CoreController& core, DesktopLinks links = {},
                TimerSource& timers = TimerSource::qtLoop());

  void setTray(Tray* tray) { links_.tray = tray; }
  void setWindow(Window* window) { links_.window = window; }

  // Switches: each negates one setting and changes nothing else.
  void updateAutoLaunch();
  void updateSystemProxy();
  void updateTun();
  void updateSpeedStatistics();

  // Rebuilds the tray from the tray state; `force` makes the icon anew.
  QCoro::Task<> updateTray(bool force = false);
  void updateBrightness();
  void updateViewSize(QSizeF size);
  // Absent, then 300 ms later the address ("" when there is none).
  QCoro::Task<> updateLocalIp();
  // 1 s after the last call, while the core is connected, its connections
  // are closed and its connection list reset.
  void handleConnectivityChanged();
  // The application's connectivity listener: a change that does not include
  // a VPN resets the connections; every change refreshes the local IP and
  // schedules an IP check.
  void onConnectivityChanged(bool includesVpn);

  // One sample of a run: rate and total asked for together.
  QCoro::Task<> updateTraffic();
  // Whole milliseconds since the run started; absent without a run.
  void updateRunTime();

  // Hides a visible window (or one whose visibility is unknown), else shows it.
  QCoro::Task<> updateVisible();
  void toPage(PageLabel label);
  void toProfiles() { toPage(PageLabel::profiles); }
  // Replaces the binding of the same action in place, else appends it.
  void updateOrAddHotKeyAction(HotKeyAction action);

 private:
  void afterFrame(std::function<void()> work);

  OperationsHost& host_;
  ProviderContainer& container_;
  CoreController& core_;
  DesktopLinks links_;
  // The context of the work queued after a frame: it goes with the upkeep.
  QObject frames_;
  // Last, so that they go first: pending calls dropped, tasks cancelled
  // while everything they use is still here.
  Debouncer debouncer_;
  TaskScope tasks_;
};

}  // namespace norvane
