// Norvane: the native shell that hosts the UI library.
// A widget application, so that the tray icon and its menu can exist.
#include <QApplication>

#include "app/common/qt_leak_check.h"
#include "app/webview/web_engine_view.h"
#include "host/host.h"
#include "host/termination_signals.h"

int main(int argc, char** argv) {
  norvane::webview::prepareProcess();
  QApplication app(argc, argv);
  QGuiApplication::setApplicationName(QStringLiteral("Norvane"));
  norvane::Host host(app, norvane::Host::platformLoginItem());
  if (!host.isReady()) return 1;
  norvane::TerminationSignals termination;
  host.start();
  return QGuiApplication::exec();
}
