// The desktop's animation setting: GNOME and the desktops that share its
// settings keep it as org.gnome.desktop.interface enable-animations.
#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <optional>

class QProcess;

namespace norvane::widgets {

// "true" / "false", bare (`gsettings get`) or after the key and a colon
// (`gsettings monitor`); none for anything else.
std::optional<bool> parseEnableAnimations(const QString& line);

// Follows the setting through the `gsettings` tool when it is installed:
// `onChange(enabled)` gets the current value once and then every change.
// Without the tool, or on another system, nothing is reported.
class DesktopMotionWatcher : public QObject {
  Q_OBJECT

 public:
  DesktopMotionWatcher(std::function<void(bool enabled)> onChange, QObject* parent = nullptr);
  ~DesktopMotionWatcher() override;
  // The tool to run (tests use a stand-in); empty means none.
  void start(const QString& program);
  static QString findTool();

 private:
  void readLines();

  std::function<void(bool)> onChange_;
  QProcess* process_ = nullptr;
  QByteArray pending_;
};

}  // namespace norvane::widgets
