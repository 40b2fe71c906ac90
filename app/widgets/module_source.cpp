#include "app/widgets/module_source.h"

#include <QDirIterator>
#include <QHash>

namespace norvane::widgets {

QString moduleQmlSource(const QString& module, const QString& file) {
  // The resources are fixed once the program runs: each file is looked up once.
  static QHash<QString, QString> found;
  const QString key = module + QLatin1Char('/') + file;
  const auto known = found.constFind(key);
  if (known != found.constEnd()) return *known;
  QDirIterator files(QStringLiteral(":/qt/qml/Norvane/") + module, {file}, QDir::Files, QDirIterator::Subdirectories);
  const QString source = files.hasNext() ? QStringLiteral("qrc") + files.next() : QString();
  found.insert(key, source);
  return source;
}

}  // namespace norvane::widgets
