// Test fixture for the kit's components: a headless window whose engine
// knows the kit, the theme and English texts, and helpers to find and
// drive the items of a loaded QML snippet.
#pragma once

#include <gtest/gtest.h>

#include <QFontInfo>
#include <QHash>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QTest>
#include <memory>

#include "app/l10n/localization_scope.h"
#include "app/testing/wait_stretch.h"
#include "app/theme/color_ext.h"
#include "app/theme/theme.h"
#include "app/widgets/kit.h"

namespace norvane::widgets {

class QmlTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Pictures compare only when every run draws the same way.
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    theme::Theme::registerQmlTypes();
    Kit::registerQmlTypes();
    l10n::LocalizationScope::registerQmlTypes();
  }

  void SetUp() override {
    view_ = std::make_unique<QQuickView>();
    view_->engine()->addImportPath(QStringLiteral("qrc:/qt/qml"));
    l10n::LocalizationScope::install(view_->engine())->setRequestedLocale(l10n::LocaleId{"en", {}, {}});
    view_->resize(400, 600);
  }

  // The window goes first: the sheets and dialogs still open in it answer
  // while the page that opened them is alive.
  void TearDown() override {
    view_.reset();
    root_.reset();
  }

  // Loads `qml` (imports added) as the root item of a fresh window and shows it.
  QQuickItem* load(const QByteArray& qml, QSize size = {400, 600}) {
    if (root_) {
      QmlTest::TearDown();
      QmlTest::SetUp();
    }
    const QByteArray source =
        "import QtQuick\nimport QtQuick.Controls\nimport Norvane.Widgets\nimport Norvane.Theme\n" + qml;
    QQmlComponent component(view_->engine());
    component.setData(source, QUrl(QStringLiteral("qrc:/TestPage.qml")));
    root_.reset(qobject_cast<QQuickItem*>(component.create()));
    if (!root_) {
      ADD_FAILURE() << component.errorString().toStdString();
      return nullptr;
    }
    root_->setSize(size);
    view_->resize(size);
    root_->setParentItem(view_->contentItem());
    view_->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(view_.get()));
    // The pointer starts in the bottom-right corner, away from the items.
    QTest::mouseMove(view_.get(), QPoint(size.width() - 1, size.height() - 1));
    return root_.get();
  }

  template <typename T = QQuickItem>
  T* find(const char* objectName) const {
    T* found = root_->findChild<T*>(QString::fromLatin1(objectName));
    if (!found) {
      // Popups put their items under the window's overlay.
      found = view_->contentItem()->findChild<T*>(QString::fromLatin1(objectName));
    }
    return found;
  }

  // Visible items named `objectName` below `item`, in the item tree's order
  // (which, unlike QObject children, holds the items a Repeater makes).
  static QList<QQuickItem*> findItems(QQuickItem* item, const QString& objectName) {
    QList<QQuickItem*> found;
    for (QQuickItem* child : item->childItems()) {
      if (child->objectName() == objectName && child->isVisible()) found.append(child);
      found.append(findItems(child, objectName));
    }
    return found;
  }

  // Clicks the middle of a visible item, once the layouts are settled (a
  // grab polishes and renders a frame).
  void click(QQuickItem* item) {
    ASSERT_TRUE(item);
    view_->grabWindow();
    const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
    QTest::mouseClick(view_.get(), Qt::LeftButton, {}, centre.toPoint());
  }

  // Runs the event loop until `done` holds (at most `ms`, stretched in
  // sanitizer builds); answers whether it did.
  template <typename Done>
  static bool waitFor(Done done, int ms = 2000) {
    return QTest::qWaitFor(done, ms * norvane::testing::kWaitStretch);
  }

  // The pixel size of every visible text on screen (popups included), by
  // item: the items that draw text (controls draw theirs through such an
  // item); the icon fonts' glyphs are no text.
  QHash<QQuickItem*, int> textSizes() const {
    QHash<QQuickItem*, int> sizes;
    collectTextSizes(view_->contentItem(), &sizes);
    return sizes;
  }
  static void collectTextSizes(QQuickItem* item, QHash<QQuickItem*, int>* sizes) {
    for (QQuickItem* child : item->childItems()) {
      if (!child->isVisible()) continue;
      const bool drawsText =
          child->inherits("QQuickText") || child->inherits("QQuickTextInput") || child->inherits("QQuickTextEdit");
      const QVariant font = child->property("font");
      const QString text = child->property("text").toString();
      if (drawsText && !text.isEmpty()) {
        const QFont f = font.value<QFont>();
        if (!QStringList{QStringLiteral("Material Icons"), QStringLiteral("Icons")}.contains(f.family()))
          sizes->insert(child, QFontInfo(f).pixelSize());
      }
      collectTextSizes(child, sizes);
    }
  }
  // Every text shown now grows with the theme's text scale (1 to 1.4), as
  // big as 1.4 times its size at 1 (within a pixel of rounding).
  void expectEveryTextFollowsTheTextScale() {
    theme::Theme* theme = theme::Theme::instance();
    theme->setTextScaleEnabled(true);
    theme->setTextScaleSetting(1.0);
    view_->grabWindow();
    const QHash<QQuickItem*, int> before = textSizes();
    EXPECT_FALSE(before.isEmpty());
    theme->setTextScaleSetting(1.4);
    view_->grabWindow();
    const QHash<QQuickItem*, int> after = textSizes();
    for (auto it = before.constBegin(); it != before.constEnd(); ++it) {
      if (!after.contains(it.key())) continue;
      EXPECT_NEAR(after.value(it.key()), it.value() * 1.4, 1.0)
          << it.key()->metaObject()->className() << " \"" << it.key()->property("text").toString().toStdString()
          << "\" (" << it.key()->objectName().toStdString() << ")";
    }
    theme->setTextScaleEnabled(false);
    theme->setTextScaleSetting(1.0);
  }

  void typeText(const QString& text) {
    for (QChar c : text) QTest::keyClick(view_.get(), c.toLatin1());
  }

  std::unique_ptr<QQuickView> view_;
  std::unique_ptr<QQuickItem> root_;
};

}  // namespace norvane::widgets
