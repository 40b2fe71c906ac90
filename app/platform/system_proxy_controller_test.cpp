/*
 * Checks the SOCKS5 probe, the start and stop controller, and the manager above it, using real
 * loopback sockets and no real system proxy. GreetingServer plays the mixed port; Recorder and
 * FakeProxy note a job as it begins, so the event lists show both the order of jobs and the ones
 * that never ran. Controller tests drive tasks with QCoro::waitFor; manager tests change the state
 * through set() and poll with the QTRY macros, which keep the event loop running. The manager
 * starts and stops through the controller but asks the proxy directly whether its settings still
 * hold.
 */
#include "app/platform/system_proxy_controller.h"

#include <gtest/gtest.h>
#include <qcoro/qcorotimer.h>

#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <memory>

#include "app/platform/proxy_manager.h"
#include "app/platform/system_proxy.h"

namespace norvane {
namespace {

using namespace std::chrono_literals;

// A loopback server that answers every greeting with `reply` (or stays
// silent when it is empty).
class GreetingServer {
 public:
  // Port 0 lets the system choose a free port, which port() then reports. The handlers capture
  // this, and server_ is the last member, so it and its sockets are destroyed while reply_ and
  // connections still exist.
  explicit GreetingServer(QByteArray reply) : reply_(std::move(reply)) {
    EXPECT_TRUE(server_.listen(QHostAddress::LocalHost, 0));
    QObject::connect(&server_, &QTcpServer::newConnection, [this] {
      while (auto* socket = server_.nextPendingConnection()) {
        ++connections;
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
          socket->readAll();
          if (!reply_.isEmpty()) socket->write(reply_);
        });
      }
    });
  }
  int port() const { return server_.serverPort(); }
  int connections = 0;

 private:
  QByteArray reply_;
  QTcpServer server_;
};

TEST(Socks5ProbeTest, OnlyNoAuthenticationFromAVersion5ServerCounts) {
  // The length is given because the reply holds a zero byte, at which QByteArray would otherwise
  // stop. The second byte is the chosen method: 0 is no authentication, 2 a user name and
  // password, 0xff none acceptable.
  GreetingServer good(QByteArray("\x05\x00", 2));
  EXPECT_TRUE(QCoro::waitFor(supportsSocks5(good.port())));
  GreetingServer refuses(QByteArray("\x05\xff", 2));
  EXPECT_FALSE(QCoro::waitFor(supportsSocks5(refuses.port())));
  GreetingServer wantsPassword(QByteArray("\x05\x02", 2));
  EXPECT_FALSE(QCoro::waitFor(supportsSocks5(wantsPassword.port())));
  // Braces are needed: with parentheses this would declare a function. With no reply at all the
  // probe has to give up by itself, within the two seconds checked below.
  GreetingServer silent{QByteArray()};
  QElapsedTimer clock;
  clock.start();
  EXPECT_FALSE(QCoro::waitFor(supportsSocks5(silent.port())));
  EXPECT_LT(clock.elapsed(), 2000);
  // A closed port: a server that listened once and is gone.
  int closedPort = 0;
  {
    QTcpServer gone;
    ASSERT_TRUE(gone.listen(QHostAddress::LocalHost, 0));
    closedPort = gone.serverPort();
  }
  EXPECT_FALSE(QCoro::waitFor(supportsSocks5(closedPort)));
  EXPECT_FALSE(QCoro::waitFor(supportsSocks5(0)));
}

TEST(Socks5ProbeTest, ReadinessUsesEveryAttemptOnARefusingServer) {
  GreetingServer refuses(QByteArray("\x05\xff", 2));
  EXPECT_FALSE(QCoro::waitFor(isLocalMixedProxyReady(refuses.port(), 4, 10ms)));
  // Each attempt opens its own connection, so the count shows the tries: four for a refusal, one
  // for a good answer. Zero attempts answer false even for a good server.
  EXPECT_EQ(refuses.connections, 4);
  GreetingServer good(QByteArray("\x05\x00", 2));
  EXPECT_TRUE(QCoro::waitFor(isLocalMixedProxyReady(good.port(), 4, 10ms)));
  EXPECT_EQ(good.connections, 1);
  EXPECT_FALSE(QCoro::waitFor(isLocalMixedProxyReady(good.port(), 0, 10ms)));
}

