// Whether the core executable holds the rights it needs for TUN, and
// granting them after asking the user for an administrator's credentials.
// macOS: root:admin owner with the set-user-id bit (stat, osascript). Linux:
// the file capabilities cap_net_admin and cap_net_bind_service (getcap,
// pkexec setcap); no set-user-id bit is ever set there.
#pragma once

#include <qcoro/qcorotask.h>

#include <QString>

#include "app/enum/enums.h"
#include "app/system/command_runner.h"

namespace norvane {

class CoreRights {
 public:
  virtual ~CoreRights() = default;
  virtual QCoro::Task<bool> checkIsAdmin(QString corePath) = 0;
  virtual QCoro::Task<AuthorizeCode> authorizeCore(QString corePath) = 0;
};

class MacCoreRights : public CoreRights {
 public:
  explicit MacCoreRights(CommandRunner& runner) : runner_(runner) {}
  QCoro::Task<bool> checkIsAdmin(QString corePath) override;
  QCoro::Task<AuthorizeCode> authorizeCore(QString corePath) override;
  // The AppleScript program; the core path arrives as its first argument.
  static QString authorizeScript();

 private:
  CommandRunner& runner_;
};

class LinuxCoreRights : public CoreRights {
 public:
  explicit LinuxCoreRights(CommandRunner& runner) : runner_(runner) {}
  QCoro::Task<bool> checkIsAdmin(QString corePath) override;
  QCoro::Task<AuthorizeCode> authorizeCore(QString corePath) override;

 private:
  CommandRunner& runner_;
};

}  // namespace norvane
