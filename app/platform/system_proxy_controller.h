// The one way the system proxy changes: start and stop requests run strictly
// one after another, a start that a later request has made stale gives up,
// and a start first checks that the mixed port answers a SOCKS5 greeting.
#pragma once

#include <qcoro/qcorotask.h>

#include <QStringList>
#include <chrono>
#include <coroutine>
#include <cstdint>
#include <deque>
#include <functional>
#include <utility>

#include "app/core/completer.h"

namespace norvane {

class ProxyPlugin;

// One SOCKS5 greeting to 127.0.0.1:port: true when it chose "no
// authentication".
QCoro::Task<bool> supportsSocks5(int port);
// Up to `attempts` greetings, `retryDelay` apart.
QCoro::Task<bool> isLocalMixedProxyReady(int port, int attempts = 10,
                                         std::chrono::milliseconds retryDelay = std::chrono::milliseconds(100));

// Jobs take turns in the order they asked; a turn ends when its holder is
// destroyed. Every turn begins from the event loop, never inside the call
// that asked for it, so requests made one right after the other are all
// known before the first job runs.
class SerialQueue {
 public:
  class Turn {
   public:
    explicit Turn(SerialQueue* queue) : queue_(queue) {}
    Turn(Turn&& other) noexcept : queue_(std::exchange(other.queue_, nullptr)) {}
    Turn& operator=(Turn&&) = delete;
    ~Turn();

   private:
    SerialQueue* queue_;
  };

  // Waits for the queue's turn, which resumes it from the loop; the turn
  // passes on when the Turn goes. A cancelled wait gives its place up.
  QCoro::Task<Turn> acquire();

 private:
  void release();
  void dispatch();

  bool busy_ = false;
  quint64 lastId_ = 0;
  std::deque<std::pair<quint64, Completer<bool>>> waiters_;
};

class SystemProxyController {
 public:
  using StartFunction = std::function<QCoro::Task<bool>(int, QStringList)>;
  using StopFunction = std::function<QCoro::Task<bool>()>;
  using ReadyProbe = std::function<QCoro::Task<bool>(int)>;

  static SystemProxyController& instance();
  // Over the process-wide ProxyPlugin, if the platform has one.
  explicit SystemProxyController(ProxyPlugin* proxy);
  SystemProxyController(StartFunction start, StopFunction stop, ReadyProbe probe);

  QCoro::Task<bool> start(int port, QStringList bypass);
  QCoro::Task<bool> stop();

  std::uint64_t generation() const { return generation_; }
  bool applied() const { return applied_; }
  bool settled() const { return settled_; }

 private:
  QCoro::Task<bool> stopIfNeeded();

  StartFunction start_;
  StopFunction stop_;
  ReadyProbe probe_;
  bool applied_ = false;
  bool settled_ = false;
  SerialQueue queue_;
  std::uint64_t generation_ = 0;
};

// The process-wide system proxy of this platform (none where there is no
// form for it), with its backup in the data folder.
ProxyPlugin* proxy();

QCoro::Task<bool> startSystemProxy(int port, QStringList bypass);
QCoro::Task<bool> stopSystemProxy();

}  // namespace norvane
