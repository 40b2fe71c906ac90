/*
 * Runs the link to the core process over a local socket. start() launches the core with the socket
 * path and waits until acceptPending() has checked and attached its connection. invoke() files an
 * answer under a new id and writes one JSON line; what comes back passes through readLines(),
 * drainLines() and parseLine() to handleResult(), which completes the answer or emits an event.
 * tearDownCurrent() notes the serial of a socket closed on purpose, so that socketEnded() can tell
 * it from a crash. State belongs to the object's own thread; only parseLine() also runs on the
 * thread pool.
 */
#include "app/core/core_service.h"

#include <qcoro/qcorotimer.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QRandomGenerator>
#include <QStringDecoder>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>
#include <cstdlib>

#include "app/applog/diagnostic_log.h"
#include "app/common/app_error.h"
#include "app/common/utils.h"
#include "app/core/core_event_manager.h"
#include "app/models/app_path.h"

namespace norvane {
namespace {

// Names the dynamic property that holds a socket's serial number, which is read back when the
// socket ends.
constexpr char kSerialProperty[] = "norvaneCoreSerial";

QString methodName(ActionMethod method) { return QString::fromUtf8(enumName(method).data(), enumName(method).size()); }

// A folder of this user's that nobody else may enter: created 0700, then
// checked without following a link.
bool ensurePrivateDir(const QString& path) {
  const QByteArray native = QFile::encodeName(path);
  // An existing folder is accepted here, as it may come from an earlier run; the checks below
  // decide on it.
  if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST) return false;
  struct stat info {};
  // lstat describes a symbolic link itself, so a link fails the directory test instead of being
  // judged by its target.
  if (::lstat(native.constData(), &info) != 0) return false;
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid()) return false;
  // The mask keeps the bits of group and others: 0755 & 077 is 055, so the mode is tightened,
  // while 0700 gives 0 and stays as it is.
  if ((info.st_mode & 077) != 0 && ::chmod(native.constData(), 0700) != 0) return false;
  return true;
}

}  // namespace