// Start and stop functions that record what ran.
struct Recorder {
  QStringList events;
  bool ready = true;
  bool startAnswer = true;
  bool stopAnswer = true;
  // The functions capture this, so the Recorder must outlive the controller. An event is written
  // before the 5 ms wait and the answer is read after it. The result is built directly in the
  // caller's variable, which matters because a Turn keeps a pointer to the controller's queue.
  SystemProxyController controller() {
    return SystemProxyController(
        [this](int port, QStringList bypass) -> QCoro::Task<bool> {
          events.append(QStringLiteral("start %1 %2").arg(port).arg(bypass.join(',')));
          co_await QCoro::sleepFor(5ms);
          co_return startAnswer;
        },
        [this]() -> QCoro::Task<bool> {
          events.append(QStringLiteral("stop"));
          co_await QCoro::sleepFor(5ms);
          co_return stopAnswer;
        },
        [this](int port) -> QCoro::Task<bool> {
          events.append(QStringLiteral("probe %1").arg(port));
          co_await QCoro::sleepFor(5ms);
          co_return ready;
        });
  }
};

// Before the first stop nothing is applied, but the state is not settled either, so that stop must
// reach the platform. Once it has succeeded, the second one answers true without an event.
TEST(SystemProxyControllerTest, FirstStopRunsAndASecondStopInTheClearStateRunsNothing) {
  Recorder r;
  auto controller = r.controller();
  EXPECT_TRUE(QCoro::waitFor(controller.stop()));
  EXPECT_TRUE(QCoro::waitFor(controller.stop()));
  EXPECT_EQ(r.events, QStringList{"stop"});
  EXPECT_TRUE(QCoro::waitFor(controller.start(7890, {"a", "b"})));
  EXPECT_TRUE(controller.applied());
  EXPECT_TRUE(QCoro::waitFor(controller.stop()));
  EXPECT_EQ(r.events, (QStringList{"stop", "probe 7890", "start 7890 a,b", "stop"}));
}

TEST(SystemProxyControllerTest, StaleStartsGiveUpAndJobsRunInOrder) {
  Recorder r;
  auto controller = r.controller();
  // Both starts are asked before the loop runs, so the first is stale when its turn comes and not
  // even its probe runs. The trailing space in the expected text is the empty bypass list.
  auto first = controller.start(7890, {});
  auto second = controller.start(7891, {});
  EXPECT_FALSE(QCoro::waitFor(std::move(first)));
  EXPECT_TRUE(QCoro::waitFor(std::move(second)));
  EXPECT_EQ(r.events, (QStringList{"probe 7891", "start 7891 "}));

  // A port of 0 answers false at once and makes a queued start stale.
  r.events.clear();
  auto queued = controller.start(7892, {});
  EXPECT_FALSE(QCoro::waitFor(controller.start(0, {})));
  EXPECT_FALSE(QCoro::waitFor(std::move(queued)));
  // A stop always runs, after the jobs queued before it.
  auto startJob = controller.start(7893, {});
  auto stopJob = controller.stop();
  EXPECT_FALSE(QCoro::waitFor(std::move(startJob)));
  EXPECT_TRUE(QCoro::waitFor(std::move(stopJob)));
  // Neither 7892 nor 7893 left a probe, as both were stale before their turn. The stop has work to
  // do because 7891 is still applied.
  EXPECT_EQ(r.events, QStringList{"stop"});
}

