/*
 * Measures the text styles once per text scale and shares the result with C++ and QML through one
 * object. A theme change runs refresh, which takes new line heights and emits `changed` only when
 * the scale differs; the height getters then compute from the stored lines.
 */
#include "app/views/proxies/proxies_metrics.h"

#include <QJSEngine>

#include "app/enum/enum_words.h"
#include "app/theme/theme.h"
#include "app/theme/theme_manager.h"
#include "app/tools/measure.h"

void qml_register_types_Norvane_Proxies();

namespace norvane::proxies {

LineHeights currentLineHeights() {
  // Measured once per text scale: every card and header reads these.
  static double cachedScale = -1;
  static LineHeights cached;
  const double scale = theme::Theme::instance()->textScale();
  if (scale != cachedScale) {
    Measure measure(theme::textThemeFonts(), scale);
    cached = {measure.bodyMediumHeight(), measure.bodySmallHeight(), measure.labelSmallHeight(),
              measure.titleMediumHeight()};
    cachedScale = scale;
  }
  return cached;
}

ProxiesMetrics::ProxiesMetrics() {
  refresh();
  connect(theme::Theme::instance(), &theme::Theme::themeChanged, this, &ProxiesMetrics::refresh);
}

void ProxiesMetrics::refresh() {
  const double scale = theme::Theme::instance()->textScale();
  if (scale == scale_) return;
  scale_ = scale;
  // The lines are replaced before the signal, since bindings read them again as soon as it fires.
  lines_ = currentLineHeights();
  emit changed();
}

ProxiesMetrics* ProxiesMetrics::instance() {
  static ProxiesMetrics* metrics = new ProxiesMetrics();
  return metrics;
}

ProxiesMetrics* ProxiesMetrics::create(QQmlEngine*, QJSEngine*) {
  ProxiesMetrics* metrics = instance();
  // The engine would otherwise take ownership of the object and could delete the instance C++
  // still uses.
  QJSEngine::setObjectOwnership(metrics, QJSEngine::CppOwnership);
  return metrics;
}

void ProxiesMetrics::registerQmlTypes() {
  // The volatile pointer forces a real reference to the registration function, so the linker
  // cannot drop it.
  static void (*const volatile keep)() = &qml_register_types_Norvane_Proxies;
  (void)keep;
}

double ProxiesMetrics::itemHeight(const QString& cardType) const {
  // An unknown name falls back to the expand height.
  const auto type = enumFromName<ProxyCardType>(cardType.toStdString()).value_or(ProxyCardType::expand);
  return getItemHeight(type, lines_);
}

}  // namespace norvane::proxies
