// The desktop's interface settings that the app follows: GNOME and the
// desktops that share its settings keep them under org.gnome.desktop.interface
// (enable-animations, color-scheme).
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
// Whether the desktop asks for dark colours: 'prefer-dark' is true,
// 'default' and 'prefer-light' are false, in both output forms.
std::optional<bool> parsePrefersDark(const QString& line);

// Follows one key through the `gsettings` tool when it is installed:
// `onChange(value)` gets the current value once and then every change, as
// `parse` reads the tool's lines. Without the tool, or on another system,
// nothing is reported.
class DesktopSettingWatcher : public QObject {
  Q_OBJECT

 public:
  using Parse = std::optional<bool> (*)(const QString& line);
  DesktopSettingWatcher(QString key, Parse parse, std::function<void(bool value)> onChange, QObject* parent = nullptr);
  ~DesktopSettingWatcher() override;
  // The tool to run (tests use a stand-in); empty means none.
  void start(const QString& program);
  static QString findTool();

 private:
  void readLines();

  QString key_;
  Parse parse_;
  std::function<void(bool)> onChange_;
  QProcess* process_ = nullptr;
  QByteArray pending_;
};

}  // namespace norvane::widgets
