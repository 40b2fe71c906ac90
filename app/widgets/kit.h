// The kit's C++ side for its QML components (`import Norvane.Widgets`,
// singleton `Kit`): card colours, emoji runs and placements.
#pragma once

#include <QtQml/qqmlregistration.h>

#include <QColor>
#include <QObject>
#include <QPointF>
#include <QQuickItem>
#include <QQuickWindow>
#include <QVariantList>


#include "app/theme/color_scheme.h"

class QQmlEngine;
class QJSEngine;

namespace norvane::widgets {

class Kit : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  // The platform asks for reduced motion: durations passed through
  // motionDuration() become 0. Fed by the platform layer.
  Q_PROPERTY(bool reducedMotion READ reducedMotion WRITE setReducedMotion NOTIFY reducedMotionChanged)

 public:
  static Kit* create(QQmlEngine*, QJSEngine*);
  // Keeps the module's type registration in a program linking it statically.
  static void registerQmlTypes();
  // The one instance QML engines share.
  static Kit* instance();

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

  bool reducedMotion() const { return reducedMotion_; }
  void setReducedMotion(bool on);
  // 0 while reduced motion is asked for, else `milliseconds`.
  Q_INVOKABLE int motionDuration(int milliseconds) const;

  // The editor context menu's operations (message keys, in order).
  Q_INVOKABLE QStringList contextMenuEntries(bool hasSelection, bool selectionCoversAll, bool readOnly) const;

  // The tab bar thumb's spring (0 → 1) at `seconds` after its start.
  Q_INVOKABLE double thumbSpring(double seconds) const;
  // The tab bar segments' equal width for the offered width limits and the
  // labels' natural widths.
  Q_INVOKABLE double segmentWidth(double minWidth, double maxWidth, const QVariantList& labelWidths) const;

  // The thumb rectangle scaled by `scale`, its outer edge kept at the bar's
  // ends: `location` 0 leftmost, 1 rightmost, 2 in between.
  Q_INVOKABLE QRectF scaledThumb(const QRectF& thumb, double scale, int location) const;

  // The update dialog's sizes for a window `windowWidth` wide:
  // {horizontalInset, width, titleSize, subtitleSize, bodySize,
  // actionTextSize, actionHeight}.
  Q_INVOKABLE QVariantMap updateDialogLayout(double windowWidth) const;
  // The display name of the system the app runs on ("Linux", "macOS",
  // "Windows", "Android"; empty for others).
  Q_INVOKABLE QString platformName() const;

  // y of the cubic Bézier easing curve through (x1, y1) and (x2, y2) at
  // progress t (0..1): the kit's named curves for values that one
  // animation drives through different curves.
  Q_INVOKABLE double bezier(double x1, double y1, double x2, double y2, double t) const;

  // The window showing `item` (null while it is shown nowhere): sheets,
  // dialogs and popups are placed over its content.
  Q_INVOKABLE QQuickWindow* windowOf(QQuickItem* item) const;

 signals:
  void reducedMotionChanged();

 private:
  Kit() = default;
  bool reducedMotion_ = false;
};

}  // namespace norvane::widgets
