/*
 * Runs the core link end to end against a Python script that plays the core, in a temporary data
 * folder. Each test shapes the options, lets the fixture own the service, and turns the Qt loop
 * through await and spinUntil, so sockets, timers and process signals are served on the same
 * thread as the checks. Results are read back from the script's request record, the captured log
 * lines, and the events and exit code the option hooks store. A test that needs another core
 * behaviour sets FAKE_CORE_MODE before start, because the child process takes its environment at
 * launch.
 */
#include "app/core/core_service.h"

#include <signal.h>
#include <sys/stat.h>

#include <QLocalSocket>
#include <QProcess>
#include <QTimer>
#include <regex>

#include "app/core/fake_core_fixture.h"

namespace norvane {
namespace {

using std::chrono::milliseconds;

TEST_F(FakeCoreTest, SocketLivesInPrivateFolderAndStaleFileIsReplaced) {
  CoreLinkOptions o = options();
  // A Unix socket cannot be bound to a name that already exists, so this plain file has to be
  // removed first; the lstat check below then finds a socket under the same name.
  QFile stale(o.socketPath);
  ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
  stale.close();
  CoreService& service = makeService(o);
  ASSERT_TRUE(await(service.waitBound()));
  struct stat info {};
  ASSERT_EQ(::stat(QFile::encodeName(QFileInfo(o.socketPath).absolutePath()).constData(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::lstat(QFile::encodeName(o.socketPath).constData(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  await(service.destroy());
  EXPECT_FALSE(QFile::exists(o.socketPath));
}

TEST_F(FakeCoreTest, RuntimeFolderIsUsedOnlyWhenPrivate) {
  QTemporaryDir runtime;
  ASSERT_TRUE(runtime.isValid());
  qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
  ASSERT_EQ(::chmod(QFile::encodeName(runtime.path()).constData(), 0700), 0);
  EXPECT_EQ(channelSocketDir(dir_.path()), QDir(runtime.path()).filePath(QStringLiteral("Norvane")));
  // Mode 0755 lets other users enter the folder, which is enough to turn it down and fall back to
  // "run" in the data folder.
  ASSERT_EQ(::chmod(QFile::encodeName(runtime.path()).constData(), 0755), 0);
  EXPECT_EQ(channelSocketDir(dir_.path()), QDir(dir_.path()).filePath(QStringLiteral("run")));
  qunsetenv("XDG_RUNTIME_DIR");
  // A folder others may enter is closed before use.
  const QString open = QDir(dir_.path()).filePath(QStringLiteral("run"));
  // The previous call already created this folder, so the case here is an existing folder with too
  // wide a mode: the same path comes back, narrowed from 0777 to 0700.
  ASSERT_EQ(::chmod(QFile::encodeName(open).constData(), 0777), 0);
  EXPECT_EQ(channelSocketDir(dir_.path()), open);
  struct stat info {};
  ASSERT_EQ(::stat(QFile::encodeName(open).constData(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(FakeCoreTest, BindFailureEndsTheAppWithStatusZero) {
  CoreLinkOptions o = options();
  // The parent folders do not exist, so a retry fails as well; the short pause keeps the test
  // quick.
  o.socketPath = QDir(dir_.path()).filePath(QStringLiteral("missing/folder/x.sock"));
  o.bindRetryPause = milliseconds(10);
  CoreService& service = makeService(o);
  EXPECT_FALSE(await(service.waitBound()));
  // exitCode_ is an optional, so this also fails when the exit hook was never called.
  EXPECT_EQ(exitCode_, 0);
}

TEST_F(FakeCoreTest, OverlappingRequestsGetTheirOwnAnswers) {
  CoreService& service = makeService();
  ASSERT_TRUE(await(service.preload()).has_value());
  EXPECT_TRUE(logged(QStringLiteral("fake core starting")) ||
              spinUntil([&] { return logged(QStringLiteral("fake core starting")); }));
  constexpr int kCount = 50;
  // Sized up front because the coroutines keep pointers to the elements, which growth would move.
  std::vector<std::optional<ActionResult>> answers(kCount);
  std::vector<QCoro::Task<>> tasks;
  int done = 0;
  for (int i = 0; i < kCount; ++i) {
    // A QCoro task runs to its first suspension as soon as it is called, so the requests overlap
    // instead of waiting for each other. The number in the data ties each answer to its request: a
    // mix-up would show "file-7" in another slot.
    tasks.push_back(collectAnswer(&service, ActionMethod::deleteFile, "file-" + std::to_string(i), std::nullopt,
                                  &answers[i], &done));
  }
  ASSERT_TRUE(spinUntil([&] { return done == kCount; }, 10000));
  for (int i = 0; i < kCount; ++i) {
    ASSERT_TRUE(answers[i].has_value()) << i;
    EXPECT_EQ(answers[i]->data, "file-" + std::to_string(i));
    EXPECT_EQ(answers[i]->method, ActionMethod::deleteFile);
  }
  // Ids are the wire name, "#", the time in microseconds and 8 letters.
  const std::regex idForm("deleteFile#[0-9]{16,}[a-z]{8}");
  for (const Json& line : recorded()) EXPECT_TRUE(std::regex_match(line["id"].get<std::string>(), idForm));
  // Entries may outlive their answers; 7000 ms leaves room beyond the 5000 ms answer limit plus
  // the 300 ms grace.
  EXPECT_TRUE(spinUntil([&] { return service.pendingCount() == 0; }, 7000));
}

TEST_F(FakeCoreTest, CoreThatNeverConnectsFailsStartWithoutBlockingTheLoop) {
  qputenv("FAKE_CORE_MODE", "noconnect");
  CoreLinkOptions o = options();
  o.connectWait = milliseconds(400);
  CoreService& service = makeService(o);
  int ticks = 0;
  QTimer ticker;
  QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
  ticker.start(20);
  QElapsedTimer clock;
  clock.start();
  auto started = await(service.start());
  ASSERT_FALSE(started.has_value());
  EXPECT_TRUE(started.error().describe().contains(QStringLiteral("Timeout")));
  EXPECT_GE(clock.elapsed(), 400);
  // A 20 ms timer fires about 20 times in 400 ms; half of that allows for a slow machine, while a
  // blocking wait would leave the count near zero.
  EXPECT_GE(ticks, 10);  // the loop kept running
  // A request waits the same limit for a core, then answers none.
  auto answer = await(service.invokeWhenConnected(ActionMethod::getMemory));
  EXPECT_FALSE(answer.has_value());
  EXPECT_TRUE(logged(QStringLiteral("Invoke pre getMemory timeout")));
  EXPECT_TRUE(recorded().empty());
}

TEST_F(FakeCoreTest, MissingCoreExecutableFailsStart) {
  CoreLinkOptions o = options();
  o.corePath = QDir(dir_.path()).filePath(QStringLiteral("NorvaneCore"));
  CoreService& service = makeService(o);
  EXPECT_FALSE(await(service.start()).has_value());
  EXPECT_FALSE(service.corePid().has_value());
}

TEST_F(FakeCoreTest, SilentCoreAnswersNoneAfterTheLimitAndTableEmptiesAfterGrace) {
  qputenv("FAKE_CORE_MODE", "silent");
  CoreService& service = makeService();
  ASSERT_TRUE(await(service.start()).has_value());
  QElapsedTimer clock;
  clock.start();
  auto answer = await(service.invoke(ActionMethod::getMemory, nullptr, milliseconds(300)));
  EXPECT_FALSE(answer.has_value());
  EXPECT_GE(clock.elapsed(), 300);
  // Staying below the fixture's 5000 ms answer limit shows that the 300 ms given to this call
  // ended the wait.
  EXPECT_LT(clock.elapsed(), 3000);
  EXPECT_EQ(service.pendingCount(), 1u);  // kept for the grace period
  EXPECT_TRUE(spinUntil([&] { return service.pendingCount() == 0; }, 2000));
}

TEST_F(FakeCoreTest, LateAnswerWithinGraceIsAcceptedAndLaterOneDropped) {
  qputenv("FAKE_CORE_MODE", "silent");
  CoreLinkOptions o = options();
  o.cleanupGrace = milliseconds(300);
  CoreService& service = makeService(o);
  ASSERT_TRUE(await(service.start()).has_value());
  std::optional<ActionResult> answer;
  int done = 0;
  auto task = collectAnswer(&service, ActionMethod::getMemory, nullptr, milliseconds(200), &answer, &done);
  ASSERT_TRUE(spinUntil([&] { return done == 1; }));
  const std::string id = recorded().at(0)["id"];
  // Handed in directly, as if the core had sent it. The request gave up after 200 ms, but its
  // entry stays for another 300 ms, so this id is still found and its entry removed.
  service.handleResult(ActionResult{ActionMethod::getMemory, "1", id});
  EXPECT_EQ(service.pendingCount(), 0u);
  service.handleResult(ActionResult{ActionMethod::getMemory, "2", id});  // a duplicate finds nothing
  EXPECT_FALSE(answer.has_value());
}

TEST_F(FakeCoreTest, ShutdownAnswersWaitingRequestsAndRaisesNoCrash) {
  qputenv("FAKE_CORE_MODE", "silent");
  CoreService& service = makeService();
  ASSERT_TRUE(await(service.start()).has_value());
  const qint64 pid = *service.corePid();
  int done = 0;
  // Filled with real results at first, so an empty slot at the end proves that none was written to
  // it.
  std::vector<std::optional<ActionResult>> answers(3, ActionResult{});
  std::vector<QCoro::Task<>> tasks;
  for (auto& answer : answers) {
    tasks.push_back(collectAnswer(&service, ActionMethod::getMemory, nullptr, std::nullopt, &answer, &done));
  }
  // Shutdown must meet requests that are truly in flight, so wait until the script has recorded
  // all three.
  ASSERT_TRUE(spinUntil([&] { return recorded().size() == 3; }));
  QElapsedTimer clock;
  clock.start();
  EXPECT_TRUE(service.shutdown());
  ASSERT_TRUE(spinUntil([&] { return done == 3; }));
  EXPECT_LT(clock.elapsed(), 1000);
  for (const auto& answer : answers) EXPECT_FALSE(answer.has_value());
  // Signal 0 only tests whether the process exists. An ended child counts as existing until it is
  // reaped, so the loop has to keep turning here.
  EXPECT_FALSE(service.isCompleted());
  // The core is gone and its end raised no crash event.
  EXPECT_TRUE(spinUntil([&] { return ::kill(static_cast<pid_t>(pid), 0) != 0; }));
  // The condition never holds, so this runs the loop for the full 200 ms and gives a late crash
  // event time to appear.
  spinUntil([] { return false; }, 200);
  EXPECT_TRUE(events_.empty());
}

TEST_F(FakeCoreTest, KilledCoreRaisesCrashEvent) {
  CoreService& service = makeService();
  ASSERT_TRUE(await(service.start()).has_value());
  ASSERT_TRUE(service.isCompleted());
  ::kill(static_cast<pid_t>(*service.corePid()), SIGKILL);
  ASSERT_TRUE(spinUntil([&] { return !events_.empty(); }));
  // Unlike after shutdown, a connection that ends by itself is reported as a crash.
  EXPECT_EQ(events_.front(), (CoreEvent{CoreEventType::crash, "socket done"}));
}

TEST_F(FakeCoreTest, SecondConnectionIsRefusedAndFirstKeepsWorking) {
  qputenv("FAKE_CORE_MODE", "twice");
  CoreService& service = makeService();
  ASSERT_TRUE(await(service.start()).has_value());
  ASSERT_TRUE(spinUntil([&] { return logged(QStringLiteral("second connection closed: True")); }));
  EXPECT_TRUE(logged(QStringLiteral("a core is already connected")));
  auto answer = await(service.invoke(ActionMethod::getMemory));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->data, "1234");
  // Closing the refused connection must not be taken for the end of the core.
  EXPECT_TRUE(events_.empty());
}

TEST_F(FakeCoreTest, ConnectionFromAnotherProcessIsRefused) {
  CoreService& service = makeService();
  ASSERT_TRUE(await(service.waitBound()));
  QLocalSocket intruder;
  intruder.connectToServer(service.socketPath());
  // The system completes the connection while the server listens, before the service looks at the
  // peer, so the refusal shows only as a later disconnect.
  ASSERT_TRUE(intruder.waitForConnected(2000));
  ASSERT_TRUE(spinUntil([&] { return intruder.state() == QLocalSocket::UnconnectedState; }));
  EXPECT_FALSE(service.isCompleted());
  EXPECT_TRUE(logged(QStringLiteral("is not the launched core")));
}

TEST_F(FakeCoreTest, EventLinesGoToTheSinkAndBadOnesAreDropped) {
  CoreService& service = makeService();
  // No core is started: results with the message method go to the event sink, not to a waiting
  // request, so the empty id does not matter. Data that is no object and an unknown type are both
  // dropped, leaving one event of three.
  service.handleResult(ActionResult{ActionMethod::message, Json{{"type", "loaded"}, {"data", "p"}}, ""});
  service.handleResult(ActionResult{ActionMethod::message, "not an object", ""});
  service.handleResult(ActionResult{ActionMethod::message, Json{{"type", "weird"}}, ""});
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0], (CoreEvent{CoreEventType::loaded, "p"}));
  EXPECT_TRUE(logged(QStringLiteral("Handle core result failed")));
}

}  // namespace
}  // namespace norvane
