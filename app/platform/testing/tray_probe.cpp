// Shows the tray icon on the desktop given by DISPLAY and saves a picture of
// the screen to the file named by the first argument: the tray test runs it
// under Xvfb with a tray host, since the icon needs a widget application.
#include <QApplication>
#include <QElapsedTimer>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QThread>
#include <cstdio>

#include "app/platform/tray.h"

namespace {

class QuietHost : public norvane::TrayHost {
 public:
  void showWindow() override {}
  void updateStart() override {}
  void updateSpeedStatistics() override {}
  void changeMode(norvane::Mode) override {}
  std::string selectedProxyName(const std::string&) override { return {}; }
  void updateCurrentSelectedMap(const std::string&, const std::string&) override {}
  QCoro::Task<> changeProxy(std::string, std::string) override { co_return; }
  void updateTun() override {}
  void updateSystemProxy() override {}
  void updateAutoLaunch() override {}
  QCoro::Task<> handleExit() override { co_return; }
};

void wait(int ms) {
  QElapsedTimer clock;
  clock.start();
  while (clock.elapsed() < ms) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    QThread::msleep(10);
  }
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (argc < 2) return 2;
  QElapsedTimer clock;
  clock.start();
  while (!QSystemTrayIcon::isSystemTrayAvailable() && clock.elapsed() < 10000) wait(100);
  if (!QSystemTrayIcon::isSystemTrayAvailable()) {
    std::fputs("no tray\n", stderr);
    return 3;
  }
  QuietHost host;
  norvane::Tray tray(host);
  norvane::TrayState state;
  state.isStart = true;
  tray.update(true, false, state, norvane::Traffic{});
  if (!tray.icon() || !tray.icon()->isVisible()) return 4;
  std::printf("menu entries: %d\n", static_cast<int>(tray.icon()->contextMenu() ? tray.menu().size() : 0));
  wait(1500);
  auto picture = QGuiApplication::primaryScreen()->grabWindow(0);
  return picture.save(QString::fromLocal8Bit(argv[1])) ? 0 : 5;
}
