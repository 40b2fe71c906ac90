#include "host/main_window.h"

#include <QCoreApplication>
#include <QQmlEngine>

#include "app/entry.h"
#include "app/plugins/method_channels.h"
#include "app/plugins/window_ext_plugin.h"
#include "host/launch_at_startup_channel.h"

namespace norvane {

MainWindow::MainWindow() {
  setTitle(QStringLiteral("Norvane"));
  setResizeMode(QQuickView::SizeRootObjectToView);
  resize(kDefaultSize);
}

MainWindow::~MainWindow() {
  if (channels_) {
    channels_->setHandler(kLaunchAtStartupChannel, {});
    WindowExtPlugin::unregister();
  }
  // The UI goes first, while its engine exists. What its end hands to
  // deleteLater (objects a garbage collection let go of, items closed on the
  // way out) is deleted here: the event loop does not run again, and the
  // engine's data those objects hold would otherwise stay behind.
  setSource(QUrl());
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

bool MainWindow::awakeFromNib(MethodChannels& channels, LoginItem& loginItem) {
  channels_ = &channels;
  engine()->addImportPath(appImportPath());
  // setSource keeps the window's geometry: the root item is sized to the view.
  setSource(appRootUrl());
  channels.setHandler(kLaunchAtStartupChannel, launchAtStartupHandler(loginItem));
  WindowExtPlugin::registerWith(channels);
  if (status() != QQuickView::Ready) {
    for (const QQmlError& error : errors()) qWarning("%s", qPrintable(error.toString()));
    return false;
  }
  return true;
}

}  // namespace norvane
