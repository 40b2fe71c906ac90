// The Norvane program's start in this test process, as host/main.cpp makes
// it (the host, then the UI library's entry point), over a fresh home, with
// NorvaneCore beside the test binary: the settings written before the start,
// the window's items found by objectName and clicked like a person would,
// and the dialogs and notices the app showed.
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QProcess>
#include <QQuickItem>
#include <QQuickItemGrabResult>
#include <QQuickWindow>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>

#include "app/controller/app_controller.h"
#include "app/controller/status_notices.h"
#include "app/models/config.h"
#include "app/models/preferences.h"
#include "app/providers/app_notifiers.h"
#include "app/providers/app_store.h"
#include "app/providers/config_notifiers.h"
#include "app/testing/loopback_peers.h"
#include "host/host.h"

namespace norvane::testing {

inline QByteArray readFile(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

inline bool writeFile(const QString& path, const QByteArray& bytes) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile file(path);
  return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// A loopback server started for a test whose output goes to a log file.
class LoggedPeer {
 public:
  // Asked to end first: a server with worker processes (nginx) stops them
  // on SIGTERM, while a SIGKILL of its master would leave them running.
  ~LoggedPeer() {
    if (process_.state() == QProcess::NotRunning) return;
    process_.terminate();
    if (process_.waitForFinished(3000)) return;
    process_.kill();
    process_.waitForFinished(3000);
  }
  bool start(const QString& program, const QStringList& arguments, const QString& log, quint16 port) {
    log_ = log;
    process_.setProcessChannelMode(QProcess::MergedChannels);
    process_.setStandardOutputFile(log);
    process_.start(program, arguments);
    return process_.waitForStarted(5000) && waitUntil([port] { return accepts(port); }, 10000);
  }
  // An ss-server on `port` (verbose: each target it connects to is logged).
  bool startShadowsocks(quint16 port, const QString& log) {
    return start(QStringLiteral("ss-server"),
                 {QStringLiteral("-s"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"), QString::number(port),
                  QStringLiteral("-k"), QStringLiteral("node-pass"), QStringLiteral("-m"),
                  QStringLiteral("chacha20-ietf-poly1305"), QStringLiteral("-v")},
                 log, port);
  }
  QString log() const { return QString::fromUtf8(readFile(log_)); }

 private:
  QProcess process_;
  QString log_;
};

class AppFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : needs()) {
      if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty()) GTEST_SKIP() << tool << " is needed";
    }
    if (!QFile::exists(QCoreApplication::applicationDirPath() + QStringLiteral("/NorvaneCore")))
      GTEST_SKIP() << "NorvaneCore is not built beside this test";
    ASSERT_TRUE(home_.isValid());
    // Everything the app keeps goes below the home (a temporary one).
    for (const auto& [name, sub] : {std::pair{"HOME", ""},
                                    {"XDG_DATA_HOME", "/data"},
                                    {"XDG_CONFIG_HOME", "/config"},
                                    {"XDG_CACHE_HOME", "/cache"},
                                    {"XDG_RUNTIME_DIR", "/runtime"}}) {
      const QString path = homeRoot() + QLatin1String(sub);
      QDir().mkpath(path);
      QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
      qputenv(name, path.toUtf8());
    }
    QDir().mkpath(dataDir());
  }

  // The user's home folder; a fresh temporary one unless a test gives its own.
  virtual QString homeRoot() const { return home_.path(); }
  // The programs a test of this fixture needs on PATH.
  virtual std::vector<const char*> needs() const { return {"curl", "python3"}; }

  // The app's data folder ("Norvane" in the data home).
  QString dataDir() const { return QString::fromUtf8(qgetenv("XDG_DATA_HOME")) + QStringLiteral("/Norvane"); }
  QString settingsPath() const { return dataDir() + QStringLiteral("/shared_preferences.json"); }

  // Settings as a user had left them: the profiles and proxies pages on,
  // nothing that changes the machine's own proxy or DNS, no check of the
  // public address on the internet; `change` adds the test's own.
 public:
  static Config baseSettings() {
    Config config;
    config.appSetting.openProfiles = true;
    config.appSetting.openProxies = true;
    config.appSetting.disclaimerAccepted = true;
    config.appSetting.minimizeOnExit = false;
    config.appSetting.isAnimateToPage = false;
    std::erase(config.appSetting.dashboardWidgets, DashboardWidget::networkDetection);
    config.networkProps.systemProxy = false;
    config.networkProps.autoSetSystemDns = false;
    return config;
  }
  static void writeSettingsTo(const QString& path, const Config& config) {
    Preferences preferences(path);
    ASSERT_TRUE(preferences.saveConfig(config));
    ASSERT_TRUE(preferences.flush());
  }

 protected:
  void writeSettings(const std::function<void(Config&)>& change = {}) {
    Config config = baseSettings();
    if (change) change(config);
    writeSettingsTo(settingsPath(), config);
  }

  // Settings with one local profile "p" current on `mixedPort`: the
  // Shadowsocks node of LoggedPeer::startShadowsocks on `nodePort` in a
  // select group that every request goes to.
  void writeNodeProfile(quint16 nodePort, quint16 mixedPort) {
    ASSERT_TRUE(writeFile(dataDir() + QStringLiteral("/profiles/p.yaml"),
                          QStringLiteral("dns:\n  enable: true\n  nameserver: [127.0.0.1]\n"
                                         "proxies:\n"
                                         "  - {name: Node, type: ss, server: 127.0.0.1, port: %1, "
                                         "cipher: chacha20-ietf-poly1305, password: node-pass}\n"
                                         "proxy-groups:\n  - {name: Sel, type: select, proxies: [Node]}\n"
                                         "rules:\n  - MATCH,Sel\n")
                              .arg(nodePort)
                              .toUtf8()));
    writeSettings([&](Config& config) {
      makeProfilePCurrent(config, mixedPort);
      config.themeProps.themeMode = ThemeMode::light;
    });
  }

  // The local profile "p" (profiles/p.yaml) as the only and current one,
  // with the engine's mixed port on `mixedPort`.
  static void makeProfilePCurrent(Config& config, quint16 mixedPort) {
    Profile profile;
    profile.id = "p";
    profile.label = "p";
    config.profiles = {profile};
    config.currentProfileId = profile.id;
    config.patchTravineConfig.mixedPort = mixedPort;
  }

  // A loopback web server and a tinyproxy "node" for a request that a rule
  // routes: `url` answers 204, and `node.carried(originPort)` counts what the
  // node took there.
  struct RoutedPeers {
    Peer origin;
    int originPort = 0;
    QString url;
    Upstream node;
  };
  static bool installed(const char* tool) {
    return !QStandardPaths::findExecutable(QString::fromLatin1(tool),
                                           {QStringLiteral("/usr/bin"), QStringLiteral("/usr/sbin")})
                .isEmpty();
  }
  // Starts them (the web server is the script `loopbackPeer`) and writes the
  // local profile "p" with the node as its one proxy and the rule lines
  // `rules` ("  - MATCH,DIRECT\n" …); false when a peer did not start.
  bool startRoutedPeers(RoutedPeers& peers, const QString& loopbackPeer, const QString& rules) {
    if (!peers.origin.start(QStringLiteral("python3"), {loopbackPeer, QStringLiteral("0")})) return false;
    peers.originPort = peers.origin.firstLineNumber();
    peers.url = QStringLiteral("http://127.0.0.1:%1/generate_204").arg(peers.originPort);
    return peers.originPort > 0 && peers.node.start(dataDir(), QStringLiteral("node")) &&
           writeFile(dataDir() + QStringLiteral("/profiles/p.yaml"),
                     QStringLiteral("dns:\n  enable: true\n  nameserver: [127.0.0.1]\n"
                                    "proxies:\n  - {name: node, type: http, server: 127.0.0.1, port: %1}\n"
                                    "rules:\n%2")
                         .arg(peers.node.port())
                         .arg(rules)
                         .toUtf8());
  }

  // Adds a subscription the way a user does: the profiles page, its add
  // button, "from URL", the address typed into the dialog, submit.
  void addSubscriptionFromUrl(const QString& url) {
    clickNamed(QStringLiteral("railEntry_profiles"));
    clickNamed(QStringLiteral("addProfileButton"));
    clickNamed(QStringLiteral("addFromUrl"));
    ASSERT_TRUE(waitForItem(QStringLiteral("inputField"))) << "the URL dialog";
    const QList<QQuickItem*> inputs = items(QStringLiteral("input"));
    ASSERT_FALSE(inputs.isEmpty());
    clickSettled(inputs.last());
    for (const QChar c : url) QTest::keyClick(window(), c.toLatin1());
    clickNamed(QStringLiteral("submitButton"));
  }

  // The program's start; waits for the window and the linked core.
  void startApp() {
    AppController* controller = nullptr;
    host_ = std::make_unique<Host>(*qGuiApp, Host::platformLoginItem());
    ASSERT_TRUE(host_->isReady());
    host_->start();
    controller = AppController::instance();
    QObject::connect(controller, &AppController::messageRequested, controller,
                     [this](int, const QString& text) { messages_ << text; });
    QObject::connect(controller->notices(), &StatusNotices::currentChanged, controller, [this, controller] {
      if (!controller->notices()->currentText().isEmpty()) notices_ << controller->notices()->currentText();
    });
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window(), 10000)) << "the window is shown";
    ASSERT_TRUE(waitUntil([&] { return controller->initialized(); }, 30000)) << "the start-up ran";
  }

  // The window's visible items named `name`, in the item tree's order
  // (popups and sheets included: they live under the window's overlay).
  QList<QQuickItem*> items(const QString& name) const {
    QList<QQuickItem*> found;
    collect(window()->contentItem(), name, &found);
    return found;
  }
  // Calls `visit` for every visible item under `item`, in the tree's order.
  // The web view's insides are the web engine's own items (built without
  // type information, which the sanitizer builds' checks stop at), and none
  // of ours: the walk does not enter them.
  template <class Visit>
  static void forEachShown(QQuickItem* item, const Visit& visit) {
    for (QQuickItem* child : item->childItems()) {
      if (!child->isVisible()) continue;
      visit(child);
      if (child->objectName() != QLatin1String("supportWebEngineView")) forEachShown(child, visit);
    }
  }
  static void collect(QQuickItem* item, const QString& name, QList<QQuickItem*>* found) {
    forEachShown(item, [&](QQuickItem* child) {
      if (child->objectName() == name) found->append(child);
    });
  }
  // A popup, sheet or dialog is open over the window (the notices' own
  // layer, which lives in the overlay too, does not count).
  bool popupOpen() const {
    for (QQuickItem* layer : window()->contentItem()->childItems()) {
      if (!layer->isVisible() || QLatin1String(layer->metaObject()->className()) != QLatin1String("QQuickOverlay"))
        continue;
      for (QQuickItem* shown : layer->childItems()) {
        if (shown->isVisible() && !(shown->parent() && shown->parent()->objectName() == QLatin1String("noticeLayer")))
          return true;
      }
    }
    return false;
  }
  // The named items on screen, for a failure's message.
  QString shownNames() const {
    QStringList names;
    listNames(window()->contentItem(), &names);
    return names.join(QLatin1Char(' '));
  }
  static void listNames(QQuickItem* item, QStringList* names) {
    forEachShown(item, [&](QQuickItem* child) {
      if (!child->objectName().isEmpty()) *names << child->objectName();
    });
  }
  QQuickItem* waitForItem(const QString& name, int limitMs = 10000) const {
    QQuickItem* item = nullptr;
    waitUntil(
        [&] {
          const QList<QQuickItem*> all = items(name);
          item = all.isEmpty() ? nullptr : all.first();
          return item != nullptr;
        },
        limitMs);
    return item;
  }
  // The first visible item named `name` whose text is `text`; none after `limitMs`.
  QQuickItem* waitForText(const QString& name, const QString& text, int limitMs = 10000) const {
    QQuickItem* found = nullptr;
    waitUntil(
        [&] {
          for (QQuickItem* item : items(name))
            if (item->property("text").toString() == text) found = item;
          return found != nullptr;
        },
        limitMs);
    return found;
  }
  // Shows the page of the rail's entry `name` (`label`), clicking again
  // while an operation that just ended still holds the previous page.
  void showPage(const QString& name, PageLabel label) {
    ProviderContainer& state = appContainer();
    for (int tries = 0; tries < 3 && state.read(currentPageLabelProvider()) != label; ++tries) {
      clickNamed(name);
      waitUntil([&] { return state.read(currentPageLabelProvider()) == label; }, 2000);
    }
    ASSERT_EQ(state.read(currentPageLabelProvider()), label) << name.toStdString();
  }
  // Closes every sheet and dialog, and every page pushed over the shell.
  void closeAll() {
    for (int i = 0; i < 4 && popupOpen(); ++i) {
      QTest::keyClick(window(), Qt::Key_Escape);
      waitUntil([&] { return false; }, 400);
    }
    if (QQuickItem* root = waitForItem(QStringLiteral("rootNavigator"), 1000))
      QMetaObject::invokeMethod(root, "popToFirst");
    waitUntil([&] { return false; }, 500);
  }
  // Scrolls the list holding the named row until the row is in the window, then clicks it.
  void clickRow(const QString& name) {
    QPointer<QQuickItem> row = waitForItem(name);
    ASSERT_TRUE(row) << name.toStdString() << "; shown: " << shownNames().toStdString();
    // A row that has just appeared gets its place in the next layout pass:
    // scroll until its middle is inside the window (a list rebuilt
    // meanwhile made a new row).
    EXPECT_TRUE(waitUntil(
        [&] {
          if (!row) row = waitForItem(name, 0);
          if (!row) return false;
          scrollTo(row);
          const qreal middle = row->mapToScene(QPointF(0, row->height() / 2)).y();
          return middle > 0 && middle < window()->height();
        },
        3000))
        << name.toStdString() << " stays outside the window";
    if (!settled(row)) row = waitForItem(name);
    ASSERT_TRUE(row) << name.toStdString() << " went away";
    clickSettled(row);
  }
  // Scrolls the nearest list holding `item` until the item is in view.
  static void scrollTo(QQuickItem* item) {
    for (QQuickItem* up = item->parentItem(); up; up = up->parentItem()) {
      if (!up->inherits("QQuickFlickable")) continue;
      const qreal top = item->mapToItem(up->property("contentItem").value<QQuickItem*>(), QPointF()).y();
      const qreal room = std::max<qreal>(0, up->property("contentHeight").toReal() - up->height());
      up->setProperty("contentY", std::clamp<qreal>(top - up->height() / 3, 0, room));
      break;
    }
  }
  // Clicks the item until it has the keyboard: one that has just appeared
  // (the "more" ports slide in) may take a click before it can take focus,
  // and the keys would go elsewhere.
  bool focusOn(QQuickItem* input) {
    return waitUntil(
        [&] {
          if (input->hasActiveFocus()) return true;
          click(input);
          return false;
        },
        3000);
  }
  // Types `text` into the focused item, key by key (a line feed as Return).
  void typeKeys(const QString& text) {
    for (const QChar c : text) {
      if (c == QLatin1Char('\n')) {
        QTest::keyClick(window(), Qt::Key_Return);
      } else {
        QTest::keyClick(window(), c.toLatin1());
      }
    }
  }
  // Replaces the text of the named field (the kit's text field) as typed.
  void typeInto(const QString& field, const QString& text) {
    QQuickItem* holder = waitForItem(field);
    ASSERT_TRUE(holder) << field.toStdString() << "; shown: " << shownNames().toStdString();
    QList<QQuickItem*> inputs;
    collect(holder, QStringLiteral("input"), &inputs);
    ASSERT_FALSE(inputs.isEmpty());
    QQuickItem* input = inputs.first();
    ASSERT_TRUE(focusOn(input)) << field.toStdString() << " never took focus";
    input->setProperty("text", QString());
    typeKeys(text);
    ASSERT_TRUE(waitUntil([&] { return input->property("text").toString() == text; }, 3000))
        << field.toStdString() << " holds \"" << input->property("text").toString().toStdString() << "\"";
  }
  QString errorUnder(const QString& field) const {
    const QList<QQuickItem*> holders = items(field);
    if (holders.isEmpty()) return {};
    QList<QQuickItem*> errors;
    collect(holders.first(), QStringLiteral("errorText"), &errors);
    return errors.isEmpty() ? QString() : errors.first()->property("text").toString();
  }
  // Clicks the item named `name` showing `text` once its sheet has settled.
  void clickText(const QString& name, const QString& text) {
    ASSERT_TRUE(waitForText(name, text)) << text.toStdString() << "; shown: " << shownNames().toStdString();
    clickSettled(waitForText(name, text));
  }
  // Picks the option shown as `text` in the open options dialog.
  void pickOption(const QString& text) {
    QQuickItem* option = waitForText(QStringLiteral("option"), text);
    ASSERT_TRUE(option) << text.toStdString() << "; shown: " << shownNames().toStdString();
    QTest::qWait(300);
    scrollTo(option);
    QTest::qWait(100);
    click(option);
  }
  // Quits as the user does (the exit sequence), which ends the loop with 0.
  void quitThroughExit() {
    QTimer::singleShot(0, qGuiApp, [] { AppController::instance()->handleExit(); });
    QTimer::singleShot(8000, qGuiApp, [] { QCoreApplication::exit(99); });
    EXPECT_EQ(QCoreApplication::exec(), 0) << "the exit sequence finished";
  }
  // The text of the first visible item named `name`; empty without one.
  QString textOf(const QString& name) const {
    const QList<QQuickItem*> all = items(name);
    return all.isEmpty() ? QString() : all.first()->property("text").toString();
  }
  // Waits until `item` can take a person's click, as a person waits for
  // what they click to arrive: shown and enabled, partly inside the
  // window at least, in the same place for 100 ms (a side sheet slides in, a list
  // makes room for its rows, a page moves up as the sheet above it closes),
  // and every sheet, dialog and menu done opening or closing. False when it went
  // away or did not come to rest within `limitMs`.
  bool settled(const QPointer<QQuickItem>& item, int limitMs = 5000) const {
    return settledBy([&] { return item.data(); }, limitMs) != nullptr;
  }
  // The same for the item `find` answers, which may be another object from
  // one turn to the next (a list rebuilt in place); none after `limitMs`.
  template <class Find>
  QQuickItem* settledBy(const Find& find, int limitMs = 5000) const {
    QRectF last;
    QElapsedTimer still;
    still.start();
    QQuickItem* item = nullptr;
    const bool rest = waitUntil(
        [&] {
          item = find();
          if (!item) return false;
          const QRectF now = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
          if (now != last || !item->isVisible() || !item->isEnabled() || shownPart(now).isEmpty() || !popupsAtRest()) {
            last = now;
            still.restart();
            return false;
          }
          return still.elapsed() >= 100;
        },
        limitMs);
    return rest ? item : nullptr;
  }
  // The part of the scene rectangle `rect` inside the window.
  QRectF shownPart(const QRectF& rect) const { return rect.intersected(QRectF(QPointF(), window()->size())); }
  // Every popup, sheet and menu over the window is fully open: none is on
  // its way in or out (one closing still covers what is behind it). A
  // popup's own item is a child object of the popup.
  bool popupsAtRest() const {
    for (QQuickItem* layer : window()->contentItem()->childItems()) {
      if (QLatin1String(layer->metaObject()->className()) != QLatin1String("QQuickOverlay")) continue;
      for (QQuickItem* shown : layer->childItems()) {
        if (shown->isVisible() && QLatin1String(shown->metaObject()->className()) == QLatin1String("QQuickPopupItem") &&
            shown->parent() && !shown->parent()->property("opened").toBool())
          return false;
      }
    }
    return true;
  }
  // A person's click in the middle of the item once it has come to rest.
  void clickSettled(QQuickItem* item) const {
    const QPointer<QQuickItem> guard = item;
    ASSERT_TRUE(settled(guard)) << (item ? item->objectName().toStdString() : "")
                                << " never came to rest in the window";
    click(item);
  }
  // A person's click in the middle of the item's part inside the window.
  void click(QQuickItem* item) const {
    ASSERT_TRUE(item);
    const QRectF rect = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
    const QRectF shown = shownPart(rect);
    const QPointF centre = shown.isEmpty() ? rect.center() : shown.center();
    // A notice is drawn above everything, sheets included: as a person
    // would, wait until it no longer covers the spot (unless the click is
    // meant for the notice itself).
    const auto covered = [&] {
      for (QQuickItem* card : items(QStringLiteral("noticeCard"))) {
        if (card == item || card->isAncestorOf(item)) return false;
        if (card->mapRectToScene(QRectF(0, 0, card->width(), card->height())).contains(centre)) return true;
      }
      return false;
    };
    waitUntil([&] { return !covered(); }, 15000);
    QTest::mouseClick(window(), Qt::LeftButton, {}, centre.toPoint());
  }
  void clickNamed(const QString& name) const {
    ASSERT_TRUE(waitForItem(name)) << "no " << name.toStdString()
                                   << " on screen; shown: " << shownNames().toStdString();
    // A page rebuilt meanwhile (new groups, a language change) made a new one.
    QQuickItem* item = settledBy([&] { return waitForItem(name, 0); }, 10000);
    ASSERT_TRUE(item) << name.toStdString()
                      << " went away or never came to rest in the window; shown: " << shownNames().toStdString();
    click(item);
  }
  // A dialog or notice whose text holds `part` has been shown.
  bool told(const QString& part) const {
    for (const QString& text : messages_ + notices_)
      if (text.contains(part, Qt::CaseInsensitive)) return true;
    return false;
  }
  QString allTold() const { return (messages_ + notices_).join(QStringLiteral(" | ")); }

  // The notice whose text holds `part` is drawn on the window as the card
  // draws itself: the card's own picture (rendered alone) matches the
  // window's picture over the card, so nothing covers it.
  bool noticeOnScreen(const QString& part, int limitMs = 5000) const {
    QQuickItem* card = nullptr;
    waitUntil(
        [&] {
          for (QQuickItem* text : items(QStringLiteral("noticeText")))
            if (text->property("text").toString().contains(part, Qt::CaseInsensitive)) card = text->parentItem();
          while (card && card->objectName() != QLatin1String("noticeCard")) card = card->parentItem();
          return card != nullptr;
        },
        limitMs);
    if (!card) return false;
    const QSharedPointer<QQuickItemGrabResult> alone = card->grabToImage();
    if (!alone) return false;
    QImage own;
    QObject::connect(alone.data(), &QQuickItemGrabResult::ready, [&] { own = alone->image(); });
    if (!waitUntil([&] { return !own.isNull(); }, 3000)) return false;
    const QImage shown = window()->grabWindow();
    const qreal ratio = window()->effectiveDevicePixelRatio();
    const QPointF origin = card->mapToScene(QPointF(0, 0));
    // The rounded corners and the border are left out.
    const int inset = 14;
    int same = 0, all = 0;
    for (int y = inset; y < card->height() - inset; y += 2) {
      for (int x = inset; x < card->width() - inset; x += 2) {
        const QPoint at(qRound((origin.x() + x) * ratio), qRound((origin.y() + y) * ratio));
        if (!shown.rect().contains(at)) continue;
        const QColor a = shown.pixelColor(at);
        const QColor b =
            own.pixelColor(qRound(x * own.width() / card->width()), qRound(y * own.height() / card->height()));
        ++all;
        if (std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue()) < 40) ++same;
      }
    }
    return all > 0 && same * 100 >= all * 95;
  }

  QQuickWindow* window() const { return &host_->window(); }

  // The app's colour mode as the settings page sets it.
  void setDark(bool dark) {
    ThemeProps props = appContainer().read(themeSettingProvider());
    props.themeMode = dark ? ThemeMode::dark : ThemeMode::light;
    appContainer().set(themeSettingProvider(), props);
    QTest::qWait(600);
  }
  // The window's picture as `name`.png in NORVANE_SCREENSHOT_DIR, when given.
  void shoot(const QString& name) {
    const QString dir = qEnvironmentVariable("NORVANE_SCREENSHOT_DIR");
    if (dir.isEmpty()) return;
    QTest::qWait(700);  // sheets and fades have settled
    QDir().mkpath(dir);
    EXPECT_TRUE(window()->grabWindow().save(dir + QLatin1Char('/') + name + QStringLiteral(".png")));
  }

  QTemporaryDir home_;
  std::unique_ptr<Host> host_;
  QStringList messages_;
  QStringList notices_;
};

}  // namespace norvane::testing
