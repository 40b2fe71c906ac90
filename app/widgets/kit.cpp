/*
 * Gives QML one shared object through which it reaches the widget library's C++ rules for colours,
 * sizes, scrolling, menus and layout. Most methods convert script values to C++ types, call the
 * free function that holds the rule, and turn the result back, with structs becoming maps read by
 * key. The object itself holds the reduced-motion state, which can follow the desktop's setting,
 * while the desktop's dark preference is passed on to the theme.
 */
#include "app/widgets/kit.h"

#include <QCoreApplication>
#include <QEasingCurve>
#include <QGuiApplication>
#include <QPalette>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSysInfo>

#include "app/theme/theme.h"
#include "app/widgets/card_style.h"
#include "app/widgets/context_menu.h"
#include "app/widgets/control_styles.h"
#include "app/widgets/desktop_settings.h"
#include "app/widgets/emoji_segments.h"
#include "app/widgets/kit_fonts.h"
#include "app/widgets/placement.h"
#include "app/widgets/scroll_physics.h"
#include "app/widgets/tab_bar_math.h"

void qml_register_types_Norvane_Widgets();

namespace norvane::widgets {
namespace {
CardType typeOf(bool filled) { return filled ? CardType::filled : CardType::plain; }
}  // namespace

Kit* Kit::instance() {
  // The lambda runs once, at the first call, so the fonts are installed before the object is
  // handed out.
  static Kit* const kit = [] {
    installKitFonts();
    auto* k = new Kit;
    // Without this, the QML engine could take the object for its own and delete it while C++ still
    // uses it.
    QQmlEngine::setObjectOwnership(k, QQmlEngine::CppOwnership);
    return k;
  }();
  return kit;
}

// The form QML looks for in a singleton type; both engines are ignored, so script and C++ get the
// same object.
Kit* Kit::create(QQmlEngine*, QJSEngine*) { return instance(); }

void Kit::setReducedMotion(bool on) {
  if (on == reducedMotion_) return;
  reducedMotion_ = on;
  emit reducedMotionChanged();
}

// A duration of 0 makes an animation reach its end at once, so callers need no separate path for
// reduced motion.
int Kit::motionDuration(int milliseconds) const { return reducedMotion_ ? 0 : milliseconds; }

void Kit::followDesktopMotionSetting() {
  static DesktopSettingWatcher* watcher = nullptr;
  // One watcher for the process: further calls change nothing.
  if (watcher) return;
  // Owned by the application, so that the watching process ends with it.
  watcher = new DesktopSettingWatcher(
      QStringLiteral("enable-animations"), parseEnableAnimations, [this](bool enabled) { setReducedMotion(!enabled); },
      QCoreApplication::instance());
  watcher->start(DesktopSettingWatcher::findTool());
}

void Kit::followDesktopColorScheme() {
  static DesktopSettingWatcher* watcher = nullptr;
  if (watcher) return;
  theme::Theme* theme = theme::Theme::instance();
  // Qt 6.4 has no colour-scheme query: without a desktop preference, the
  // platform's window colour tells.
  theme->setSystemDark(QGuiApplication::palette().color(QPalette::Window).lightness() < 128);
  watcher = new DesktopSettingWatcher(
      QStringLiteral("color-scheme"), parsePrefersDark, [theme](bool dark) { theme->setSystemDark(dark); },
      QCoreApplication::instance());
  watcher->start(DesktopSettingWatcher::findTool());
}

QString Kit::defaultGroupGlyph() const { return QString(QChar(kDefaultGroupGlyph)); }

QVariantMap Kit::remoteFocusableColors(const theme::ColorScheme& scheme, bool disabled, bool focused) const {
  const FocusableButtonColors c = remoteFocusableIconButtonColors(scheme, disabled, focused);
  // QML reads these by name, so a renamed key breaks its readers without a compile error.
  return {{QStringLiteral("background"), c.background},
          {QStringLiteral("foreground"), c.foreground},
          {QStringLiteral("overlay"), c.overlay},
          {QStringLiteral("outline"), c.outline},
          {QStringLiteral("outlineWidth"), c.outlineWidth}};
}

QVariantMap Kit::sliderColors(const theme::ColorScheme& scheme) const {
  // The namespace is needed: inside the class the plain name finds the method of the same name and
  // hides the free function. The same holds for the other calls written this way.
  const SliderColors c = widgets::sliderColors(scheme);
  return {{QStringLiteral("activeTrack"), c.activeTrack},
          {QStringLiteral("inactiveTrack"), c.inactiveTrack},
          {QStringLiteral("secondaryActiveTrack"), c.secondaryActiveTrack},
          {QStringLiteral("disabledActiveTrack"), c.disabledActiveTrack},
          {QStringLiteral("disabledInactiveTrack"), c.disabledInactiveTrack},
          {QStringLiteral("activeTickMark"), c.activeTickMark},
          {QStringLiteral("inactiveTickMark"), c.inactiveTickMark},
          {QStringLiteral("disabledActiveTickMark"), c.disabledActiveTickMark},
          {QStringLiteral("disabledInactiveTickMark"), c.disabledInactiveTickMark},
          {QStringLiteral("valueIndicator"), c.valueIndicator},
          {QStringLiteral("valueIndicatorText"), c.valueIndicatorText}};
}

QColor Kit::sliderOverlay(const theme::ColorScheme& scheme, bool dragged, bool hovered, bool focused) const {
  // Only these three states are named; the others keep the defaults of the struct.
  return widgets::sliderOverlay(scheme, SliderState{.hovered = hovered, .focused = focused, .dragged = dragged});
}

QSizeF Kit::sliderThumbSize(bool disabled, bool hovered, bool focused, bool pressed) const {
  // Filled by position, so the arguments must stay in the order of the struct's fields.
  return widgets::sliderThumbSize(SliderState{disabled, hovered, focused, pressed, false});
}

QColor Kit::navigationBarItemColor(const theme::ColorScheme& scheme, bool disabled, bool selected) const {
  return widgets::navigationBarItemColor(scheme, disabled, selected);
}

QColor Kit::toLight(const QColor& color) const { return widgets::toLight(color); }
QColor Kit::toLighter(const QColor& color) const { return widgets::toLighter(color); }
QFont Kit::toBold(const QFont& font) const { return widgets::toBold(font); }
QFont Kit::toJetBrainsMono(const QFont& font) const { return widgets::toJetBrainsMono(font); }
QFont Kit::adjustSize(const QFont& font, int amount) const { return widgets::adjustSize(font, amount); }

QVariantMap Kit::clampingBallistic(double pixels, double minExtent, double maxExtent, double velocity) const {
  const Ballistic b = widgets::clampingBallistic({pixels, minExtent, maxExtent}, velocity);
  // Indexed by the numeric value of the kind, so the names must stay in the order of that enum,
  // and a new kind needs a name here.
  static const char* const kKinds[] = {"none", "snap", "friction"};
  return {{QStringLiteral("kind"), QString::fromLatin1(kKinds[static_cast<int>(b.kind)])},
          {QStringLiteral("target"), b.target}};
}

bool Kit::dragScrollAccepted(int deviceType, int pointerType) const {
  // Script passes enum values as plain integers; the casts do not check them, so callers must pass
  // values of the Qt enums.
  return widgets::dragScrollAccepted(static_cast<QInputDevice::DeviceType>(deviceType),
                                     static_cast<QPointingDevice::PointerType>(pointerType));
}

bool Kit::wrapsWithScrollBar(int orientation) const {
  // The running system is supplied here, which keeps the rule a plain function of its arguments.
  return widgets::wrapsWithScrollBar(static_cast<Qt::Orientation>(orientation), QSysInfo::productType());
}

QStringList Kit::contextMenuEntries(bool hasSelection, bool selectionCoversAll, bool readOnly) const {
  return widgets::contextMenuEntries(hasSelection, selectionCoversAll, readOnly);
}

double Kit::thumbSpring(double seconds) const { return ThumbSpring::value(seconds); }

double Kit::segmentWidth(double minWidth, double maxWidth, const QVariantList& labelWidths) const {
  std::vector<double> widths;
  // An entry that is no number becomes 0 but keeps its place, so there are as many widths as
  // labels.
  for (const QVariant& w : labelWidths) widths.push_back(w.toDouble());
  return widgets::segmentWidth(minWidth, maxWidth, widths);
}

QRectF Kit::scaledThumb(const QRectF& thumb, double scale, int location) const {
  // The location arrives as an integer and must be a value of the segment enum; it is not checked.
  return widgets::scaledThumb(thumb, scale, static_cast<SegmentLocation>(location));
}

QVariantMap Kit::updateDialogLayout(double windowWidth) const {
  const UpdateDialogLayout l = resolveUpdateDialogLayout(windowWidth);
  return {{QStringLiteral("horizontalInset"), l.horizontalInset},
          {QStringLiteral("width"), l.width},
          {QStringLiteral("titleSize"), l.titleSize},
          {QStringLiteral("subtitleSize"), l.subtitleSize},
          {QStringLiteral("bodySize"), l.bodySize},
          {QStringLiteral("actionTextSize"), l.actionTextSize},
          {QStringLiteral("actionHeight"), l.actionHeight}};
}

QString Kit::platformName() const {
#if defined(Q_OS_MACOS)
  return QStringLiteral("macOS");
#elif defined(Q_OS_WIN)
  return QStringLiteral("Windows");
#elif defined(Q_OS_ANDROID)
  return QStringLiteral("Android");
#elif defined(Q_OS_LINUX)
  return QStringLiteral("Linux");
#else
  return {};
#endif
}

double Kit::bezier(double x1, double y1, double x2, double y2, double t) const {
  QEasingCurve curve(QEasingCurve::BezierSpline);
  // The curve runs from (0, 0) to (1, 1), with the two given points as its handles.
  curve.addCubicBezierSegment({x1, y1}, {x2, y2}, {1, 1});
  // The argument is progress along the horizontal axis, not the curve's own parameter. With
  // handles on the diagonal, such as (0, 0) and (1, 1), 0.25 gives about 0.25.
  return curve.valueForProgress(t);
}

QQuickWindow* Kit::windowOf(QQuickItem* item) const {
  // An item that is null or not yet in a window yields null.
  QQuickWindow* window = item ? item->window() : nullptr;
  // A parentless object returned to script becomes the script's to delete
  // unless its owner is named; the window belongs to whoever made it.
  if (window) QQmlEngine::setObjectOwnership(window, QQmlEngine::CppOwnership);
  return window;
}

void Kit::registerQmlTypes() {
  // Nothing is called here. Taking the address makes the linker keep the registration code, which
  // it could drop from a static library, and volatile stops the compiler from removing the unused
  // pointer.
  static void (*const volatile keep)() = &qml_register_types_Norvane_Widgets;
  (void)keep;
}

QColor Kit::cardBackground(const theme::ColorScheme& scheme, bool filled, bool selected, bool pressed, bool hovered,
                           bool focused) const {
  return widgets::cardBackground(scheme, typeOf(filled), selected, {pressed, hovered, focused});
}

QColor Kit::cardForeground(const theme::ColorScheme& scheme, bool selected) const {
  return widgets::cardForeground(scheme, selected);
}

QColor Kit::cardOutline(const theme::ColorScheme& scheme, bool filled, bool selected, bool pressed, bool hovered,
                        bool focused) const {
  // The rule may give no outline; script gets a transparent colour then, so a binding has a valid
  // colour either way.
  return widgets::cardOutline(scheme, typeOf(filled), selected, {pressed, hovered, focused})
      .value_or(QColor(Qt::transparent));
}

QString Kit::emojiMarkup(const QString& text) const { return widgets::emojiMarkup(text); }

QPointF Kit::overflowAwarePosition(QPointF anchor, double width, double height, double childWidth,
                                   double childHeight) const {
  return widgets::overflowAwarePosition(anchor, {width, height}, {childWidth, childHeight});
}

// The other dimension is passed as 0, here and below, so this relies on the limits treating width
// and height independently.
double Kit::dialogContentWidth(double windowWidth) const { return dialogContentLimits({windowWidth, 0}).width(); }
double Kit::dialogContentHeight(double windowHeight) const { return dialogContentLimits({0, windowHeight}).height(); }

}  // namespace norvane::widgets
