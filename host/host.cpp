/*
 * Builds the shell's parts, connects them through the window's set-up, and passes the window and
 * channels on to the UI.
 */
#include "host/host.h"

#include <QCoreApplication>

#include "app/entry.h"
#include "host/xdg_autostart.h"

#ifdef Q_OS_MACOS
#include "host/macos/service_management_login_item.h"
#endif

namespace norvane {

Host::Host(QGuiApplication& app, std::unique_ptr<LoginItem> loginItem)
    : loginItem_(std::move(loginItem)), delegate_(app) {
  // window_ is declared after channels_ and loginItem_, so its destructor can still clear handlers
  // on a live channels_.
  ready_ = window_.awakeFromNib(channels_, *loginItem_);
}

std::unique_ptr<LoginItem> Host::platformLoginItem() {
#ifdef Q_OS_MACOS
  return std::make_unique<ServiceManagementLoginItem>(MainAppService::system());
#else
  return std::make_unique<XdgAutostart>(XdgAutostart::defaultEntryPath(), QCoreApplication::applicationFilePath());
#endif
}

void Host::start() { appMain(HostBinding{&window_, &channels_}); }

}  // namespace norvane
