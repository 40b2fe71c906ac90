// The tray icon: its menu built from the tray inputs, its tooltip and the
// title with the traffic rates. The menu is a plain model (TrayMenuItem) so
// that it can be checked without a tray; Tray installs it on a
// QSystemTrayIcon when the application has widgets and the desktop a tray.
#pragma once

#include <qcoro/qcorotask.h>

#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/models/view_state.h"

class QMenu;
class QSystemTrayIcon;

namespace norvane {

class Render;

// What the tray's entries do: the app controller's operations.
class TrayHost {
 public:
  virtual ~TrayHost() = default;
  virtual void showWindow() = 0;
  virtual void updateStart() = 0;
  virtual void updateSpeedStatistics() = 0;
  virtual void changeMode(Mode mode) = 0;
  // The node the user chose in the group, from the global state.
  virtual std::string selectedProxyName(const std::string& groupName) = 0;
  virtual void updateCurrentSelectedMap(const std::string& groupName, const std::string& proxyName) = 0;
  virtual QCoro::Task<> changeProxy(std::string groupName, std::string proxyName) = 0;
  virtual void updateTun() = 0;
  virtual void updateSystemProxy() = 0;
  virtual void updateAutoLaunch() = 0;
  virtual QCoro::Task<> handleExit() = 0;
};

struct TrayMenuItem {
  int id = 0;
  QString kind;  // "normal", "checkbox", "submenu" or "separator"
  QString label;
  bool checked = false;
  bool disabled = false;
  std::vector<TrayMenuItem> submenu;
  std::function<void()> action;
};

// The menu for `state`; `activeUser` is a signed-in user whose account has
// not expired. Identifiers continue from `nextId`.
std::vector<TrayMenuItem> buildTrayMenu(const TrayState& state, bool activeUser, TrayHost& host, int& nextId);
// The title: the rates when shown, else the empty text.
QString trayTitleText(bool show, const Traffic& traffic);

class Tray : public QObject {
  Q_OBJECT

 public:
  static constexpr const char* kTrayIconSuffix = "png";

  explicit Tray(TrayHost& host, Render* render = nullptr, QObject* parent = nullptr);
  ~Tray() override;

  // Installs icon, tooltip, menu and title. `lastTraffic` is the last
  // traffic sample (a zero sample when there is none).
  void update(bool recreate, bool expired, const TrayState& state, const Traffic& lastTraffic);
  void updateTrayTitle(bool show, const Traffic& traffic);
  static QString getTryIcon(bool isStart, bool tunEnable);

  const std::vector<TrayMenuItem>& menu() const { return menu_; }
  const QString& title() const { return title_; }
  const QString& tooltip() const { return tooltip_; }
  // The desktop icon, when there is one (a widget application and a tray).
  QSystemTrayIcon* icon() const { return icon_.get(); }
  // Runs the entry's action and keeps rendering alive for a while.
  void activate(const TrayMenuItem& item);
  // Clicks on the icon: the left button shows the window.
  void leftClicked();

 private:
  void installMenu();
  void fillMenu(QMenu* menu, const std::vector<TrayMenuItem>& items);
  void applyTooltip();

  TrayHost& host_;
  Render* render_;
  std::vector<TrayMenuItem> menu_;
  QString title_;
  QString tooltip_;
  int nextId_ = 1;
  std::unique_ptr<QSystemTrayIcon> icon_;
  std::unique_ptr<QMenu> contextMenu_;
};

// Rebuilds the menu when the tray inputs change and the title when the
// traffic changes; the first values only set the baseline.
class TrayManager {
 public:
  TrayManager(Tray& tray, std::function<void()> updateTray);
  void onTrayState(const TrayState& state);
  void onTrayTitleState(const TrayTitleState& state);

 private:
  Tray& tray_;
  std::function<void()> updateTray_;
  std::optional<TrayState> lastState_;
  std::optional<TrayTitleState> lastTitle_;
};

}  // namespace norvane
