// Helpers of the benchmarks that draw QML in a headless window.
#pragma once

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <cstdio>
#include <memory>

#include "app/l10n/localization_scope.h"
#include "app/providers/app_store.h"
#include "app/theme/theme.h"
#include "app/widgets/kit.h"

namespace norvane::bench {

// Headless windows drawn by the software renderer; called before the
// application is made.
inline void useHeadlessSoftwareRendering() {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
}

// The QML modules every screen imports: theme, kit, texts and app state.
inline void registerScreenTypes() {
  theme::Theme::registerQmlTypes();
  widgets::Kit::registerQmlTypes();
  l10n::LocalizationScope::registerQmlTypes();
  AppStore::registerQmlTypes();
}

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
