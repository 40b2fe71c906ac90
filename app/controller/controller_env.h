// The services the app controller works through. The process-wide form
// (processWide()) takes the app's single instances; tests give their own,
// and leave out what they do not have (a missing window, tray, system-proxy
// or DNS facility makes the steps that need it do nothing).
#pragma once

#include <qcoro/qcorotask.h>

#include <QString>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/enum/enums.h"

namespace norvane {

class AppPath;
class AutoLaunch;
class CoreController;
class CoreEventManager;
class CoreService;
class DiagnosticLogService;
class DetectionState;
class DnsOverride;
class FileDialogs;
class HotKeyService;
class Preferences;
class ProfileFiles;
class ProviderContainer;
class ProxyPlugin;
class TimerSource;
class Render;
class SystemProxyController;
class Tray;
class Window;
class WindowExtManager;
namespace panel {
struct PanelServices;
class LandingProxyService;
}  // namespace panel

struct ControllerEnv {
  ProviderContainer* container = nullptr;
  CoreService* service = nullptr;
  CoreController* core = nullptr;
  CoreEventManager* coreEvents = nullptr;
  Preferences* preferences = nullptr;
  const AppPath* paths = nullptr;
  // The timers of the debounced calls of the controller and its operations;
  // default Qt's loop.
  TimerSource* timers = nullptr;
  DiagnosticLogService* diagnosticLog = nullptr;
  Window* window = nullptr;
  Render* render = nullptr;
  WindowExtManager* windowExt = nullptr;
  AutoLaunch* autoLaunch = nullptr;
  SystemProxyController* systemProxy = nullptr;
  ProxyPlugin* proxyPlugin = nullptr;
  DnsOverride* dns = nullptr;
  Tray* tray = nullptr;
  HotKeyService* hotKeys = nullptr;
  FileDialogs* fileDialogs = nullptr;
  ProfileFiles* profileFiles = nullptr;
  // The dashboard's network check, started when the IP-check trigger moves.
  DetectionState* detection = nullptr;
  // Checks the core's rights for TUN and asks for them when missing.
  std::function<QCoro::Task<AuthorizeCode>()> authorizeCore;
  // The user's landing proxies: the active one is chained behind the
  // nodes of every engine configuration built.
  panel::LandingProxyService* landingProxies = nullptr;
  // Whether a landing proxy is active: a node chosen in "GLOBAL" is then
  // sent under its landing target name (default: the list above has an
  // active item).
  std::function<bool()> landingActive;
  // Refreshes the panel's API route through the given proxy URL (none
  // without a panel client).
  std::function<void(const QString& proxyUrl)> refreshApiRouteForProxy;
  // The reseller panel's services; none: the app runs without a panel
  // session (online, nothing bound).
  std::shared_ptr<panel::PanelServices> panel;
  // Opens an address with the platform's handler (the browser); default
  // QDesktopServices::openUrl.
  std::function<bool(const QUrl& url)> openUrl;
  // The platform's brightness; default the application's colour scheme.
  std::function<Brightness()> brightness;

  // A desktop session: the controller makes the tray, the global hot keys,
  // the DNS override and the file dialogs it is not given.
  bool desktop = false;

  // Whether the settings at start came from a store that opened and read
  // cleanly. Without that, start-up neither trusts the (default) profile
  // list for the orphan sweep nor goes on without asking the user.
  bool preferencesUsable = true;
  // Where an unreadable settings file was kept aside at this start; the
  // user is told once the window is up.
  std::optional<QString> settingsSetAside;

  // Ends the process normally (window closed, status 0); default System::exit.
  std::function<void()> exitApp;
  // Hides the app (the platform's back action); default System::back.
  std::function<void()> back;
  // Ends the process from the watchdog's own thread, whatever the event
  // loop does; default: the core process is killed, the socket file
  // removed and the process ended with status 0.
  std::function<void()> hardExit;

  // The app's single instances.
  static ControllerEnv processWide();
};

}  // namespace norvane
