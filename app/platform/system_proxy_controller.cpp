/*
 * Runs proxy starts and stops one at a time and applies a start only if the local port answers as
 * a SOCKS5 server. A request first raises generation_, then waits for its turn in the SerialQueue;
 * a start that finds a newer request after a wait gives up before it changes anything. applied_
 * and settled_ record what the last commands left behind and decide whether a stop has work to do.
 * The free functions at the end use one shared controller built on the platform's plugin.
 */
#include "app/platform/system_proxy_controller.h"

#include <qcoro/qcoroabstractsocket.h>
#include <qcoro/qcorotimer.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QHostAddress>
#include <QMetaObject>
#include <QTcpSocket>
#include <memory>

#include "app/models/app_path.h"
#include "app/platform/system_proxy.h"

namespace norvane {

using std::chrono::milliseconds;

QCoro::Task<bool> supportsSocks5(int port) {
  // The upper bound matters because of the cast to quint16 below, where 65616 would wrap to 80 and
  // probe another port.
  if (port <= 0 || port > 65535) co_return false;
  QTcpSocket socket;
  const QHostAddress loopback(QHostAddress::LocalHost);
  auto connecting =
      qCoro(socket).connectToHost(loopback, static_cast<quint16>(port), QIODevice::ReadWrite, milliseconds(300));
  const bool connected = co_await connecting;
  if (!connected) {
    socket.abort();
    co_return false;
  }
  static const char kGreeting[] = {0x05, 0x02, 0x00, 0x02};
  socket.write(kGreeting, sizeof kGreeting);
  socket.flush();
  QByteArray buffer;
  // One deadline covers all reads: if the first byte takes 100 ms, at most 200 ms are left for the
  // second.
  QDeadlineTimer deadline(milliseconds(300));
  bool verdict = false;
  while (true) {
    buffer += socket.readAll();
    // The reply may arrive in pieces, so nothing is decided before two bytes are there. Only 05 00
    // passes; 05 02, for example, does not.
    if (buffer.size() >= 2) {
      verdict = buffer[0] == 0x05 && buffer[1] == 0x00;
      break;
    }
    auto left = deadline.remainingTimeAsDuration();
    if (left.count() <= 0) break;
    auto reading = qCoro(socket).waitForReadyRead(std::chrono::duration_cast<milliseconds>(left));
    const bool more = co_await reading;
    if (!more) {
      // Bytes may have arrived just as the wait ended, for instance when the peer replied and
      // closed, so they are read once more.
      buffer += socket.readAll();
      if (buffer.size() >= 2) verdict = buffer[0] == 0x05 && buffer[1] == 0x00;
      break;
    }
  }
  socket.abort();
  co_return verdict;
}

QCoro::Task<bool> isLocalMixedProxyReady(int port, int attempts, milliseconds retryDelay) {
  if (port <= 0 || attempts <= 0) co_return false;
  for (int i = 0; i < attempts; ++i) {
    const bool ok = co_await supportsSocks5(port);
    if (ok) co_return true;
    // No pause follows the last attempt: 10 attempts with a delay of 100 ms pause 9 times, 900 ms
    // in all, besides the time of the probes.
    if (i + 1 < attempts) co_await sleepFor(retryDelay);
  }
  co_return false;
}

QCoro::Task<SerialQueue::Turn> SerialQueue::acquire() {
  const quint64 id = ++lastId_;
  Completer<bool> turn;
  waiters_.emplace_back(id, turn);
  // Waiting before the turn can come: it resumes from the loop, after the
  // caller has gone on.
  auto waiting = turn.wait();
  dispatch();
  try {
    co_await waiting;
  } catch (const TaskCancelled&) {
    // A turn handed over meanwhile passes on.
    if (turn.isCompleted()) {
      release();
    } else {
      // Still in line: the entry must go, or dispatch would later hand the turn to a task that no
      // longer waits, and busy_ would stay true for good.
      std::erase_if(waiters_, [id](const auto& waiter) { return waiter.first == id; });
    }
    throw;
  }
  co_return Turn(this);
}

SerialQueue::Turn::~Turn() {
  if (queue_) queue_->release();
}

void SerialQueue::release() {
  busy_ = false;
  dispatch();
}

void SerialQueue::dispatch() {
  if (busy_ || waiters_.empty()) return;
  // The queue is marked busy and the waiter taken out before complete, so a nested dispatch cannot
  // give out a second turn. Waiters are served in order of arrival.
  busy_ = true;
  auto next = std::move(waiters_.front().second);
  waiters_.pop_front();
  next.complete(true);
}

SystemProxyController& SystemProxyController::instance() {
  static SystemProxyController controller(proxy());
  return controller;
}

SystemProxyController::SystemProxyController(ProxyPlugin* proxy)
    : probe_([](int port) { return isLocalMixedProxyReady(port, 10, milliseconds(100)); }) {
  // Without a plugin both functions stay empty, and start and stop then answer true without doing
  // anything.
  if (proxy) {
    start_ = [proxy](int port, QStringList bypass) { return proxy->startProxy(port, std::move(bypass)); };
    stop_ = [proxy] { return proxy->stopProxy(); };
  }
}

SystemProxyController::SystemProxyController(StartFunction start, StopFunction stop, ReadyProbe probe)
    : start_(std::move(start)), stop_(std::move(stop)), probe_(std::move(probe)) {}

QCoro::Task<bool> SystemProxyController::start(int port, QStringList bypass) {
  // Raised before any other test, so even a start that is refused for its port makes the starts
  // still waiting give up.
  const auto g = ++generation_;
  if (!start_) co_return true;
  if (port <= 0) co_return false;
  auto turn = co_await queue_.acquire();
  // With start A, stop and start B called in a row, the generation is 3 when A gets its turn with
  // 1, so A gives up, the stop runs and B applies.
  if (generation_ != g) co_return false;
  bool ready = false;
  try {
    ready = co_await probe_(port);
  } catch (const TaskCancelled&) {
    throw;
  } catch (...) {
    ready = false;
  }
  if (generation_ != g) co_return false;
  if (!ready) {
    // With no server on the port, settings left from an earlier start would send the desktop's
    // traffic nowhere. The turn is already held here, so calling stop would wait for itself.
    if (stop_) co_await stopIfNeeded();
    co_return false;
  }
  // Cleared before the commands run: if they fail, throw or are cancelled halfway, some settings
  // may have changed, and the next stop must run even though applied_ may be false.
  settled_ = false;
  const bool ok = co_await start_(port, std::move(bypass));
  if (ok) {
    applied_ = true;
    settled_ = true;
  }
  co_return ok;
}

QCoro::Task<bool> SystemProxyController::stop() {
  ++generation_;
  if (!stop_) co_return true;
  auto turn = co_await queue_.acquire();
  // A stop does not compare generations: it runs even when a newer start is waiting, and that
  // start then applies its settings afresh.
  co_return co_await stopIfNeeded();
}

QCoro::Task<bool> SystemProxyController::stopIfNeeded() {
  // Skipped only when nothing is applied and the last command ended well. A failed stop changes
  // neither flag, so the next one tries again.
  if (!applied_ && settled_) co_return true;
  const bool ok = co_await stop_();
  if (ok) {
    applied_ = false;
    settled_ = true;
  }
  co_return ok;
}

ProxyPlugin* proxy() {
#if defined(Q_OS_MACOS)
  static ProcessCommandRunner runner;
  static MacProxy proxy(runner, QDir(AppPath::instance().homeDirPath()).filePath("system-proxy-backup.json"));
  return &proxy;
#elif defined(Q_OS_LINUX)
  static ProcessCommandRunner runner;
  static GnomeProxy proxy(runner, QDir(AppPath::instance().homeDirPath()).filePath("system-proxy-backup.json"));
  return &proxy;
#else
  return nullptr;
#endif
}

QCoro::Task<bool> startSystemProxy(int port, QStringList bypass) {
  co_return co_await SystemProxyController::instance().start(port, std::move(bypass));
}

QCoro::Task<bool> stopSystemProxy() { co_return co_await SystemProxyController::instance().stop(); }

}  // namespace norvane
