/*
 * Wraps the main QQuickWindow for the rest of the UI. setWindow() installs an event filter, which
 * turns the window's events into WindowListener calls, and init() takes the single-instance lock
 * before it prepares the window. To have the saved geometry applied, call setWindow() before
 * init(). show() and hide() also resume and pause rendering, and a close request is passed to the
 * listeners once init() has prepared the window.
 */
#include "app/window/window.h"

#include <QCoreApplication>
#include <QWindowStateChangeEvent>
#include <cstdio>
#include <cstdlib>

#include "app/applog/diagnostic_log.h"
#include "app/window/render.h"
#include "app/window/single_instance_lock.h"

namespace norvane {

Window& Window::instance() {
  // Created on first use and never deleted, so its destructor does not run among the static ones
  // at exit.
  static Window* window = new Window(SingleInstanceLock::instance(), Render::instance());
  return *window;
}

Window::Window(SingleInstanceLock& lock, Render& render, QObject* parent)
    : QObject(parent), lock_(lock), render_(render) {}

void Window::setWindow(QQuickWindow* window) {
  // The old window's destroyed connection must go too: if that window died later, the handler
  // would clear watched_ for the new one.
  if (window_) {
    window_->removeEventFilter(this);
    disconnect(window_, nullptr, this, nullptr);
  }
  window_ = window;
  watched_ = window;
  render_.setWindow(window);
  if (!window) return;
  window->installEventFilter(this);
  connect(window, &QObject::destroyed, this, [this] { watched_ = nullptr; });
}

void Window::init(int version, const WindowProps& props) {
  if (!lock_.acquire()) {
    // The running copy's window comes forward, even from hidden.
    if (!lock_.tellHolder()) CommonPrint::instance().log(QStringLiteral("Another copy runs but did not answer"));
    if (exitProcess_) {
      exitProcess_(0);
    } else {
      // This copy has started nothing of its own to end. Exit handlers would
      // run with the window and its QML engine still alive, whose memory is
      // held only from the engine's own heap (a leak checker reports all of
      // it), so the process leaves at once, its output flushed.
      std::fflush(nullptr);
      std::_Exit(0);
    }
    // Reached when a custom exitProcess_ returns; without it a copy that lacks the lock would go
    // on to prepare its window.
    return;
  }
  lock_.listenForLaunches([this] {
    CommonPrint::instance().log(QStringLiteral("Another launch: window shown"));
    show();
  });
  (void)version;  // the hidden title bar of newer macOS has no counterpart here
  if (!window_) return;
  // No maximise button.
  window_->setFlags((window_->flags() | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                     Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint) &
                    ~Qt::WindowMaximizeButtonHint);
  // A position is applied only when both coordinates were saved; one alone is ignored.
  if (props.top && props.left) {
    window_->setPosition(static_cast<int>(*props.left), static_cast<int>(*props.top));
  }
  window_->setWindowStates(Qt::WindowNoState);
  window_->resize(props.size().toSize());
  window_->setMinimumSize(kMinimumSize);
  preventClose_ = true;
}

void Window::show() {
  // Resuming first also cancels a pause still pending from a recent hide().
  render_.resume();
  if (!window_) return;
  window_->show();
  window_->raise();
  window_->requestActivate();
}

void Window::hide() {
  render_.pause();
  if (window_) window_->hide();
}

void Window::close() {
  if (closeApp_) {
    closeApp_();
  } else {
    QCoreApplication::exit(0);
  }
}

bool Window::isVisible() const {
  const bool visible = window_ && window_->isVisible();
  CommonPrint::instance().log(QStringLiteral("window visible check: %1").arg(visible ? "true" : "false"));
  return visible;
}

QPoint Window::position() const { return window_ ? window_->position() : QPoint(); }

QSize Window::size() const { return window_ ? window_->size() : QSize(); }

template <class F>
void Window::notify(F call) {
  // The loop runs over a copy, so a listener may add or remove listeners during its call. One
  // removed midway is still called in this round and must stay alive until it ends.
  const auto listeners = listeners_;
  for (WindowListener* listener : listeners) call(*listener);
}

bool Window::eventFilter(QObject* watched, QEvent* event) {
  if (!watched_ || watched != watched_) return QObject::eventFilter(watched, event);
  switch (event->type()) {
    case QEvent::Close:
      if (preventClose_) {
        // Ignoring the event refuses the close, and returning true keeps it from the window
        // itself; what happens next is up to the listeners.
        event->ignore();
        notify([](WindowListener& l) { l.onWindowClose(); });
        return true;
      }
      break;
    case QEvent::Move:
      notify([](WindowListener& l) { l.onWindowMoved(); });
      break;
    case QEvent::Resize:
      notify([](WindowListener& l) { l.onWindowResized(); });
      break;
    case QEvent::FocusIn:
      notify([](WindowListener& l) { l.onWindowFocus(); });
      break;
    case QEvent::WindowStateChange: {
      const auto* change = static_cast<QWindowStateChangeEvent*>(event);
      // The window already has its new state here and the event carries the old one. Comparing the
      // two reports real changes: a step from maximised to full screen calls neither listener
      // method.
      const bool minimized = window_->windowStates() & Qt::WindowMinimized;
      const bool wasMinimized = change->oldState() & Qt::WindowMinimized;
      if (minimized && !wasMinimized) notify([](WindowListener& l) { l.onWindowMinimize(); });
      if (!minimized && wasMinimized) notify([](WindowListener& l) { l.onWindowRestore(); });
      break;
    }
    default:
      break;
  }
  return QObject::eventFilter(watched, event);
}

}  // namespace norvane
