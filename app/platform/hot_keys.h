// System-wide hot keys: the bindings of the settings registered with the
// desktop's global key service, re-registered whenever the list changes, and
// the bound app action run on a key press. Also the one in-app shortcut that
// closes the window.
#pragma once

#include <qcoro/qcorotask.h>

#include <QObject>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "app/common/app_error.h"
#include "app/models/settings_parts.h"

struct xcb_connection_t;
struct _XCBKeySymbols;
class QSocketNotifier;

namespace norvane {

struct HotKey {
  QString identifier;    // a fresh UUID (version 4)
  std::int64_t key = 0;  // USB HID usage, with or without the keyboard page 0x0007
  std::vector<KeyboardModifier> modifiers;
  bool systemScope = true;
};

class HotKeyService {
 public:
  virtual ~HotKeyService() = default;
  // Drops every registration of the app and its handlers.
  virtual QCoro::Task<> unregisterAll() = 0;
  // Fails with the service's reason when it rejects the key.
  virtual QCoro::Task<Outcome<void>> registerHotKey(HotKey hotKey, std::function<void()> keyDown) = 0;
};

// X11: key grabs on the root window through xcb, on a connection of its own.
class X11HotKeyService : public QObject, public HotKeyService {
  Q_OBJECT

 public:
  // None (and `error` set) when the display cannot be opened.
  static std::unique_ptr<X11HotKeyService> open(const QString& display, QString* error = nullptr);
  ~X11HotKeyService() override;

  QCoro::Task<> unregisterAll() override;
  QCoro::Task<Outcome<void>> registerHotKey(HotKey hotKey, std::function<void()> keyDown) override;

  // The X keysym of a HID usage; none for keys without one here.
  static std::optional<std::uint32_t> keysymForUsage(std::int64_t usage);

 private:
  explicit X11HotKeyService(xcb_connection_t* connection);
  void readEvents();

  struct Grab {
    std::uint8_t keycode;
    std::uint16_t modifiers;
    std::function<void()> keyDown;
  };
  xcb_connection_t* connection_;
  _XCBKeySymbols* symbols_ = nullptr;
  std::uint32_t root_ = 0;
  std::unique_ptr<QSocketNotifier> notifier_;
  std::vector<Grab> grabs_;
};

// Where no global key service is available: every registration fails with
// the reason.
class UnavailableHotKeyService : public HotKeyService {
 public:
  explicit UnavailableHotKeyService(QString reason) : reason_(std::move(reason)) {}
  QCoro::Task<> unregisterAll() override { co_return; }
  QCoro::Task<Outcome<void>> registerHotKey(HotKey hotKey, std::function<void()> keyDown) override;
  const QString& reason() const { return reason_; }

 private:
  QString reason_;
};

// X11 when the display ($DISPLAY) opens, else the unavailable service with a
// message that says why.
std::unique_ptr<HotKeyService> makeHotKeyService();

// The app controller's operations that the hot keys run.
class HotKeyHost {
 public:
  virtual ~HotKeyHost() = default;
  virtual void updateStart() = 0;
  virtual void updateVisible() = 0;
  virtual void updateMode() = 0;
  virtual void updateSystemProxy() = 0;
  virtual void updateTun() = 0;
  virtual void handleBackOrExit() = 0;
};

class HotKeyManager : public QObject {
  Q_OBJECT

 public:
  HotKeyManager(HotKeyService& service, HotKeyHost& host, QObject* parent = nullptr);

  // A new value of the binding list (the first value counts as a change);
  // an equal list, in the same order, does nothing. A rejected registration
  // fails the update with its reason; the others stay.
  QCoro::Task<Outcome<void>> onHotKeyActions(std::vector<HotKeyAction> actions);
  static void handleHotKeyAction(HotKeyHost& host, HotAction action);
  // The in-app shortcut (Utils::controlSingleActivator) on `target`: it runs
  // back-or-exit, like the window's close button.
  void installShortcuts(QObject* target);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  HotKeyService& service_;
  HotKeyHost& host_;
  std::optional<std::vector<HotKeyAction>> last_;
};

}  // namespace norvane
