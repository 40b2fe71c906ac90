/*
 * Queues core events and hands them to the listeners from the Qt event loop. sendEvent() stores
 * the event and posts a deliverNext() call unless one is already posted; deliverNext() takes the
 * front event, posts the next call if more are waiting, and passes its event to deliver(), which
 * turns the JSON data into a record and calls the matching listener method. An event whose data
 * cannot be read is logged as a warning and dropped, and the queue goes on. Nothing here is
 * locked, so calls belong on the manager's own thread.
 */
#include "app/core/core_event_manager.h"

#include <QDebug>

#include "app/applog/diagnostic_log.h"

namespace norvane {

CoreEventManager& CoreEventManager::instance() {
  // Never deleted, so it still exists while other static objects are destroyed at exit.
  static CoreEventManager* manager = new CoreEventManager();
  return *manager;
}

void CoreEventManager::sendEvent(const CoreEvent& event) {
  queue_.push_back(event);
  if (scheduled_) return;
  scheduled_ = true;
  QMetaObject::invokeMethod(this, &CoreEventManager::deliverNext, Qt::QueuedConnection);
}

void CoreEventManager::deliverNext() {
  // Cleared before delivery, so an event sent from inside a listener joins the end of the queue
  // and comes in a later turn.
  scheduled_ = false;
  if (queue_.empty()) return;
  const CoreEvent event = std::move(queue_.front());
  queue_.pop_front();
  if (!queue_.empty()) {
    scheduled_ = true;
    QMetaObject::invokeMethod(this, &CoreEventManager::deliverNext, Qt::QueuedConnection);
  }
  deliver(event);
}

void CoreEventManager::addListener(CoreEventListener* listener) {
  // Changing the list while an event is handed out would skip or repeat a
  // listener; refused as a programming error.
  Q_ASSERT(!delivering_);
  listeners_.push_back(listener);
}

void CoreEventManager::removeListener(CoreEventListener* listener) {
  Q_ASSERT(!delivering_);
  std::erase(listeners_, listener);
}

void CoreEventManager::deliver(const CoreEvent& event) {
  auto read = [&] {
    // A copy keeps the loop's iterators valid even in builds where Q_ASSERT does nothing.
    const std::vector<CoreEventListener*> listeners = listeners_;
    delivering_ = true;
    // Resets the flag on an exception too; otherwise one malformed event would block later changes
    // to the list.
    struct Reset {
      bool& flag;
      ~Reset() { flag = false; }
    } reset{delivering_};
    switch (event.type) {
      case CoreEventType::log: {
        // Converted before the first listener is called, so a malformed event reaches none of
        // them.
        const Log log = Log::fromJson(event.data);
        for (auto* l : listeners) l->onLog(log);
        break;
      }
      case CoreEventType::delay: {
        const Delay delay = Delay::fromJson(event.data);
        for (auto* l : listeners) l->onDelay(delay);
        break;
      }
      case CoreEventType::request: {
        const TrackerInfo info = TrackerInfo::fromJson(event.data);
        for (auto* l : listeners) l->onRequest(info);
        break;
      }
      case CoreEventType::loadFailed: {
        // A provider the core could not load leaves its groups without the
        // members the user expects: told as an error line of the core's log,
        // which the user is shown.
        const auto text = [&](const char* key) {
          const auto it = event.data.find(key);
          if (it == event.data.end() || !it->is_string())
            throw FormatError("load failure without its " + std::string(key) + ": " + event.data.dump());
          return it->get<std::string>();
        };
        if (!event.data.is_object()) throw FormatError("event data is not a record: " + event.data.dump());
        const Log log = Log::make(LogLevel::error, "[Provider] " + text("name") + " failed to load: " + text("error"));
        for (auto* l : listeners) l->onLog(log);
        break;
      }
      case CoreEventType::loaded:
      case CoreEventType::crash: {
        if (!event.data.is_string()) throw FormatError("event data is not a text: " + event.data.dump());
        const std::string text = event.data.get<std::string>();
        for (auto* l : listeners) {
          if (event.type == CoreEventType::loaded) {
            l->onLoaded(text);
          } else {
            l->onCrash(text);
          }
        }
        break;
      }
    }
    return true;
  };
  if (auto delivered = tryRead(read); !delivered) {
    CommonPrint::instance().log(
        QStringLiteral("Handle core event failed: %1").arg(QString::fromStdString(delivered.error())),
        LogLevel::warning);
  }
}

}  // namespace norvane
