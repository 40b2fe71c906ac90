/*
 * Exposes the theme record of the provider container to QML. Getters read the container on each
 * call and keep no copy, while setters go through a container update. The subscription turns a
 * provider change into `changed`, the one signal the notifying properties share. Colours cross to
 * QML as doubles and are cut to 32 bits on the way back; enum values cross as names, and an
 * unknown name writes nothing.
 */
#include "app/views/config/theme_settings.h"

#include "app/enum/enum_words.h"
#include "app/providers/app_store.h"
#include "app/providers/config_notifiers.h"
#include "app/views/config/theme_colors.h"

namespace norvane::config {
namespace {

QString word(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// Covers both QML's undefined, which arrives as an invalid QVariant, and its null, which arrives
// as a valid one holding a null pointer.
bool absent(const QVariant& value) { return !value.isValid() || value.isNull(); }

// The cast goes to 64 bits because an opaque colour does not fit a signed 32-bit integer:
// 0xFF4A90E2 is 4283076834, above 2147483647.
std::int64_t argbOf(double value) { return static_cast<std::int64_t>(value) & 0xFFFFFFFFLL; }

}  // namespace

ThemeSettings::ThemeSettings(QObject* parent) : ThemeSettings(appContainer(), parent) {}

// The container is held by reference and must outlive this object.
ThemeSettings::ThemeSettings(ProviderContainer& container, QObject* parent) : QObject(parent), container_(container) {
  subscriptions_.push_back(
      container_.listen(themeSettingProvider(), [this](const auto&, const auto&) { emit changed(); }));
}

// The edit runs on the update's own copy of the record, so the fields it does not touch keep the
// values they have at that moment.
template <class F>
void ThemeSettings::change(F&& edit) {
  container_.update(themeSettingProvider(), [&](ThemeProps theme) {
    edit(theme);
    return theme;
  });
}

QString ThemeSettings::themeMode() const { return word(enumName(container_.read(themeSettingProvider()).themeMode)); }

QVariant ThemeSettings::primaryColor() const {
  const auto& color = container_.read(themeSettingProvider()).primaryColor;
  // A double holds every 32-bit value exactly, so the colour survives the trip through a
  // JavaScript number.
  return color ? QVariant(static_cast<double>(*color)) : QVariant();
}

QVariantList ThemeSettings::colors() const {
  QVariantList out;
  for (const std::int64_t color : container_.read(themeSettingProvider()).primaryColors)
    out << static_cast<double>(color);
  return out;
}

// The leading entry has to be an explicit null, since a default QVariant would reach QML as
// undefined. It also shifts the list by one: choice 1 is colour 0.
QVariantList ThemeSettings::choices() const { return QVariantList{QVariant::fromValue(nullptr)} + colors(); }

QString ThemeSettings::schemeVariant() const {
  return word(enumName(container_.read(themeSettingProvider()).schemeVariant));
}

QStringList ThemeSettings::schemeVariants() const {
  QStringList out;
  for (const DynamicSchemeVariant variant : enumValues<DynamicSchemeVariant>()) out << word(enumName(variant));
  return out;
}

bool ThemeSettings::pureBlack() const { return container_.read(themeSettingProvider()).pureBlack; }
bool ThemeSettings::textScaleEnabled() const { return container_.read(themeSettingProvider()).textScale.enable; }
double ThemeSettings::textScale() const { return container_.read(themeSettingProvider()).textScale.scale; }
bool ThemeSettings::colorsAtDefaults() const { return themeColorsAtDefaults(container_.read(themeSettingProvider())); }

void ThemeSettings::setThemeMode(const QString& mode) {
  const auto value = enumFromName<ThemeMode>(mode.toStdString());
  if (value) change([&](ThemeProps& t) { t.themeMode = *value; });
}

void ThemeSettings::setPrimaryColor(const QVariant& argb) {
  std::optional<std::int64_t> color;
  // An absent value is a choice here, so it is written as an empty optional instead of being
  // ignored.
  if (!absent(argb)) color = argbOf(argb.toDouble());
  change([&](ThemeProps& t) { t.primaryColor = color; });
}

void ThemeSettings::setSchemeVariant(const QVariant& variant) {
  if (absent(variant)) return;
  const auto value = enumFromName<DynamicSchemeVariant>(variant.toString().toStdString());
  if (value) change([&](ThemeProps& t) { t.schemeVariant = *value; });
}

void ThemeSettings::setPureBlack(bool on) {
  change([&](ThemeProps& t) { t.pureBlack = on; });
}
void ThemeSettings::setTextScaleEnabled(bool on) {
  change([&](ThemeProps& t) { t.textScale.enable = on; });
}
void ThemeSettings::setTextScale(double scale) {
  change([&](ThemeProps& t) { t.textScale.scale = scale; });
}

bool ThemeSettings::addColor(double argb) {
  const auto added = addThemeColor(container_.read(themeSettingProvider()), argbOf(argb));
  if (!added) return false;
  // The update ignores its argument and stores the record built from the read above, so nothing
  // may write the theme between the two calls.
  container_.update(themeSettingProvider(), [&](const ThemeProps&) { return *added; });
  return true;
}

void ThemeSettings::deleteColor(double argb) {
  change([&](ThemeProps& t) { t = deleteThemeColor(t, argbOf(argb)); });
}

void ThemeSettings::resetColors() {
  change([](ThemeProps& t) { t = resetThemeColors(t); });
}

QColor ThemeSettings::color(const QVariant& argb) const {
  if (absent(argb)) return {};
  // fromRgba keeps the alpha byte; the QColor constructor that takes a QRgb would ignore it and
  // make the colour opaque.
  return QColor::fromRgba(static_cast<QRgb>(argbOf(argb.toDouble())));
}

double ThemeSettings::argb(const QColor& color) const { return static_cast<double>(color.rgba()); }

int ThemeSettings::columns(double width) const { return themeColorColumns(width); }
double ThemeSettings::side(double width) const { return themeColorSide(width); }

}  // namespace norvane::config
