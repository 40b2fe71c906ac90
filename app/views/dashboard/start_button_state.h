// The start button's state (`StartButtonState` in QML): the running flag it
// shows (set at once on a tap, brought in line with the engine whenever
// whether a run is under way changes) and whether it breathes (running, not
// expired, its page on top, the app in front, animations allowed).
#pragma once

#include <QtQml/qqmlregistration.h>

#include <QObject>

namespace norvane {

class StartButtonState : public QObject {
  Q_OBJECT
  QML_ELEMENT

  Q_PROPERTY(bool running READ running NOTIFY runningChanged)
  Q_PROPERTY(bool breathing READ breathing NOTIFY breathingChanged)
  Q_PROPERTY(bool expired READ expired WRITE setExpired NOTIFY flagsChanged)
  Q_PROPERTY(bool routeVisible READ routeVisible WRITE setRouteVisible NOTIFY flagsChanged)
  Q_PROPERTY(bool animationsAllowed READ animationsAllowed WRITE setAnimationsAllowed NOTIFY flagsChanged)
  Q_PROPERTY(bool appResumed READ appResumed NOTIFY flagsChanged)

 public:
  explicit StartButtonState(QObject* parent = nullptr);

  bool running() const { return running_; }
  bool breathing() const { return breathing_; }
  bool expired() const { return expired_; }
  void setExpired(bool on);
  bool routeVisible() const { return routeVisible_; }
  void setRouteVisible(bool on);
  bool animationsAllowed() const { return animationsAllowed_; }
  void setAnimationsAllowed(bool on);
  bool appResumed() const { return appResumed_; }

  // A tap: asks for the opposite of what the button shows.
  Q_INVOKABLE void handleSwitchStart();

 signals:
  void runningChanged();
  void breathingChanged();
  void flagsChanged();

 private:
  void followRun();
  void setFlag(bool& flag, bool on);
  void syncBreathingAnimation();

  bool running_ = false;
  bool lastRunSet_ = false;
  bool breathing_ = false;
  bool expired_ = false;
  bool routeVisible_ = true;
  bool animationsAllowed_ = true;
  bool appResumed_ = true;
};

}  // namespace norvane
