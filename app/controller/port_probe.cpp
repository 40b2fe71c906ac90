/*
 * Tries one TCP connection on the loopback address and turns whichever comes first, the
 * connection, a socket error or the time limit, into a yes or no.
 */
#include "app/controller/port_probe.h"

#include <QTcpSocket>
#include <QTimer>
#include <memory>

#include "app/core/completer.h"

namespace norvane {

QCoro::Task<bool> acceptsOnLoopback(int port, std::chrono::milliseconds limit) {
  // Checked before the cast to quint16, which would wrap 65537 to port 1.
  if (port < 1 || port > 65535) co_return false;
  auto socket = std::make_unique<QTcpSocket>();
  Completer<bool> answer;
  QObject::connect(socket.get(), &QTcpSocket::connected, socket.get(), [answer]() mutable { answer.complete(true); });
  QObject::connect(socket.get(), &QTcpSocket::errorOccurred, socket.get(),
                   [answer]() mutable { answer.complete(false); });
  socket->connectToHost(QStringLiteral("127.0.0.1"), static_cast<quint16>(port));
  const auto connected = co_await answer.wait(limit);
  socket->abort();
  // No value means that the limit passed first, which counts as not accepting.
  co_return connected.value_or(false);
}

}  // namespace norvane
