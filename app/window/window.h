// The app's one main window as the UI sees it: initialised once (the
// single-instance lock first), shown and hidden with rendering paused while
// hidden, its close button reported instead of closing, its geometry changes
// reported for the settings.
#pragma once

#include <QObject>
#include <QPointer>
#include <QQuickWindow>
#include <functional>
#include <vector>

#include "app/models/settings_parts.h"

namespace norvane {

class Render;
class SingleInstanceLock;

class WindowListener {
 public:
  virtual ~WindowListener() = default;
  virtual void onWindowMoved() {}
  virtual void onWindowResized() {}
  virtual void onWindowRestore() {}
  virtual void onWindowMinimize() {}
  virtual void onWindowFocus() {}
  // The close button; the window stays open.
  virtual void onWindowClose() {}
};

class Window : public QObject {
  Q_OBJECT

 public:
  static constexpr QSize kMinimumSize{945, 690};

  static Window& instance();
  Window(SingleInstanceLock& lock, Render& render, QObject* parent = nullptr);

  void setWindow(QQuickWindow* window);
  QQuickWindow* window() const { return window_; }
  // Ends the process when another copy holds the lock (the default exit is
  // ::exit(0): no window of this copy may appear).
  void setExitProcess(std::function<void(int)> exitProcess) { exitProcess_ = std::move(exitProcess); }
  // Called by close(); default QCoreApplication::exit(0).
  void setCloseApp(std::function<void()> closeApp) { closeApp_ = std::move(closeApp); }

  // Takes the lock (or ends the process) and prepares the window from the
  // saved geometry; the window stays hidden.
  void init(int version, const WindowProps& props);
  void show();
  void hide();
  // Ends the application with status 0.
  void close();
  bool isVisible() const;
  QPoint position() const;
  QSize size() const;

  void addListener(WindowListener* listener) { listeners_.push_back(listener); }
  void removeListener(WindowListener* listener) { std::erase(listeners_, listener); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  template <class F>
  void notify(F call);

  SingleInstanceLock& lock_;
  Render& render_;
  QPointer<QQuickWindow> window_;
  // The watched window as a plain object: events of a window being torn
  // down are matched without casting it.
  const QObject* watched_ = nullptr;
  std::vector<WindowListener*> listeners_;
  std::function<void(int)> exitProcess_;
  std::function<void()> closeApp_;
  bool preventClose_ = false;
};

}  // namespace norvane
