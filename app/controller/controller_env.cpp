/*
 * Wires the app's process-wide instances into one ControllerEnv for the controller. Plain services
 * go in as non-owning pointers, while actions such as exit, core authorisation and the brightness
 * query go in as lambdas that look up their target when called. The panel services get their own
 * link to the core, built from further lambdas over the same CoreController and global state.
 * Building the env also installs the group sorter on that shared core, so a call does more than
 * collect pointers.
 */
#include "app/controller/controller_env.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QPalette>

#include "app/applog/diagnostic_log.h"
#include "app/builder/assembly.h"
#include "app/builder/config_builder.h"
#include "app/common/debouncer.h"
#include "app/controller/app_controller.h"
#include "app/core/core_controller.h"
#include "app/core/core_event_manager.h"
#include "app/core/core_service.h"
#include "app/models/app_path.h"
#include "app/models/preferences.h"
#include "app/panel/app_panel_services.h"
#include "app/panel/landing_proxy_service.h"
#include "app/platform/system_proxy_controller.h"
#include "app/profiles/profile_files.h"
#include "app/providers/app_store.h"
#include "app/providers/config_notifiers.h"
#include "app/providers/proxy_sort.h"
#include "app/system/system.h"
#include "app/window/render.h"
#include "app/window/window.h"
#include "app/window/window_ext_manager.h"

namespace norvane {

ControllerEnv ControllerEnv::processWide() {
  ControllerEnv env;
  env.container = &appContainer();
  env.service = &CoreService::instance();
  env.core = &CoreController::instance();
  // The core's groups come sorted by the proxies style, off the UI thread.
  env.core->setGroupSorter([](std::vector<Group> groups, const std::string& testUrl, const DelayMap& delays,
                              const std::map<std::string, std::string>& selectedMap, ProxiesSortType sortType) {
    // Everything the sort needs arrives as an argument and the lambda captures nothing, so it
    // reads no provider from the thread it runs on.
    return computeSort(testUrl, delays, groups, selectedMap, sortType);
  });
  env.coreEvents = &CoreEventManager::instance();
  env.preferences = &Preferences::instance();
  env.paths = &AppPath::instance();
  env.diagnosticLog = &DiagnosticLogService::instance();
  env.window = &Window::instance();
  env.render = &Render::instance();
  env.windowExt = &WindowExtManager::instance();
  env.systemProxy = &SystemProxyController::instance();
  env.proxyPlugin = proxy();
  env.profileFiles = &ProfileFiles::instance();
  env.landingProxies = &panel::LandingProxyService::instance();
  env.desktop = true;
  env.authorizeCore = [] { return System::instance().authorizeCore(); };
  env.exitApp = [] { System::instance().exit(); };
  env.back = [] { System::instance().back(); };
  // The fallback engine runs in the app's core, over the app's engine
  // configuration file; ending it loads the app's own set-up again.
  CoreController* core = env.core;
  panel::FallbackCoreLink fallbackCore;
  fallbackCore.configFilePath = [] { return AppPath::instance().configFilePath(); };
  // Captures the core pointer by value: env is a local that is gone once this function returns, so
  // a reference to it would dangle.
  fallbackCore.setupConfig = [core](SetupParams params) { return core->setupConfig(std::move(params)); };
  fallbackCore.startListener = [core] { return core->startListener(); };
  fallbackCore.stopListener = [core] { return core->stopListener(); };
  // The app's own set-up, the global group on its landing target while a
  // landing proxy is enabled, as the controller's builds send it.
  fallbackCore.appSetupParams = [] {
    // A new builder on each call works from the global state of that moment, not from a copy taken
    // at start-up.
    return ConfigBuilder(appContainer().globalState(), AppPath::instance(), {}, {},
                         AppController::landingHooks(&panel::LandingProxyService::instance()))
        .getSetupParams();
  };
  fallbackCore.clearLastSetupState = [] { appContainer().globalState().lastSetupState.reset(); };
  env.panel = panel::AppPanelServices::instance(
                  Preferences::instance(),
                  [] {
                    // Read on each call, so a changed setting is picked up; an unset and an empty
                    // user agent both give the default.
                    const auto ua = appContainer().read(patchTravineConfigProvider()).globalUa;
                    return QString::fromStdString(ua && !ua->empty() ? *ua : std::string(kDefaultGlobalUa));
                  },
                  std::move(fallbackCore))
                  .services();
  env.brightness = [] {
    // Judges by the window background's lightness, which runs from 0 to 255: 127 still counts as
    // dark, 128 as light.
    return QGuiApplication::palette().window().color().lightness() < 128 ? Brightness::dark : Brightness::light;
  };
  return env;
}

}  // namespace norvane
