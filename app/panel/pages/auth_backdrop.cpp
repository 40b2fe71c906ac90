/*
 * Paints the sign-in brand panel and hero as layers of gradients and circles, with colours derived
 * from a ColorScheme and theme flags. AuthBackdrop holds the inputs; a changed input signals QML
 * and schedules a repaint, and paint picks the free functions for its part. The paint functions
 * take colours and opacities from the helpers and place their shapes in a rectangle from (0, 0) to
 * the given size.
 */
#include "app/panel/pages/auth_backdrop.h"

#include <QLinearGradient>
#include <QRadialGradient>
#include <algorithm>

#include "app/theme/color_ext.h"

namespace norvane::panel {
namespace {

double clamp01(double v) { return std::clamp(v, 0.0, 1.0); }

QColor orElse(const QColor& color, const QColor& fallback) { return color.isValid() ? color : fallback; }

QColor withAlpha(QColor color, double opacity) {
  color.setAlphaF(static_cast<float>(clamp01(opacity)));
  return color;
}

// `a` and `b` mixed, `t` of the way towards `b`.
QColor mix(const QColor& a, const QColor& b, double t) { return theme::blend(b, a, t); }

// Only the hue comes from `like`. The clamps matter because callers add to or scale the other
// parts: a saturation of 0.95 raised by 0.08 would be 1.03, outside the range Qt accepts.
QColor fromHsl(const QColor& like, double saturation, double lightness) {
  return QColor::fromHslF(like.hslHueF(), static_cast<float>(clamp01(saturation)),
                          static_cast<float>(clamp01(lightness)));
}

// Black mixed with `share` of `color`.
QColor tint(const QColor& color, double share) { return theme::blend(color, QColor(Qt::black), share); }

QColor accentOf(const ColorScheme& s, bool dark) {
  return dark ? authDarkAccentColor(s) : orElse(s.tertiary, s.secondary);
}

}  // namespace

QColor authDarkAccentColor(const ColorScheme& s) {
  const QColor mixed = mix(s.primary, orElse(s.secondary, s.primary), 0.38);
  // A mixed saturation of 0.50 and lightness of 0.70 give 0.45 and 0.73 here.
  return fromHsl(mixed, mixed.hslSaturationF() * 0.9, mixed.lightnessF() + 0.03);
}

std::array<QColor, 3> authLeftPanelGradientColors(const ColorScheme& s, bool dark) {
  if (dark) {
    const QColor surface = s.surface;
    // Each container role falls back to the plain surface, and the share of the accent colour
    // shrinks from 20 % through 14 % to 10 % across the panel.
    return {theme::blend(s.primary, orElse(s.surfaceContainerHighest, surface), 0.20),
            theme::blend(orElse(s.secondary, surface), orElse(s.surfaceContainerHigh, surface), 0.14),
            theme::blend(authDarkAccentColor(s), orElse(s.surfaceContainer, surface), 0.10)};
  }
  // The two end lightnesses are fixed, so they stay dark whatever the primary's own lightness. A
  // primary saturation of 0.70 gives 0.78 in the first corner and 0.60 in the last; the middle is
  // their midpoint with 26 % of the tertiary.
  const double saturation = s.primary.hslSaturationF();
  const QColor first = fromHsl(s.primary, saturation + 0.08, 0.14);
  const QColor third = fromHsl(s.primary, saturation * 0.86, 0.24);
  const QColor second = theme::blend(orElse(s.tertiary, s.secondary), mix(first, third, 0.5), 0.26);
  return {first, second, third};
}

AuthDecorOpacities authDecorOpacities(bool dark, bool ready) {
  if (dark) return ready ? AuthDecorOpacities{0.14, 0.10, 0.20, 0.14} : AuthDecorOpacities{0.09, 0.06, 0.16, 0.10};
  return ready ? AuthDecorOpacities{0.10, 0.07, 0.14, 0.10} : AuthDecorOpacities{0.06, 0.04, 0.10, 0.07};
}

std::array<double, 3> authScrimStrengths(bool dark, bool ready) {
  if (ready) return {0.26, 0.20, 0.16};
  return dark ? std::array<double, 3>{0.12, 0.10, 0.08} : std::array<double, 3>{0.08, 0.06, 0.04};
}

void paintAuthGradient(QPainter& painter, QSizeF size, const ColorScheme& scheme, bool dark) {
  const auto colors = authLeftPanelGradientColors(scheme, dark);
  const QRectF area(QPointF(), size);
  painter.fillRect(area, colors[0]);
  QLinearGradient gradient(area.topLeft(), area.bottomRight());
  gradient.setColorAt(0, colors[0]);
  gradient.setColorAt(0.5, colors[1]);
  gradient.setColorAt(1, colors[2]);
  painter.fillRect(area, gradient);
}

void paintAuthDecor(QPainter& painter, QSizeF size, const ColorScheme& scheme, bool dark, bool ready) {
  const double s = std::min(size.width(), size.height());
  // All shapes scale with the shorter side, so a zero or negative side leaves nothing to draw.
  if (s <= 0) return;
  const QRectF area(QPointF(), size);
  const AuthDecorOpacities o = authDecorOpacities(dark, ready);
  painter.save();
  painter.setClipRect(area);
  painter.setRenderHint(QPainter::Antialiasing);
  QLinearGradient wash(area.topRight(), area.bottomLeft());
  wash.setColorAt(0, withAlpha(orElse(scheme.secondary, scheme.primary), o.washSecondary));
  // Qt blends gradient stops premultiplied by default, so fading to transparent black adds no
  // grey.
  wash.setColorAt(0.5, Qt::transparent);
  wash.setColorAt(1, withAlpha(scheme.primary, o.washPrimary));
  painter.fillRect(area, wash);
  painter.setPen(Qt::NoPen);
  painter.setBrush(withAlpha(scheme.primary, o.firstCircle));
  // In a 200 by 200 area this centre is (20, 20) and the radius 56, so the clip cuts the circle at
  // the top left; the second sits at (180, 180) with radius 40.
  painter.drawEllipse(QPointF(0.1 * s, 0.1 * s), 0.28 * s, 0.28 * s);
  painter.setBrush(withAlpha(accentOf(scheme, dark), o.secondCircle));
  painter.drawEllipse(QPointF(size.width() - 0.1 * s, size.height() - 0.1 * s), 0.2 * s, 0.2 * s);
  painter.restore();
}

void paintAuthScrim(QPainter& painter, QSizeF size, const ColorScheme& scheme, bool dark, bool ready) {
  if (size.isEmpty()) return;
  const QRectF area(QPointF(), size);
  const auto strength = authScrimStrengths(dark, ready);
  const QColor primary = tint(scheme.primary, dark ? 0.16 : 0.10);
  const QColor secondary = tint(orElse(scheme.secondary, scheme.primary), dark ? 0.12 : 0.08);
  const QColor accent = tint(accentOf(scheme, dark), dark ? 0.14 : 0.13);

  QLinearGradient vertical(area.topLeft(), area.bottomLeft());
  vertical.setColorAt(0, withAlpha(primary, strength[0]));
  vertical.setColorAt(0.35, Qt::transparent);
  // Equal strength at this stop and the next holds the shade level over the bottom 30 %, after it
  // has risen from clear at 35 %.
  vertical.setColorAt(0.70, withAlpha(secondary, strength[0]));
  vertical.setColorAt(1, withAlpha(secondary, strength[0]));
  painter.fillRect(area, vertical);

  QLinearGradient diagonal(area.topLeft(), area.bottomRight());
  diagonal.setColorAt(0, withAlpha(primary, strength[1]));
  diagonal.setColorAt(0.34, withAlpha(secondary, strength[1]));
  diagonal.setColorAt(0.72, Qt::transparent);
  diagonal.setColorAt(1, Qt::transparent);
  painter.fillRect(area, diagonal);

  // The glow sits slightly below the middle: for 300 by 200 the centre is (150, 106) and the
  // radius 156. Beyond the radius the clear last stop continues.
  const QPointF centre(size.width() / 2, size.height() / 2 * 1.06);
  QRadialGradient glow(centre, 0.78 * std::min(size.width(), size.height()));
  glow.setColorAt(0, withAlpha(accent, strength[2]));
  glow.setColorAt(1, Qt::transparent);
  painter.fillRect(area, glow);
}

void paintAuthHeroDecor(QPainter& painter, QSizeF size) {
  const double w = size.width();
  const double h = size.height();
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(withAlpha(Qt::white, 0.06));
  // At 400 by 200 this circle has its centre at (360, 32) and a radius of 68, so it runs past the
  // right and top edges.
  painter.drawEllipse(QPointF(0.9 * w, 0.16 * h), 0.34 * h, 0.34 * h);
  painter.drawEllipse(QPointF(-0.04 * w, 0.86 * h), 0.42 * h, 0.42 * h);
  painter.setBrush(withAlpha(Qt::white, 0.04));
  painter.drawEllipse(QPointF(0.14 * w, 0.04 * h), 0.2 * h, 0.2 * h);
  painter.setBrush(Qt::NoBrush);
  painter.setPen(QPen(withAlpha(Qt::white, 0.10), 1.4));
  painter.drawEllipse(QPointF(0.84 * w, 0.88 * h), 0.24 * h, 0.24 * h);
  painter.restore();
}

AuthBackdrop::AuthBackdrop(QQuickItem* parent) : QQuickPaintedItem(parent) {}

void AuthBackdrop::changed() {
  emit inputsChanged();
  update();
}

void AuthBackdrop::setPart(const QString& part) {
  // Equal values stop here, so a QML binding that writes the same value again causes no signal or
  // repaint; the other setters do the same.
  if (part_ == part) return;
  part_ = part;
  changed();
}

void AuthBackdrop::setColorScheme(const ColorScheme& scheme) {
  if (scheme_ == scheme) return;
  scheme_ = scheme;
  changed();
}

void AuthBackdrop::setDark(bool dark) {
  if (dark_ == dark) return;
  dark_ = dark;
  changed();
}

void AuthBackdrop::setCarouselReady(bool ready) {
  if (ready_ == ready) return;
  ready_ = ready;
  changed();
}

void AuthBackdrop::paint(QPainter* painter) {
  const QSizeF area = size();
  // The scrim returns before the gradient, whose fill would cover whatever lies beneath the item.
  if (part_ == QLatin1String("scrim")) return paintAuthScrim(*painter, area, scheme_, dark_, ready_);
  paintAuthGradient(*painter, area, scheme_, dark_);
  if (part_ == QLatin1String("hero")) return paintAuthHeroDecor(*painter, area);
  // Any part other than "scrim" and "hero" ends with the decoration.
  paintAuthDecor(*painter, area, scheme_, dark_, ready_);
}

}  // namespace norvane::panel
