// The login item on Linux desktops: an XDG autostart entry
// ($XDG_CONFIG_HOME/autostart/norvane.desktop, ~/.config by default).
#pragma once

#include "host/login_item.h"

namespace norvane {

class XdgAutostart final : public LoginItem {
 public:
  XdgAutostart(QString entryPath, QString executable)
      : entryPath_(std::move(entryPath)), executable_(std::move(executable)) {}

  // The entry's path from the environment as the user's session sees it.
  static QString defaultEntryPath();
  // The Exec value that starts `executable` with no arguments, quoted so that
  // no character of the path is read as anything but the path.
  static Outcome<QString> execValue(const QString& executable);

  // True while the entry exists and the desktop has not switched it off.
  bool isEnabled() const override;
  Outcome<void> setEnabled(bool enabled) override;

  const QString& entryPath() const { return entryPath_; }

 private:
  QString entryPath_;
  QString executable_;
};

}  // namespace norvane
