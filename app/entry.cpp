#include "app/entry.h"

#include <QQuickView>

namespace norvane {

QUrl appRootUrl() { return QUrl(QStringLiteral("qrc:/qt/qml/Norvane/App/qml/Main.qml")); }

QString appImportPath() { return QStringLiteral("qrc:/qt/qml"); }

void appMain(const HostBinding& host) {
  // No screens yet: the empty themed root is all there is to show.
  host.window->show();
}

}  // namespace norvane
