// The link to the core process: the Unix-domain socket server the core
// connects back to, the launcher of the core, and the matcher of answers to
// requests by id, with their time limits. One process-wide instance;
// everything else reaches it through CoreController.
#pragma once

#include <qcoro/qcorotask.h>

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <chrono>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>

#include "app/common/app_error.h"
#include "app/core/channel_records.h"
#include "app/core/completer.h"

class QLocalServer;
class QLocalSocket;
class QProcess;

namespace norvane {

using std::chrono::milliseconds;

// The socket path of this process: "VantrelSocket_<n>.sock" (n drawn once,
// 0 to 9999) in a folder only this user may enter (see channelSocketDir).
QString unixSocketPath();
// "$XDG_RUNTIME_DIR/Norvane" when the runtime folder is this user's own,
// else "run" in the data folder; created with mode 0700 and checked to be a
// real folder of this user that nobody else may enter. Empty on failure.
QString channelSocketDir(const QString& dataDir);

struct CoreLinkOptions {
  QString socketPath;  // empty: unixSocketPath()
  QString corePath;    // empty: AppPath::corePath()
  milliseconds connectWait{10000};
  milliseconds sendLimit{10000};
  milliseconds answerWait{180000};
  milliseconds closingHold{5000};
  milliseconds cleanupGrace{300};
  milliseconds bindRetryPause{200};
  // Ends the process when the socket cannot be bound; default ::exit.
  std::function<void(int)> exitApp;
  // Receives every event; default: CoreEventManager::instance().
  std::function<void(const CoreEvent&)> eventSink;
};

class CoreService : public QObject {
  Q_OBJECT

 public:
  static CoreService& instance();
  // The process-wide instance when something already made it, else none
  // (so that the exit sequence does not bind a socket just to close it).
  static CoreService* instanceIfCreated();
  explicit CoreService(CoreLinkOptions options = {}, QObject* parent = nullptr);
  ~CoreService() override;

  // Waits until the socket is bound, then starts the core.
  QCoro::Task<Outcome<void>> preload();
  // Launches the core and waits for it to connect (connectWait).
  QCoro::Task<Outcome<void>> start();
  // Sends one request and answers the core's answer, or none on a failed
  // send, a time-out (answerWait unless given) or a torn-down link.
  QCoro::Task<std::optional<ActionResult>> invoke(ActionMethod method, Json data = nullptr,
                                                  std::optional<milliseconds> timeout = std::nullopt);
  // As invoke, after waiting at most connectWait for a connected core; logs
  // "Invoke pre <name> timeout <error>" and answers none when none came.
  QCoro::Task<std::optional<ActionResult>> invokeWhenConnected(ActionMethod method, Json data = nullptr,
                                                               std::optional<milliseconds> timeout = std::nullopt);
  // Waits for the connection and writes the line and "\n".
  QCoro::Task<Outcome<void>> sendMessage(QByteArray line);
  void handleResult(const ActionResult& result);
  // Tears the connection down (no crash event), answers every waiting
  // request with none and terminates the core process.
  bool shutdown();
  // shutdown, then closes the server and removes the socket file; the link
  // cannot be used again.
  QCoro::Task<bool> destroy();

  // A core is connected and its connection is still open.
  bool isCompleted() const;
  QString socketPath() const { return socketPath_; }
  std::optional<qint64> corePid() const;
  std::size_t pendingCount() const { return pending_.size(); }
  // True once the server listens; false for good when binding failed.
  QCoro::Task<bool> waitBound() const;

 private:
  using Answer = Completer<std::optional<ActionResult>>;

  QCoro::Task<> bindServer();
  bool bindOnce();
  void acceptPending();
  std::optional<QString> refusal(QLocalSocket* socket) const;
  void attach(QLocalSocket* socket);
  void readLines(QLocalSocket* socket, bool atEnd);
  static Outcome<ActionResult> parseLine(const QByteArray& raw);
  void handleLine(const QByteArray& line);
  void drainLines();
  void deliver(Outcome<ActionResult> parsed);
  void socketEnded(QLocalSocket* socket);
  void tearDownCurrent();
  void emitEvent(const CoreEvent& event);

  CoreLinkOptions options_;
  QString socketPath_;
  QString corePath_;
  QLocalServer* server_ = nullptr;
  Completer<bool> bound_;
  Completer<QPointer<QLocalSocket>> socket_;
  std::map<std::string, Answer> pending_;
  std::set<quint64> closing_;
  std::unordered_map<QLocalSocket*, QByteArray> buffers_;
  // A line this long is parsed off the UI thread.
  static constexpr qsizetype kLargeLine = 256 * 1024;
  std::deque<QByteArray> queued_;
  bool parsing_ = false;
  quint64 nextSerial_ = 1;
  QPointer<QProcess> process_;
  bool destroyed_ = false;
};

}  // namespace norvane
