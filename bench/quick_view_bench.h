// Helpers of the benchmarks that draw QML in a headless window.
#pragma once

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <cstdio>
#include <memory>

namespace norvane::bench {

// Makes the item of `qml` in the view's content (and gives it `size` when
// not empty); none, with the errors printed, when it does not load.
inline std::unique_ptr<QQuickItem> loadInto(QQuickView& view, const QByteArray& qml, QSizeF size = {}) {
  QQmlComponent component(view.engine());
  component.setData(qml, QUrl(QStringLiteral("qrc:/Bench.qml")));
  std::unique_ptr<QQuickItem> root(qobject_cast<QQuickItem*>(component.create()));
  if (!root) {
    std::fprintf(stderr, "%s\n", qPrintable(component.errorString()));
    return nullptr;
  }
  root->setParentItem(view.contentItem());
  if (!size.isEmpty()) root->setSize(size);
  return root;
}

}  // namespace norvane::bench
