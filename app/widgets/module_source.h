// Where a QML file of one of the app's modules lies among the resources: a
// module's files may sit in a subfolder of its resource folder, so a page or
// view is found by its file name rather than by a fixed path.
#pragma once

#include <QString>

namespace norvane::widgets {

// "qrc:/qt/qml/Norvane/<module>/…/<file>", or empty when the module has no
// such file (a module that is not built in).
QString moduleQmlSource(const QString& module, const QString& file);

}  // namespace norvane::widgets
