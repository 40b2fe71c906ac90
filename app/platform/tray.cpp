/*
 * Turns a tray state into a list of menu entries and mirrors that list on the desktop icon when
 * there is one. Tray::update rebuilds the list with buildTrayMenu, copies it into a QMenu and then
 * sets the title. A click comes back as the entry's identifier, which is looked up in the current
 * list before its action calls the host. TrayManager sits in front and passes on changed states
 * only.
 */
#include "app/platform/tray.h"

#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QGuiApplication>
#include <QIcon>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>

#include "app/applog/diagnostic_log.h"
#include "app/enum/enum_words.h"
#include "app/l10n/app_localizations.h"
#include "app/window/render.h"

namespace norvane {

namespace {

// The label is fixed when the menu is built, so a change of language shows only after a rebuild.
QString text(const char* key) { return AppLocalizations::current()->messageByKey(QString::fromLatin1(key)); }

TrayMenuItem entry(int& nextId, const char* kind, QString label, std::function<void()> action, bool checked = false) {
  TrayMenuItem item;
  item.id = nextId++;
  item.kind = QString::fromLatin1(kind);
  item.label = std::move(label);
  item.checked = checked;
  item.action = std::move(action);
  return item;
}

TrayMenuItem separator(int& nextId) {
  TrayMenuItem item;
  item.id = nextId++;
  item.kind = QStringLiteral("separator");
  item.disabled = true;
  return item;
}

// Runs a controller operation that answers a task; its failure is logged.
void detach(QCoro::Task<> task) {
  // The task is a parameter and not a capture, so it lives in the coroutine's own frame after this
  // lambda is gone.
  auto guarded = [](QCoro::Task<> inner) -> QCoro::Task<> {
    try {
      co_await inner;
    } catch (const std::exception& error) {
      CommonPrint::instance().log(QStringLiteral("Tray action failed: %1").arg(QString::fromUtf8(error.what())),
                                  LogLevel::warning);
    }
  };
  // QCoro starts the coroutine at once and lets it run on when its task object is dropped, so the
  // menu action does not wait for the end.
  auto running = guarded(std::move(task));
}

}  // namespace

// The actions hold `host` by reference, so it must outlive the menu. What they need from `state`
// is copied into them, because the caller may drop the state.
std::vector<TrayMenuItem> buildTrayMenu(const TrayState& state, bool activeUser, TrayHost& host, int& nextId) {
  std::vector<TrayMenuItem> menu;
  menu.push_back(entry(nextId, "normal", text("show"), [&host] { host.showWindow(); }));
  if (activeUser) {
    menu.push_back(entry(nextId, "checkbox", text(state.isStart ? "stop" : "start"), [&host] { host.updateStart(); }));
  }
  menu.push_back(entry(
      nextId, "checkbox", text("speedStatistics"), [&host] { host.updateSpeedStatistics(); }, state.showTrayTitle));
  menu.push_back(separator(nextId));
  if (activeUser) {
    for (const auto mode : {Mode::rule, Mode::global, Mode::direct}) {
      const auto word = enumWord(mode);
      const auto name = QString::fromLatin1(word.data(), static_cast<qsizetype>(word.size()));
      menu.push_back(entry(
          nextId, "checkbox", AppLocalizations::current()->messageByKey(name), [&host, mode] { host.changeMode(mode); },
          state.mode == mode));
    }
    menu.push_back(separator(nextId));
    for (const auto& group : state.groups) {
      auto submenu = entry(nextId, "submenu", QString::fromStdString(group.name), {});
      const auto selected = host.selectedProxyName(group.name);
      for (const auto& proxy : group.all) {
        // A click records the choice first and then starts the change.
        submenu.submenu.push_back(entry(
            nextId, "checkbox", QString::fromStdString(proxy.name),
            [&host, groupName = group.name, proxyName = proxy.name] {
              host.updateCurrentSelectedMap(groupName, proxyName);
              detach(host.changeProxy(groupName, proxyName));
            },
            proxy.name == selected));
      }
      menu.push_back(std::move(submenu));
    }
  }
  // The groups alone decide this separator, so it is there for an inactive user too.
  if (!state.groups.empty()) menu.push_back(separator(nextId));
  if (state.isStart) {
    menu.push_back(entry(
        nextId, "checkbox", text("tun"), [&host] { host.updateTun(); }, state.tunEnable));
    menu.push_back(entry(
        nextId, "checkbox", text("systemProxy"), [&host] { host.updateSystemProxy(); }, state.systemProxy));
    menu.push_back(separator(nextId));
  }
  menu.push_back(entry(
      nextId, "checkbox", text("autoLaunch"), [&host] { host.updateAutoLaunch(); }, state.autoLaunch));
  const auto port = state.port;
  menu.push_back(entry(nextId, "normal", text("copyEnvVar"), [port] {
    QGuiApplication::clipboard()->setText(QStringLiteral("export all_proxy=") + QStringLiteral("http://127.0.0.1:") +
                                          QString::number(port));
  }));
  menu.push_back(separator(nextId));
  menu.push_back(entry(nextId, "normal", text("exit"), [&host] { detach(host.handleExit()); }));
  return menu;
}

QString trayTitleText(bool show, const Traffic& traffic) {
  return show ? QString::fromStdString(traffic.trayTitle()) : QString();
}

Tray::Tray(TrayHost& host, Render* render, QObject* parent) : QObject(parent), host_(host), render_(render) {}

// Defined here because the header only declares QMenu and QSystemTrayIcon, and unique_ptr needs
// the full types to delete them.
Tray::~Tray() = default;

QString Tray::getTryIcon(bool, bool) {
  return QStringLiteral("assets/images/icon/status_1.") + QString::fromLatin1(kTrayIconSuffix);
}

namespace {

// The icon asset from the app's resources or beside the program; a plain
// mark when neither has it, so that the tray still shows something.
QIcon loadTrayIcon(const QString& asset) {
  // The first path that exists wins.
  for (const auto& path : {QStringLiteral(":/") + asset, QStringLiteral(":/qt/qml/Norvane/App/") + asset, asset}) {
    if (QFile::exists(path)) {
      QIcon icon(path);
      icon.setIsMask(true);  // tinted by the desktop for light and dark bars
      return icon;
    }
  }
  QPixmap pixmap(36, 36);
  // At ratio 2 the 36 pixels are 18 units wide, so a circle of 12 that starts at 3 leaves a margin
  // of 3 on each side.
  pixmap.setDevicePixelRatio(2.0);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setBrush(Qt::black);
  painter.setPen(Qt::NoPen);
  painter.drawEllipse(QRectF(3, 3, 12, 12));
  painter.end();
  QIcon icon(pixmap);
  icon.setIsMask(true);
  return icon;
}

}  // namespace

void Tray::update(bool recreate, bool expired, const TrayState& state, const Traffic& lastTraffic) {
  if (recreate) {
    // The icon goes before the menu it refers to. The menu is deleted later, from the event loop,
    // because one of its entries may have led here.
    icon_.reset();
    if (contextMenu_) contextMenu_.release()->deleteLater();
  }
  // The desktop icon needs a widget application and a running tray.
  if (!icon_ && qobject_cast<QApplication*>(QCoreApplication::instance()) && QSystemTrayIcon::isSystemTrayAvailable()) {
    icon_ = std::make_unique<QSystemTrayIcon>();
    connect(icon_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
      if (reason == QSystemTrayIcon::Trigger) leftClicked();
    });
    icon_->setIcon(loadTrayIcon(getTryIcon(state.isStart, state.tunEnable)));
    icon_->show();
  }
  // The list is filled even without a desktop icon, and installMenu reads it, so it has to come
  // first.
  menu_ = buildTrayMenu(state, state.isLoggedIn && !expired, host_, nextId_);
  installMenu();
  updateTrayTitle(state.showTrayTitle, lastTraffic);
}

