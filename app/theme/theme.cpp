/*
 * Theme inputs are turned here into a colour scheme, component styles and a text scale, held by
 * one object for the whole process. Inputs arrive through the setters or, several together,
 * through applyThemeProps, and both paths end in rebuild. That recomputes the outputs and
 * announces them only if the scheme or scale differs. The colour helpers at the end mostly forward
 * to free functions.
 */
#include "app/theme/theme.h"

#include <QQmlEngine>

#include "app/enum/enums.h"
#include "app/models/settings_parts.h"
#include "app/models/view_state.h"
#include "app/theme/client_theme.h"
#include "app/theme/color_ext.h"
#include "app/theme/component_theme.h"
#include "app/tools/measure.h"

// Declared outside the namespace because the definition has global scope; inside, it would name a
// different function.
void qml_register_types_Norvane_Theme();

namespace norvane::theme {
namespace {

// QML can write any string here, so an unknown word falls back to content.
DynamicSchemeVariant variantOf(const QString& word) {
  return enumFromWord<DynamicSchemeVariant>(word.toStdString()).value_or(DynamicSchemeVariant::content);
}

}  // namespace

// Builds a scheme from the defaults, so readers find a complete one before any settings arrive.
Theme::Theme() { rebuild(); }

Theme* Theme::instance() {
  // Never deleted, so the pointer stays valid through program exit.
  static Theme* const theme = new Theme;
  return theme;
}

Theme* Theme::create(QQmlEngine*, QJSEngine*) {
  Theme* theme = instance();
  // Without this an engine would own the singleton and delete it on teardown, though other engines
  // and C++ still use it.
  QJSEngine::setObjectOwnership(theme, QJSEngine::CppOwnership);
  return theme;
}

void Theme::registerQmlTypes() {
  // The volatile pointer forces a real reference to the function, so the linker cannot drop the
  // object file that defines it.
  static void (*const volatile keep)() = &qml_register_types_Norvane_Theme;
  (void)keep;
}

// Writes the fields directly rather than through the setters, so five settings cost one signal and
// one rebuild. The platform's brightness and text factor are left alone.
void Theme::applyThemeProps(const ThemeProps& props) {
  // No colour becomes an invalid QColor, which rebuild replaces with the default accent.
  seed_ = props.primaryColor ? QColor::fromRgba(static_cast<QRgb>(*props.primaryColor)) : QColor();
  variant_ = QString::fromUtf8(enumWord(props.schemeVariant));
  mode_ = QString::fromUtf8(enumWord(props.themeMode));
  pureBlack_ = props.pureBlack;
  textScaleEnabled_ = props.textScale.enable;
  textScaleSetting_ = props.textScale.scale;
  emit inputsChanged();
  rebuild();
}

template <typename T>
void Theme::setInput(T& field, const T& value) {
  if (field == value) return;
  field = value;
  // Sent before the rebuild, so a handler sees the new input but still the old scheme.
  emit inputsChanged();
  rebuild();
}

void Theme::setSeedColor(const QColor& color) { setInput(seed_, color); }
void Theme::setSchemeVariant(const QString& variant) { setInput(variant_, variant); }
void Theme::setThemeMode(const QString& mode) { setInput(mode_, mode); }
void Theme::setPureBlack(bool on) { setInput(pureBlack_, on); }
void Theme::setSystemDark(bool dark) { setInput(systemDark_, dark); }
void Theme::setTextScaleEnabled(bool on) { setInput(textScaleEnabled_, on); }
void Theme::setTextScaleSetting(double scale) { setInput(textScaleSetting_, scale); }
void Theme::setSystemTextScale(double factor) { setInput(systemTextScale_, factor); }

void Theme::rebuild() {
  // Any mode word other than dark or light follows the system.
  const bool dark = mode_ == QLatin1String("dark") || (mode_ != QLatin1String("light") && systemDark_);
  const QRgb seed = seed_.isValid() ? seed_.rgba() : kDefaultAccent;
  ColorScheme scheme = clientTheme(seed, dark, variantOf(variant_), pureBlack_);
  const double scale = effectiveTextScale(TextScale{textScaleEnabled_, textScaleSetting_}, systemTextScale_);
  // An input can change without effect: systemDark makes no difference while the mode is light.
  if (scheme == scheme_ && scale == textScale_) return;
  scheme_ = std::move(scheme);
  // Reads scheme_, since the local scheme has been moved from. All outputs are set before the
  // signal, so handlers never see a mixture.
  components_ = componentTheme(scheme_);
  textScale_ = scale;
  emit themeChanged();
}

ColorScheme Theme::schemeForSeed(const QColor& seed) const {
  // Takes the brightness from the scheme in effect and stores nothing, so it suits previews.
  return clientTheme(seed.isValid() ? seed.rgba() : kDefaultAccent, scheme_.dark, variantOf(variant_), pureBlack_);
}

double Theme::apFactor() const { return norvane::ap(1.0, textScale_); }

QString Theme::viewModeForWidth(double width) const {
  // The qualifier is needed: unqualified, the name would find this member instead of the free
  // function.
  return QString::fromUtf8(enumName(norvane::viewModeForWidth(width)));
}

QColor Theme::blend(const QColor& color, const QColor& base, double opacity) const {
  return theme::blend(color, base, opacity);
}
QColor Theme::withOpacity(const QColor& color, double opacity) const { return theme::withOpacity(color, opacity); }
QColor Theme::opacity0(const QColor& c) const { return withAlpha(c, Opacity::opacity0); }
QColor Theme::opacity10(const QColor& c) const { return withAlpha(c, Opacity::opacity10); }
QColor Theme::opacity15(const QColor& c) const { return withAlpha(c, Opacity::opacity15); }
QColor Theme::opacity30(const QColor& c) const { return withAlpha(c, Opacity::opacity30); }
QColor Theme::opacity38(const QColor& c) const { return withAlpha(c, Opacity::opacity38); }
QColor Theme::opacity50(const QColor& c) const { return withAlpha(c, Opacity::opacity50); }
QColor Theme::opacity60(const QColor& c) const { return withAlpha(c, Opacity::opacity60); }
QColor Theme::opacity80(const QColor& c) const { return withAlpha(c, Opacity::opacity80); }
QColor Theme::lighten(const QColor& color, double amount) const { return theme::lighten(color, amount); }
QColor Theme::darken(const QColor& color, int amount) const { return norvane::darken(color, amount); }
QColor Theme::blendDarken(const QColor& color, double factor) const {
  // The result depends on the current brightness, which a QML binding does not track through this
  // call; it must also read a notifying property to follow theme changes.
  return theme::blendDarken(color, factor, scheme_.dark);
}
QString Theme::hex(const QColor& color) const { return theme::hex(color); }

}  // namespace norvane::theme
