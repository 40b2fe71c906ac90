// Hands the core's events (and the link's own crash event) to the app's
// listeners, one event at a time from the event loop, in the order they came.
#pragma once

#include <QObject>
#include <deque>
#include <string>
#include <vector>

#include "app/core/channel_records.h"

namespace norvane {

class CoreEventListener {
 public:
  virtual ~CoreEventListener() = default;
  virtual void onLog(const Log& log) = 0;
  virtual void onDelay(const Delay& delay) = 0;
  virtual void onRequest(const TrackerInfo& connection) = 0;
  virtual void onLoaded(const std::string& providerName) = 0;
  virtual void onCrash(const std::string& message) = 0;
};

class CoreEventManager : public QObject {
  Q_OBJECT

 public:
  static CoreEventManager& instance();
  explicit CoreEventManager(QObject* parent = nullptr) : QObject(parent) {}

  // Queues the event; it is delivered from the event loop.
  void sendEvent(const CoreEvent& event);
  void addListener(CoreEventListener* listener);
  void removeListener(CoreEventListener* listener);

 private:
  void deliverNext();
  void deliver(const CoreEvent& event);

  std::deque<CoreEvent> queue_;
  std::vector<CoreEventListener*> listeners_;
  bool scheduled_ = false;
  bool delivering_ = false;
};

}  // namespace norvane
