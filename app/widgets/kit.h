// The kit's C++ side for its QML components (`import Norvane.Widgets`,
// singleton `Kit`): card colours, emoji runs and placements.
#pragma once

#include <QtQml/qqmlregistration.h>

#include <QColor>
#include <QFont>
#include <QObject>
#include <QPointF>
#include <QQuickItem>
#include <QQuickWindow>
#include <QVariantList>
#include <QVariantMap>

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
  // The icon font's target glyph: a proxy group's default icon.
  Q_PROPERTY(QString defaultGroupGlyph READ defaultGroupGlyph CONSTANT)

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
  // Styled text of `text` with its emoji in the emoji font (EmojiText).
  Q_INVOKABLE QString emojiMarkup(const QString& text) const;
  Q_INVOKABLE QPointF overflowAwarePosition(QPointF anchor, double width, double height, double childWidth,
                                            double childHeight) const;
  Q_INVOKABLE double dialogContentWidth(double windowWidth) const;
  Q_INVOKABLE double dialogContentHeight(double windowHeight) const;

  bool reducedMotion() const { return reducedMotion_; }
  void setReducedMotion(bool on);
  // 0 while reduced motion is asked for, else `milliseconds`.
  Q_INVOKABLE int motionDuration(int milliseconds) const;
  // From now on reducedMotion follows the desktop's animation setting (on
  // Linux through `gsettings`, when installed); the app's root calls it once.
  Q_INVOKABLE void followDesktopMotionSetting();
  // From now on the theme's system brightness (what the "system" theme mode
  // shows) follows the desktop's colour preference (on Linux through
  // `gsettings`), else the platform's window colour; the root calls it once.
  Q_INVOKABLE void followDesktopColorScheme();

  QString defaultGroupGlyph() const;

  // The square focusable icon button's colours: {background, foreground,
  // overlay, outline, outlineWidth}.
  Q_INVOKABLE QVariantMap remoteFocusableColors(const norvane::theme::ColorScheme& scheme, bool disabled,
                                                bool focused) const;
  // The text-scale slider: its colours by name, the wash around the thumb and
  // the thumb's size by state.
  Q_INVOKABLE QVariantMap sliderColors(const norvane::theme::ColorScheme& scheme) const;
  Q_INVOKABLE QColor sliderOverlay(const norvane::theme::ColorScheme& scheme, bool dragged, bool hovered,
                                   bool focused) const;
  Q_INVOKABLE QSizeF sliderThumbSize(bool disabled, bool hovered, bool focused, bool pressed) const;
  // A bottom bar destination's label and icon colour.
  Q_INVOKABLE QColor navigationBarItemColor(const norvane::theme::ColorScheme& scheme, bool disabled,
                                            bool selected) const;
  // Text-style variants: lighter colours (alpha 204 and 153), bold,
  // monospaced, a size changed by `amount`.
  Q_INVOKABLE QColor toLight(const QColor& color) const;
  Q_INVOKABLE QColor toLighter(const QColor& color) const;
  Q_INVOKABLE QFont toBold(const QFont& font) const;
  Q_INVOKABLE QFont toJetBrainsMono(const QFont& font) const;
  Q_INVOKABLE QFont adjustSize(const QFont& font, int amount) const;
  // Where a scroll view goes when let go at `pixels` with `velocity`:
  // {kind: "none" | "snap" | "friction", target}.
  Q_INVOKABLE QVariantMap clampingBallistic(double pixels, double minExtent, double maxExtent, double velocity) const;
  // The app's scroll behaviour: whether a press of this device and pointer
  // kind (QInputDevice.DeviceType, PointingDevice.PointerType) may drag a
  // list, and whether a scrollable of this orientation gets the kit's
  // scroll bar on this system. Views apply it (Qt has no app-wide hook):
  //   ScrollBar.vertical: CommonScrollBar { visible: Kit.wrapsWithScrollBar(Qt.Vertical) }
  Q_INVOKABLE bool dragScrollAccepted(int deviceType, int pointerType) const;
  Q_INVOKABLE bool wrapsWithScrollBar(int orientation) const;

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
  // dialogs and popups are placed over its content. The window stays its
  // maker's: script never collects it.
  Q_INVOKABLE QQuickWindow* windowOf(QQuickItem* item) const;

 signals:
  void reducedMotionChanged();

 private:
  Kit() = default;
  bool reducedMotion_ = false;
};

}  // namespace norvane::widgets
