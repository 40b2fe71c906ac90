/*
 * Tests the path from a list of bindings to the app action. Most tests put a HotKeyManager between
 * a FakeService, which keeps the registered handlers so that a test can call them itself, and a
 * FakeHost, which logs the operations run. The last test replaces the fake service with the X11
 * one on a private Xvfb server and sends real key presses with xdotool. That one is skipped when
 * either tool is absent.
 */
#include "app/platform/hot_keys.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QKeyEvent>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QTest>
#include <QUuid>

#include "app/common/utils.h"
#include "app/platform/xvfb_fixture.h"

namespace norvane {
namespace {

// Logs one word per operation in call order, so a single comparison checks which actions ran, how
// often and in what order.
class FakeHost : public HotKeyHost {
 public:
  void updateStart() override { calls.append("start"); }
  void updateVisible() override { calls.append("view"); }
  void updateMode() override { calls.append("mode"); }
  void updateSystemProxy() override { calls.append("proxy"); }
  void updateTun() override { calls.append("tun"); }
  void handleBackOrExit() override { calls.append("backOrExit"); }
  QStringList calls;
};

// Follows the contract of a real service: unregisterAll drops the handlers, and a refused key
// leaves nothing behind. The default rejectKey of -1 matches none of the usages used here, so
// nothing is refused unless a test sets it.
class FakeService : public HotKeyService {
 public:
  QCoro::Task<> unregisterAll() override {
    ++unregisters;
    registered.clear();
    co_return;
  }
  QCoro::Task<Outcome<void>> registerHotKey(HotKey hotKey, std::function<void()> keyDown) override {
    if (hotKey.key == rejectKey) co_return fail("taken");
    registered.push_back({hotKey, std::move(keyDown)});
    co_return Outcome<void>();
  }
  int unregisters = 0;
  std::int64_t rejectKey = -1;
  std::vector<std::pair<HotKey, std::function<void()>>> registered;
};

// The reason the registration task fails with; empty when it succeeds.
QString refusalOf(QCoro::Task<Outcome<void>> task) {
  const auto outcome = QCoro::waitFor(std::move(task));
  return outcome ? QString() : outcome.error().describe();
}

constexpr std::int64_t kKeyK = 0x0007000e;  // HID usage of K with the keyboard page

TEST(HotKeyManagerTest, CompleteBindingsAreRegisteredFreshAndRunTheirActions) {
  FakeService service;
  FakeHost host;
  HotKeyManager manager(service, host);
  std::vector<HotKeyAction> list{
      {HotAction::mode, kKeyK, {KeyboardModifier::control, KeyboardModifier::alt}},
      {HotAction::tun, 0x0e, {}},                                  // no modifier: left out
      {HotAction::view, std::nullopt, {KeyboardModifier::shift}},  // no key: left out
      {HotAction::proxy, 0x13, {KeyboardModifier::meta}},
  };
  QCoro::waitFor(manager.onHotKeyActions(list));
  ASSERT_EQ(service.registered.size(), 2u);
  EXPECT_EQ(service.registered[0].first.key, kKeyK);
  // The binding was written with control first, yet alt comes first here: the manager copies the
  // modifiers in the order in which the binding's own container yields them.
  EXPECT_EQ(service.registered[0].first.modifiers,
            (std::vector<KeyboardModifier>{KeyboardModifier::alt, KeyboardModifier::control}));
  EXPECT_TRUE(service.registered[0].first.systemScope);
  const auto firstId = service.registered[0].first.identifier;
  EXPECT_EQ(QUuid(firstId).version(), QUuid::Random);
  // A handler stays usable after its first press, so three calls must log three actions.
  for (int i = 0; i < 3; ++i) service.registered[0].second();
  service.registered[1].second();
  EXPECT_EQ(host.calls, (QStringList{"mode", "mode", "mode", "proxy"}));

  // An equal list does nothing; another order re-registers everything.
  QCoro::waitFor(manager.onHotKeyActions(list));
  EXPECT_EQ(service.unregisters, 1);
  // The swap moves the K binding to the end while the set of bindings stays the same. The
  // comparison depends on order, so this counts as a change, and K is now the second registration,
  // with a new identifier.
  std::swap(list[0], list[3]);
  QCoro::waitFor(manager.onHotKeyActions(list));
  EXPECT_EQ(service.unregisters, 2);
  ASSERT_EQ(service.registered.size(), 2u);
  EXPECT_EQ(service.registered[1].first.key, kKeyK);
  EXPECT_NE(service.registered[1].first.identifier, firstId);
}

TEST(HotKeyManagerTest, ARejectedRegistrationFailsTheUpdate) {
  FakeService service;
  FakeHost host;
  HotKeyManager manager(service, host);
  service.rejectKey = 0x13;
  std::vector<HotKeyAction> list{{HotAction::start, 0x04, {KeyboardModifier::control}},
                                 {HotAction::tun, 0x13, {KeyboardModifier::control}}};
  EXPECT_EQ(refusalOf(manager.onHotKeyActions(list)), QStringLiteral("taken"));
  // The refused binding does not undo the accepted one: the update reports "taken", but the
  // registration of 0x04 remains.
  ASSERT_EQ(service.registered.size(), 1u);
  UnavailableHotKeyService unavailable("no display");
  EXPECT_EQ(refusalOf(unavailable.registerHotKey(HotKey{}, {})), QStringLiteral("no display"));
}

TEST(HotKeyManagerTest, EveryActionAndTheCloseShortcut) {
  FakeHost host;
  for (auto action : {HotAction::start, HotAction::view, HotAction::mode, HotAction::proxy, HotAction::tun}) {
    HotKeyManager::handleHotKeyAction(host, action);
  }
  EXPECT_EQ(host.calls, (QStringList{"start", "view", "mode", "proxy", "tun"}));
  FakeService service;
  HotKeyManager manager(service, host);
  QObject window;
  manager.installShortcuts(&window);
  // The event is built from the shortcut's own definition, so the test holds whatever combination
  // that is.
  const auto combination = Utils::controlSingleActivator()[0];
  QKeyEvent close(QEvent::KeyPress, combination.key(), combination.keyboardModifiers());
  QKeyEvent other(QEvent::KeyPress, Qt::Key_W, Qt::NoModifier);
  // The unrelated key goes first. If the filter reacted to any press, backOrExit would be logged
  // twice and the count below would fail.
  QCoreApplication::sendEvent(&window, &other);
  QCoreApplication::sendEvent(&window, &close);
  EXPECT_EQ(host.calls.last(), "backOrExit");
  EXPECT_EQ(host.calls.count("backOrExit"), 1);
}

TEST(X11HotKeyTest, UsagesMapToKeysyms) {
  EXPECT_EQ(X11HotKeyService::keysymForUsage(0x04), 0x61u);        // a
  // The page 0x0007 is stripped to 0x1d, and 0x61 + (0x1d - 0x04) = 0x7a.
  EXPECT_EQ(X11HotKeyService::keysymForUsage(0x0007001d), 0x7au);  // z, with the page
  EXPECT_EQ(X11HotKeyService::keysymForUsage(0x27), 0x30u);        // 0
  EXPECT_EQ(X11HotKeyService::keysymForUsage(0x3a), 0xffbeu);      // F1
  EXPECT_EQ(X11HotKeyService::keysymForUsage(0x52), 0xff52u);      // Up
  EXPECT_EQ(X11HotKeyService::keysymForUsage(0x00), std::nullopt);
}

// Blocks until xdotool ends, for at most 10 seconds, without running the Qt event loop. The
// handlers therefore run later, while the caller's QTRY_COMPARE processes events.
int xdotool(const QString& display, const QStringList& arguments) {
  QProcess process;
  auto env = QProcessEnvironment::systemEnvironment();
  env.insert("DISPLAY", display);
  process.setProcessEnvironment(env);
  process.start("xdotool", arguments);
  process.waitForFinished(10000);
  return process.exitCode();
}

TEST(X11HotKeyTest, AKeyPressUnderXvfbReachesTheAction) {
  if (QStandardPaths::findExecutable("Xvfb").isEmpty()) GTEST_SKIP() << "Xvfb (xvfb) is needed";
  if (QStandardPaths::findExecutable("xdotool").isEmpty()) GTEST_SKIP() << "xdotool is needed";
  // Declared before the services, so it is destroyed after them and they disconnect from a server
  // that is still up.
  Xvfb server;
  ASSERT_FALSE(server.display().isEmpty()) << "Xvfb did not start";
  QString error;
  auto service = X11HotKeyService::open(server.display(), &error);
  ASSERT_TRUE(service) << error.toStdString();
  FakeHost host;
  HotKeyManager manager(*service, host);
  QCoro::waitFor(manager.onHotKeyActions({{HotAction::tun, kKeyK, {KeyboardModifier::control, KeyboardModifier::alt}},
                                          {HotAction::start, 0x3b, {KeyboardModifier::shift}}}));  // F2

  ASSERT_EQ(xdotool(server.display(), {"key", "ctrl+alt+k"}), 0);
  // Polls for up to 5 seconds and runs the event loop meanwhile, which the service's socket
  // notifier needs to read the key press.
  QTRY_COMPARE_WITH_TIMEOUT(host.calls, QStringList{"tun"}, 5000);
  // The key without its modifiers, or with others, is not the binding.
  ASSERT_EQ(xdotool(server.display(), {"key", "k", "ctrl+k", "ctrl+alt+shift+k"}), 0);
  // The wrong combinations were sent before this one and X delivers events in order. Once "start"
  // has arrived, a list of exactly "tun" and "start" shows that they triggered nothing, without a
  // fixed delay.
  ASSERT_EQ(xdotool(server.display(), {"key", "shift+F2"}), 0);
  QTRY_COMPARE_WITH_TIMEOUT(host.calls, (QStringList{"tun", "start"}), 5000);

  // A second client cannot take a combination that is grabbed.
  auto other = X11HotKeyService::open(server.display());
  // A second connection is a separate X client even within one process, so the server refuses it
  // the combination that the first one holds.
  ASSERT_TRUE(other);
  EXPECT_EQ(
      refusalOf(other->registerHotKey(HotKey{"x", kKeyK, {KeyboardModifier::control, KeyboardModifier::alt}}, [] {})),
      QStringLiteral("the key combination is already taken by another program"));
  // Refused while the modifiers are translated, before any request reaches the server, so the key
  // itself plays no part.
  EXPECT_EQ(refusalOf(other->registerHotKey(HotKey{"y", 0x04, {KeyboardModifier::fn}}, [] {})),
            QStringLiteral("the Fn modifier cannot be used for a global hot key on X11"));

  // After a new list, the old binding is gone.
  QCoro::waitFor(manager.onHotKeyActions({{HotAction::view, 0x04, {KeyboardModifier::control}}}));
  // The old combination goes first and the new one second. When "view" arrives with no second
  // "tun" before it, the old grab is known to be released.
  ASSERT_EQ(xdotool(server.display(), {"key", "ctrl+alt+k", "ctrl+a"}), 0);
  QTRY_COMPARE_WITH_TIMEOUT(host.calls, (QStringList{"tun", "start", "view"}), 5000);
}

}  // namespace
}  // namespace norvane