void Tray::updateTrayTitle(bool show, const Traffic& traffic) {
  title_ = trayTitleText(show, traffic);
  applyTooltip();
}

// Desktop trays have no title beside the icon: the rates go on the tooltip's
// second line.
void Tray::applyTooltip() {
  // The member keeps the bare name; the title is added only to the text given to the icon.
  tooltip_ = QStringLiteral("Norvane");
  if (icon_) icon_->setToolTip(title_.isEmpty() ? tooltip_ : tooltip_ + QLatin1Char('\n') + title_);
}

void Tray::activate(const TrayMenuItem& item) {
  if (item.action) item.action();
  if (render_) render_->active();
}

void Tray::leftClicked() { host_.showWindow(); }

void Tray::installMenu() {
  if (!icon_) return;
  // QSystemTrayIcon does not own its menu, so contextMenu_ does. The new menu is attached before
  // the old one is let go, and the icon never points to a deleted menu.
  auto menu = std::make_unique<QMenu>();
  fillMenu(menu.get(), menu_);
  icon_->setContextMenu(menu.get());
  // The old menu may be the one whose entry is running right now.
  if (contextMenu_) contextMenu_.release()->deleteLater();
  contextMenu_ = std::move(menu);
}

void Tray::fillMenu(QMenu* menu, const std::vector<TrayMenuItem>& items) {
  for (const auto& item : items) {
    if (item.kind == QLatin1String("separator")) {
      menu->addSeparator();
      continue;
    }
    if (item.kind == QLatin1String("submenu")) {
      fillMenu(menu->addMenu(item.label), item.submenu);
      continue;
    }
    auto* action = menu->addAction(item.label);
    // Only a checkable action can be checked, so this comes before setChecked.
    action->setCheckable(item.kind == QLatin1String("checkbox"));
    action->setChecked(item.checked);
    action->setEnabled(!item.disabled);
    const auto id = item.id;
    connect(action, &QAction::triggered, this, [this, id] {
      // The entry by its identifier: the menu may have been rebuilt since.
      std::function<const TrayMenuItem*(const std::vector<TrayMenuItem>&)> find =
          [&find, id](const std::vector<TrayMenuItem>& list) -> const TrayMenuItem* {
        for (const auto& candidate : list) {
          if (candidate.id == id) return &candidate;
          if (auto* inner = find(candidate.submenu)) return inner;
        }
        return nullptr;
      };
      // Identifiers are not reused: after a menu with 1 to 19 is replaced by one that starts at
      // 20, a late click on the old menu finds nothing and is dropped.
      if (const auto* found = find(menu_)) {
        // The action may cause an update that replaces menu_, so it runs from a copy that stays
        // alive until activate returns.
        auto copy = *found;
        activate(copy);
      }
    });
  }
}

TrayManager::TrayManager(Tray& tray, std::function<void()> updateTray)
    : tray_(tray), updateTray_(std::move(updateTray)) {}

void TrayManager::onTrayState(const TrayState& state) {
  const bool first = !lastState_;
  if (!first && *lastState_ == state) return;
  // Stored before the callback runs, so that the same state arriving during the callback counts as
  // unchanged.
  lastState_ = state;
  if (!first) updateTray_();
}

void TrayManager::onTrayTitleState(const TrayTitleState& state) {
  const bool first = !lastTitle_;
  if (!first && *lastTitle_ == state) return;
  lastTitle_ = state;
  // Traffic changes go straight to the title and leave the menu as it is.
  if (!first) tray_.updateTrayTitle(state.showTrayTitle, state.traffic);
}

}  // namespace norvane