TEST(SystemProxyControllerTest, AnUnreadyPortRemovesAProxyLeftFromBefore) {
  Recorder r;
  auto controller = r.controller();
  ASSERT_TRUE(QCoro::waitFor(controller.start(7890, {})));
  r.ready = false;
  r.events.clear();
  EXPECT_FALSE(QCoro::waitFor(controller.start(7890, {})));
  EXPECT_EQ(r.events, (QStringList{"probe 7890", "stop"}));
  EXPECT_FALSE(controller.applied());
  // A failed stop leaves the state unsettled, so the next stop runs again.
  ASSERT_TRUE(controller.settled());
  r.ready = true;
  // A start that fails after its probe leaves open what the system now holds, so settled() turns
  // false and the next stop has to run.
  r.startAnswer = false;
  EXPECT_FALSE(QCoro::waitFor(controller.start(7890, {})));
  EXPECT_FALSE(controller.settled());
  r.events.clear();
  r.stopAnswer = false;
  EXPECT_FALSE(QCoro::waitFor(controller.stop()));
  EXPECT_FALSE(QCoro::waitFor(controller.stop()));
  EXPECT_EQ(r.events, (QStringList{"stop", "stop"}));
}

TEST(SystemProxyControllerTest, WithoutAPlatformProxyEverythingSucceedsAtOnce) {
  // A null plugin means a platform without a proxy form. Start answers true although this test
  // opens no port, so true alone does not prove that a proxy is set.
  SystemProxyController controller(nullptr);
  EXPECT_TRUE(QCoro::waitFor(controller.start(7890, {})));
  EXPECT_TRUE(QCoro::waitFor(controller.stop()));
}

// ---- the manager of the inputs and the watcher --------------------------------

class FakeProxy : public ProxyPlugin {
 public:
  // With overridesAfterStart at 1, the first start answers true yet leaves applied false and
  // lowers the counter to 0; the next start then holds.
  QCoro::Task<bool> startProxy(int port, QStringList bypass) override {
    events.append(QStringLiteral("start %1 %2").arg(port).arg(bypass.join(',')));
    applied = overridesAfterStart == 0;
    if (overridesAfterStart > 0) --overridesAfterStart;
    co_return true;
  }
  QCoro::Task<bool> stopProxy() override {
    events.append(QStringLiteral("stop"));
    applied = false;
    co_return true;
  }
  QCoro::Task<std::optional<bool>> isProxyApplied(int) override {
    ++checks;
    co_return readable ? std::optional<bool>(applied) : std::nullopt;
  }
  QStringList events;
  bool applied = false;
  bool readable = true;
  int checks = 0;
  // Another program switching the proxy off again right after this many starts.
  int overridesAfterStart = 0;
};

class ProxyManagerTest : public ::testing::Test {
 protected:
  ProxyManagerTest() {
    server_ = std::make_unique<GreetingServer>(QByteArray("\x05\x00", 2));
    // Two greetings 10 ms apart, instead of the default ten 100 ms apart, let a dead port fail
    // well inside the timeouts of the tests.
    controller_ = std::make_unique<SystemProxyController>(
        [this](int port, QStringList bypass) { return proxy_.startProxy(port, std::move(bypass)); },
        [this] { return proxy_.stopProxy(); }, [](int port) { return isLocalMixedProxyReady(port, 2, 10ms); });
    manager_ = std::make_unique<ProxyManager>(
        *controller_, &proxy_, [this] { return state_; }, [this](const QString& text) { warnings_.append(text); },
        50ms);
  }
  // Jobs still queued (a re-apply on a dead port probes for a while) finish
  // before the controller goes: a stop queued last runs after all of them.
  ~ProxyManagerTest() override {
    // The manager goes first so that it cannot queue more work behind the final stop.
    manager_.reset();
    QCoro::waitFor(controller_->stop());
  }
  ProxyState running() const { return ProxyState{true, true, {"localhost", "*.lan"}, server_->port()}; }
  void set(const ProxyState& state) {
    state_ = state;
    manager_->onProxyState(state);
  }

