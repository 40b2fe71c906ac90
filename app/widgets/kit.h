// The kit's C++ side for its QML components (`import Norvane.Widgets`,
// singleton `Kit`): card colours, emoji runs and placements.
#pragma once

#include <QtQml/qqmlregistration.h>

#include <QColor>
#include <QObject>
#include <QPointF>
#include <QVariantList>

#include "app/theme/color_scheme.h"

class QQmlEngine;
class QJSEngine;

namespace norvane::widgets {

class Kit : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  static Kit* create(QQmlEngine*, QJSEngine*);
  // Keeps the module's type registration in a program linking it statically.
  static void registerQmlTypes();

  // `filled` picks the filled card type; the scheme is passed so that
  // bindings follow theme changes.
  Q_INVOKABLE QColor cardBackground(const norvane::theme::ColorScheme& scheme, bool filled, bool selected, bool pressed,
                                    bool hovered, bool focused) const;
  Q_INVOKABLE QColor cardForeground(const norvane::theme::ColorScheme& scheme, bool selected) const;
  // Transparent where the card has no outline.
  Q_INVOKABLE QColor cardOutline(const norvane::theme::ColorScheme& scheme, bool filled, bool selected, bool pressed,
                                 bool hovered, bool focused) const;
  // [{isEmoji, text}, …]
  Q_INVOKABLE QVariantList emojiSegments(const QString& text) const;
  Q_INVOKABLE QPointF overflowAwarePosition(QPointF anchor, double width, double height, double childWidth,
                                            double childHeight) const;
  Q_INVOKABLE double dialogContentWidth(double windowWidth) const;
  Q_INVOKABLE double dialogContentHeight(double windowHeight) const;

 private:
  Kit() = default;
};

}  // namespace norvane::widgets