// Prefers a folder inside the user's runtime directory and falls back to "run" under the data
// folder. An empty result means that the fallback could not be made private either.
QString channelSocketDir(const QString& dataDir) {
  const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
  if (!runtime.isEmpty()) {
    struct stat info {};
    // The runtime directory is only tested, never changed; one with a wrong owner or mode leads to
    // the fallback.
    if (::lstat(runtime.constData(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::getuid() &&
        (info.st_mode & 077) == 0) {
      const QString dir = QDir(QFile::decodeName(runtime)).filePath(QStringLiteral("Norvane"));
      if (ensurePrivateDir(dir)) return dir;
    }
  }
  const QString dir = QDir(dataDir).filePath(QStringLiteral("run"));
  return ensurePrivateDir(dir) ? dir : QString();
}

QString unixSocketPath() {
  // Chosen once and kept for the life of the process, so links without a path of their own get the
  // same one. The number runs from 0 to 9999.
  static const QString path = [] {
    const int n = static_cast<int>(QRandomGenerator::global()->bounded(10000));
    const QString dir = channelSocketDir(AppPath::instance().homeDirPath());
    return QDir(dir).filePath(QStringLiteral("VantrelSocket_%1.sock").arg(n));
  }();
  return path;
}

namespace {
CoreService* processService = nullptr;
}  // namespace

CoreService& CoreService::instance() {
  if (!processService) processService = new CoreService();
  return *processService;
}

// Gives null before the first instance() call, so a caller can look without creating a link, which
// would bind a socket.
CoreService* CoreService::instanceIfCreated() { return processService; }

// Empty paths in the options fall back to the process-wide ones. The first bind attempt is made
// before the constructor returns, because the coroutine runs until it first suspends.
CoreService::CoreService(CoreLinkOptions options, QObject* parent)
    : QObject(parent),
      options_(std::move(options)),
      socketPath_(options_.socketPath.isEmpty() ? unixSocketPath() : options_.socketPath),
      corePath_(options_.corePath.isEmpty() ? AppPath::corePath() : options_.corePath) {
  bindServer();
}

// Sets the flag first, so a socket that ends from here on raises no crash event, and then releases
// whoever still waits for the bind.
CoreService::~CoreService() {
  destroyed_ = true;
  shutdown();
  bound_.complete(false);
  if (server_) {
    server_->close();
    QFile::remove(socketPath_);
  }
}

QCoro::Task<bool> CoreService::waitBound() const {
  auto bound = co_await bound_.wait();
  co_return bound.value_or(false);
}

bool CoreService::bindOnce() {
  // A socket file left from an earlier run would make listen() fail because the address is in use.
  if (QFile::exists(socketPath_) && !QFile::remove(socketPath_)) return false;
  auto* server = new QLocalServer(this);
  // Only this user may connect; the folder already keeps everybody else out.
  server->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server->listen(socketPath_)) {
    CommonPrint::instance().log(QStringLiteral("Core socket bind failed: %1").arg(server->errorString()),
                                LogLevel::warning);
    delete server;
    return false;
  }
  server_ = server;
  connect(server_, &QLocalServer::newConnection, this, &CoreService::acceptPending);
  return true;
}

// Tries up to three times, with a pause before the second and the third. After the last failure
// the waiting calls are told first and then the app is ended.
QCoro::Task<> CoreService::bindServer() {
  QPointer<CoreService> self(this);
  for (int run = 0; run < 3; ++run) {
    if (run > 0) {
      co_await sleepFor(options_.bindRetryPause);
      // The link may have been deleted during the pause, and then no member may be touched.
      if (!self || destroyed_) co_return;
    }
    if (bindOnce()) {
      bound_.complete(true);
      co_return;
    }
  }
  bound_.complete(false);
  if (options_.exitApp) {
    options_.exitApp(0);
  } else {
    std::exit(0);
  }
}

std::optional<qint64> CoreService::corePid() const {
  // QProcess gives 0 as the id of a process that is not running.
  if (!process_ || process_->processId() <= 0) return std::nullopt;
  return process_->processId();
}

// Only the core this link launched may speak on the channel, and only while no
// other core is connected.
std::optional<QString> CoreService::refusal(QLocalSocket* socket) const {
  // The kernel fills this in for the connected process, so it does not rest on anything the peer
  // sends.
  struct ucred peer {};
  socklen_t length = sizeof(peer);
  if (::getsockopt(static_cast<int>(socket->socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
    return QStringLiteral("no peer credentials");
  }
  if (peer.uid != ::getuid()) return QStringLiteral("peer of another user (uid %1)").arg(peer.uid);
  const auto pid = corePid();
  if (!pid || peer.pid != *pid) return QStringLiteral("peer pid %1 is not the launched core").arg(peer.pid);
  // A completed entry is not enough: its socket may be deleted or closed, and such a dead link
  // must not keep a new core out.
  if (socket_.isCompleted() && socket_.value()->data() && (*socket_.value())->state() == QLocalSocket::ConnectedState) {
    return QStringLiteral("a core is already connected");
  }
  return std::nullopt;
}

void CoreService::acceptPending() {
  while (QLocalSocket* socket = server_->nextPendingConnection()) {
    if (auto reason = refusal(socket)) {
      CommonPrint::instance().log(QStringLiteral("Core socket refused: %1").arg(*reason), LogLevel::warning);
      // A refused socket has no handlers and no serial yet, so closing it raises no crash event.
      socket->abort();
      socket->deleteLater();
      continue;
    }
    attach(socket);
  }
}

void CoreService::attach(QLocalSocket* socket) {
  // Goes first, because it also replaces the completed socket_ with a new one that can be
  // completed below.
  tearDownCurrent();
  socket->setProperty(kSerialProperty, nextSerial_++);
  // Creates the empty buffer; readLines() ignores a socket that has none.
  buffers_[socket];
  connect(socket, &QLocalSocket::readyRead, this, [this, socket] { readLines(socket, false); });
  connect(socket, &QLocalSocket::disconnected, this, [this, socket] { socketEnded(socket); });
  connect(socket, &QLocalSocket::errorOccurred, this, [socket](QLocalSocket::LocalSocketError error) {
    // The ordinary end of a connection, which the disconnected handler deals with.
    if (error == QLocalSocket::PeerClosedError) return;
    CommonPrint::instance().log(QStringLiteral("Core socket error: %1").arg(socket->errorString()), LogLevel::warning);
  });
  socket_.complete(QPointer<QLocalSocket>(socket));
  // Bytes that came before the handler was connected raise no signal of their own, so they are
  // read here.
  if (socket->bytesAvailable() > 0) readLines(socket, false);
}

// Lines end at "\n", "\r\n" or "\r"; a "\r" at the end of what has arrived
// waits for the next chunk, which may start with its "\n".
void CoreService::readLines(QLocalSocket* socket, bool atEnd) {
  auto it = buffers_.find(socket);
  if (it == buffers_.end()) return;
  if (socket->isOpen()) it->second += socket->readAll();
  QByteArray& buffer = it->second;
  qsizetype begin = 0;
  std::vector<QByteArray> lines;
  for (qsizetype i = 0; i < buffer.size(); ++i) {
    const char c = buffer.at(i);
    if (c != '\n' && c != '\r') continue;
    // With "a\r" the scan stops and keeps both bytes; once "\nb\n" follows, the buffer "a\r\nb\n"
    // gives the lines "a" and "b" and no empty one between them.
    if (c == '\r' && i + 1 == buffer.size() && !atEnd) break;
    lines.push_back(buffer.mid(begin, i - begin));
    if (c == '\r' && i + 1 < buffer.size() && buffer.at(i + 1) == '\n') ++i;
    begin = i + 1;
  }
  buffer.remove(0, begin);
  // At the end of the connection a last line without a line end still counts.
  if (atEnd && !buffer.isEmpty()) {
    lines.push_back(buffer);
    buffer.clear();
  }
  // Handled only after the buffer has been trimmed, because handling a line may run code that
  // closes this socket and erases its buffer.
  for (const QByteArray& line : lines) handleLine(line);
}

// Any thread: the line's record, or why it was dropped.
Outcome<ActionResult> CoreService::parseLine(const QByteArray& raw) {
  // Stateless makes a character cut off at the end of the line an error instead of keeping it for
  // a next call.
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  // The decoding happens in this conversion to QString, so hasError() tells something only after
  // it.
  const QString text = decoder.decode(raw);
  if (decoder.hasError()) return std::unexpected(QStringLiteral("invalid UTF-8"));
  const std::string line = text.trimmed().toStdString();
  const Json json = parseJsonBounded(line);
  if (!json.is_object()) return std::unexpected(QStringLiteral("not a JSON object"));
  auto result = tryRead([&] { return ActionResult::fromJson(json); });
  if (!result) return std::unexpected(QString::fromStdString(result.error()));
  return std::move(*result);
}

// Lines are handled in the order they came. A large one (a configuration of
// thousands of proxies) is parsed on the thread pool, so the window keeps
// drawing; the lines after it wait for it.
void CoreService::handleLine(const QByteArray& raw) {
  queued_.push_back(raw);
  drainLines();
}

// Stops while a large line is being parsed. With a small A, a large B and a small C, A is
// delivered at once, B goes to the pool, and C waits until B's continuation has delivered B and
// called this again.
void CoreService::drainLines() {
  while (!parsing_ && !queued_.empty()) {
    QByteArray raw = std::move(queued_.front());
    queued_.pop_front();
    if (raw.size() < kLargeLine) {
      deliver(parseLine(raw));
      continue;
    }
    parsing_ = true;
    auto parsing = QtConcurrent::run([raw = std::move(raw)] { return parseLine(raw); });
    // Passing this as the context runs the continuation on the object's own thread, so the flag
    // and the queue need no lock.
    parsing.then(this, [this](Outcome<ActionResult> parsed) {
      parsing_ = false;
      deliver(std::move(parsed));
      drainLines();
    });
  }
}

// A line that cannot be read completes no answer; a call waiting for it ends by its time limit.
void CoreService::deliver(Outcome<ActionResult> parsed) {
  if (!parsed) {
    qWarning().noquote() << "Core line dropped:" << parsed.error().describe();
    return;
  }
  handleResult(*parsed);
}

void CoreService::handleResult(const ActionResult& result) {
  std::optional<Answer> answer;
  // A missing id is looked up as an empty one, which matches no call because the ids from invoke()
  // contain a "#".
  const std::string id = result.id.value_or(std::string());
  if (auto it = pending_.find(id); it != pending_.end()) {
    answer = it->second;
    // Removed before it is completed, so a second line with the same id finds nothing.
    pending_.erase(it);
  }
  // An id that is present but empty marks an event; a line without an id is not one.
  if (result.id && result.id->empty()) {
    auto event = tryRead([&] {
      if (!result.data.is_object()) throw FormatError("event data is not an object: " + result.data.dump());
      return CoreEvent::fromJson(result.data);
    });
    if (!event) {
      CommonPrint::instance().log(
          QStringLiteral("Handle core result failed: %1").arg(QString::fromStdString(event.error())),
          LogLevel::warning);
      if (answer) answer->complete(std::nullopt);
      return;
    }
    emitEvent(*event);
  }
  if (answer) answer->complete(result);
}

void CoreService::emitEvent(const CoreEvent& event) {
  if (options_.eventSink) {
    options_.eventSink(event);
  } else {
    CoreEventManager::instance().sendEvent(event);
  }
}

void CoreService::socketEnded(QLocalSocket* socket) {
  // Reads what is left before the buffer goes, so the core's last line is not lost.
  if (buffers_.contains(socket)) readLines(socket, true);
  buffers_.erase(socket);
  socket->deleteLater();
  const quint64 serial = socket->property(kSerialProperty).toULongLong();
  // A serial found here belongs to a socket this side closed, so its end is no crash.
  if (closing_.erase(serial) > 0 || destroyed_) return;
  emitEvent(CoreEvent{CoreEventType::crash, "socket done"});
}

void CoreService::tearDownCurrent() {
  if (!socket_.isCompleted()) return;
  QPointer<QLocalSocket> socket = *socket_.value();
  // Replaced before the socket is closed, so later waits are for the next connection and not for
  // the old one.
  socket_ = Completer<QPointer<QLocalSocket>>();
  if (!socket) return;
  const quint64 serial = socket->property(kSerialProperty).toULongLong();
  closing_.insert(serial);
  // Forgets the serial after a while even if the socket's end is never reported, so the set does
  // not grow.
  QTimer::singleShot(options_.closingHold, this, [this, serial] { closing_.erase(serial); });
  // A socket that is already unconnected sends no further disconnected signal, so its end is
  // handled directly.
  if (socket->state() == QLocalSocket::UnconnectedState) {
    socketEnded(socket);
  } else {
    socket->abort();
  }
}

QCoro::Task<Outcome<void>> CoreService::preload() {
  const bool bound = co_await waitBound();
  if (!bound) co_return std::unexpected(QStringLiteral("Core socket is not bound"));
  co_return co_await start();
}

QCoro::Task<Outcome<void>> CoreService::start() {
  QPointer<CoreService> self(this);
  // Also completes the calls still waiting on the old core, with no result.
  if (process_) shutdown();
  // A link whose core died is dropped: the new core's connection replaces it.
  tearDownCurrent();
  const bool bound = co_await waitBound();
  if (!self || !bound) co_return std::unexpected(QStringLiteral("Core socket is not bound"));

  auto* process = new QProcess(this);
  process->setProgram(corePath_);
  process->setArguments({socketPath_});
  process->setStandardOutputFile(QProcess::nullDevice());
  connect(process, &QProcess::readyReadStandardError, this, [process] {
    QStringDecoder decoder(QStringDecoder::Utf8);
    const QString text = decoder.decode(process->readAllStandardError());
    if (!text.isEmpty()) CommonPrint::instance().log(text, LogLevel::warning);
  });
  connect(process, &QProcess::finished, process, &QObject::deleteLater);
  Completer<bool> launched;
  // The handlers hold copies of the completer that share one result with the one awaited below.
  connect(process, &QProcess::started, process, [launched]() mutable { launched.complete(true); });
  connect(process, &QProcess::errorOccurred, process, [launched](QProcess::ProcessError error) mutable {
    // Other errors can come after a successful start and say nothing about the launch.
    if (error == QProcess::FailedToStart) launched.complete(false);
  });
  process->start();
  // Recorded before it can connect: the peer check compares its pid.
  process_ = process;
  auto launching = launched.wait(options_.connectWait);
  const bool started = (co_await launching).value_or(false);
  if (!self) co_return std::unexpected(QStringLiteral("Core link destroyed"));
  if (!started) {
    const QString error = process->errorString();
    // Another start() may have put its own process here during the wait, and that one must stay.
    if (process_ == process) process_ = nullptr;
    // A process that failed to start never emits finished, so it has to be deleted here.
    if (process->state() == QProcess::NotRunning) process->deleteLater();
    co_return std::unexpected(error);
  }
  auto connection = socket_;
  auto connected = co_await connection.wait(options_.connectWait);
  if (!self) co_return std::unexpected(QStringLiteral("Core link destroyed"));
  if (!connected) {
    co_return std::unexpected(
        QStringLiteral("TimeoutException after %1 ms: core did not connect").arg(options_.connectWait.count()));
  }
  co_return Outcome<void>{};
}

QCoro::Task<Outcome<void>> CoreService::sendMessage(QByteArray line) {
  auto connection = socket_;
  auto socket = co_await connection.wait(options_.sendLimit);
  if (!socket) co_return std::unexpected(QStringLiteral("TimeoutException: no core connected"));
  QLocalSocket* target = socket->data();
  if (!target || target->state() != QLocalSocket::ConnectedState) {
    co_return std::unexpected(
        QStringLiteral("SocketException: connection closed (%1)").arg(target ? int(target->state()) : -1));
  }
  // dump() escapes line breaks inside strings, so this one ends the message.
  line.append('\n');
  // Success means that the socket took the bytes, not that the core has read them.
  if (target->write(line) != line.size()) co_return std::unexpected(target->errorString());
  co_return Outcome<void>{};
}

QCoro::Task<std::optional<ActionResult>> CoreService::invoke(ActionMethod method, Json data,
                                                             std::optional<milliseconds> timeout) {
  QPointer<CoreService> self(this);
  const std::string id = std::string(enumName(method)) + "#" + Utils::id().toStdString();
  Answer answer;
  // Filed before the line is sent, so that even a very quick answer finds its entry.
  pending_.emplace(id, answer);
  const Action action{method, std::move(data), id};
  auto sending = sendMessage(QByteArray::fromStdString(action.toJson().dump()));
  const Outcome<void> sent = co_await sending;
  if (!self) co_return std::nullopt;
  if (!sent) {
    CommonPrint::instance().log(QStringLiteral("Invoke %1 failed: %2").arg(methodName(method), sent.error().describe()),
                                LogLevel::warning);
    pending_.erase(id);
    answer.complete(std::nullopt);
    co_return std::nullopt;
  }
  const milliseconds limit = timeout.value_or(options_.answerWait);
  // The table entry outlives the caller's wait by a short grace period.
  QTimer::singleShot(limit + options_.cleanupGrace, Qt::PreciseTimer, this, [this, id, answer]() mutable {
    // Finds nothing when the answer came in time; otherwise it drops the entry, and a later answer
    // is ignored.
    pending_.erase(id);
    answer.complete(std::nullopt);
  });
  auto value = co_await answer.wait(limit);
  // An empty outer value means the wait ran out; an empty inner one means the call was given up,
  // for instance by shutdown().
  if (!value) co_return std::nullopt;
  co_return std::move(*value);
}

// Waits for a connection first, so the time the core needs to link is not taken from the limit for
// the answer.
QCoro::Task<std::optional<ActionResult>> CoreService::invokeWhenConnected(ActionMethod method, Json data,
                                                                          std::optional<milliseconds> timeout) {
  QPointer<CoreService> self(this);
  auto connection = socket_;
  auto socket = co_await connection.wait(options_.connectWait);
  if (!self) co_return std::nullopt;
  if (!socket) {
    CommonPrint::instance().log(QStringLiteral("Invoke pre %1 timeout TimeoutException after %2 ms: no core connected")
                                    .arg(methodName(method))
                                    .arg(options_.connectWait.count()),
                                LogLevel::error);
    co_return std::nullopt;
  }
  co_return co_await invoke(method, std::move(data), timeout);
}

bool CoreService::isCompleted() const {
  if (!socket_.isCompleted()) return false;
  const QLocalSocket* socket = socket_.value()->data();
  return socket && socket->state() == QLocalSocket::ConnectedState;
}

bool CoreService::shutdown() {
  tearDownCurrent();
  // Moved out before the answers are completed, because a resumed caller may call invoke() and add
  // to the table during the loop.
  auto pending = std::move(pending_);
  pending_.clear();
  for (auto& [id, answer] : pending) answer.complete(std::nullopt);
  if (process_) {
    QProcess* process = process_;
    // Cleared before the process ends, so corePid() no longer names it and a late connection from
    // it is refused.
    process_ = nullptr;
    if (process->state() != QProcess::NotRunning) {
      // Only asks the process to end and does not wait; the finished signal deletes it later.
      process->terminate();
    } else {
      process->deleteLater();
    }
  }
  return true;
}

QCoro::Task<bool> CoreService::destroy() {
  QPointer<CoreService> self(this);
  // Lets the bind attempts settle first, so a retry cannot create the socket file again after it
  // has been removed.
  co_await waitBound();
  if (!self) co_return true;
  shutdown();
  if (server_) server_->close();
  QFile::remove(socketPath_);
  co_return true;
}

}  // namespace norvane