  FakeProxy proxy_;
  std::unique_ptr<GreetingServer> server_;
  std::unique_ptr<SystemProxyController> controller_;
  ProxyState state_;
  QStringList warnings_;
  std::unique_ptr<ProxyManager> manager_;
};

TEST_F(ProxyManagerTest, InputsDriveStartAndStop) {
  manager_->init();
  QTRY_COMPARE_WITH_TIMEOUT(proxy_.events, QStringList{"stop"}, 2000);
  set(state_);  // equal value: nothing
  set(running());
  const auto started = QStringLiteral("start %1 localhost,*.lan").arg(server_->port());
  QTRY_COMPARE_WITH_TIMEOUT(proxy_.events, (QStringList{"stop", started}), 2000);
  QTRY_VERIFY_WITH_TIMEOUT(manager_->watching(), 2000);
  auto off = running();
  off.systemProxy = false;
  set(off);
  QTRY_COMPARE_WITH_TIMEOUT(proxy_.events, (QStringList{"stop", started, "stop"}), 2000);
  QTRY_VERIFY_WITH_TIMEOUT(!manager_->watching(), 2000);
}

TEST_F(ProxyManagerTest, AnOverriddenProxyIsReappliedAndTheWarningLoggedOncePerEpisode) {
  set(running());
  QTRY_VERIFY_WITH_TIMEOUT(manager_->watching() && proxy_.applied, 2000);
  proxy_.events.clear();
  // Another program switches the proxy off, and does so again right after the re-apply.
  proxy_.overridesAfterStart = 1;
  proxy_.applied = false;
  // The first re-apply is undone at once, so a later check starts the proxy again: two starts
  // within one episode, hence one warning.
  QTRY_VERIFY_WITH_TIMEOUT(proxy_.events.size() == 2, 2000);
  EXPECT_EQ(warnings_.count("System proxy was overridden, reapplying proxy settings"), 1);
  // The episode ends with a check that finds it applied; the next one warns again.
  QTRY_VERIFY_WITH_TIMEOUT(!manager_->overridden(), 2000);
  proxy_.applied = false;
  QTRY_VERIFY_WITH_TIMEOUT(proxy_.events.size() == 3, 2000);
  EXPECT_EQ(warnings_.count("System proxy was overridden, reapplying proxy settings"), 2);
  // Unreadable settings change nothing.
  proxy_.readable = false;
  proxy_.applied = false;
  auto checks = proxy_.checks;
  // At least three further checks get an unreadable answer; had it counted as not applied, a
  // fourth start would join the three events.
  QTRY_VERIFY_WITH_TIMEOUT(proxy_.checks > checks + 2, 2000);
  EXPECT_EQ(proxy_.events.size(), 3);
}

TEST_F(ProxyManagerTest, AReapplyOnADeadPortLogsAndStops) {
  set(running());
  QTRY_VERIFY_WITH_TIMEOUT(manager_->watching() && proxy_.applied, 2000);
  const auto port = server_->port();
  server_.reset();
  proxy_.events.clear();
  proxy_.applied = false;
  const auto skipped = QStringLiteral("System proxy reapply skipped: mixed proxy is unavailable on port %1").arg(port);
  QTRY_VERIFY_WITH_TIMEOUT(warnings_.contains(skipped), 3000);
  // value(0) gives an empty text on an empty list, so a missing event fails the comparison instead
  // of reading out of range.
  EXPECT_EQ(proxy_.events.value(0), "stop");
}

TEST_F(ProxyManagerTest, AStartOnADeadPortIsReported) {
  // running() reads the port from server_, so the state has to be taken before the server is
  // destroyed.
  auto state = running();
  server_.reset();
  set(state);
  const auto skipped = QStringLiteral("System proxy skipped: mixed proxy is unavailable on port %1").arg(state.port);
  QTRY_VERIFY_WITH_TIMEOUT(warnings_.contains(skipped), 3000);
}

}  // namespace
}  // namespace norvane
