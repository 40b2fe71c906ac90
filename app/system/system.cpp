/*
 * Wires the command runner, the platform's rights checker and the window into one process-wide
 * object, and forwards each request to the part that handles it.
 */
#include "app/system/system.h"

#include <QOperatingSystemVersion>
#include <QSysInfo>

#include "app/models/app_path.h"
#include "app/window/window.h"

namespace norvane {

System& System::instance() {
  static System* system = [] {
    auto runner = std::make_unique<ProcessCommandRunner>();
    // Moving the unique_ptr does not move the runner, so this reference stays valid inside the
    // rights object while System owns both.
    CommandRunner& ref = *runner;
#ifdef Q_OS_MACOS
    auto rights = std::make_unique<MacCoreRights>(ref);
#else
    auto rights = std::make_unique<LinuxCoreRights>(ref);
#endif
    return new System(std::move(runner), std::move(rights), Window::instance(), AppPath::corePath());
  }();
  return *system;
}

System::System(std::unique_ptr<CommandRunner> runner, std::unique_ptr<CoreRights> rights, Window& window,
               QString corePath)
    : runner_(std::move(runner)), rights_(std::move(rights)), window_(window), corePath_(std::move(corePath)) {}

// Falls back to the product version when Qt reports no major number: "22.04" gives 22, and text
// that is no number gives 0.
int System::version() {
  const int major = QOperatingSystemVersion::current().majorVersion();
  if (major > 0) return major;
  return QSysInfo::productVersion().section(QLatin1Char('.'), 0, 0).toInt();
}

QCoro::Task<bool> System::checkIsAdmin() { co_return co_await rights_->checkIsAdmin(corePath_); }

QCoro::Task<AuthorizeCode> System::authorizeCore() { co_return co_await rights_->authorizeCore(corePath_); }

void System::back() { window_.hide(); }

void System::exit() { window_.close(); }

}  // namespace norvane
