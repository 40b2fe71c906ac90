// Small platform services: the OS major version, the core's rights for TUN,
// hiding the window and ending the app.
#pragma once

#include <qcoro/qcorotask.h>

#include <QString>
#include <memory>

#include "app/system/core_rights.h"

namespace norvane {

class Window;

class System {
 public:
  static System& instance();
  System(std::unique_ptr<CommandRunner> runner, std::unique_ptr<CoreRights> rights, Window& window, QString corePath);

  // The major version of the running OS (macOS 14 gives 14; Debian 12 gives 12).
  static int version();
  QCoro::Task<bool> checkIsAdmin();
  QCoro::Task<AuthorizeCode> authorizeCore();
  void back();
  void exit();

 private:
  std::unique_ptr<CommandRunner> runner_;
  std::unique_ptr<CoreRights> rights_;
  Window& window_;
  QString corePath_;
};

}  // namespace norvane
