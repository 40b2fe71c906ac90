/*
 * Turns a text scale factor into layout spacings and text sizes. Spacings go through ap, which
 * applies half of the change, while Measure scales the font itself by the whole factor before
 * measuring. A Measure keeps its styles and factor for life, so its cached heights never go stale;
 * another scale needs another Measure.
 */
#include "app/tools/measure.h"

#include <QFontMetricsF>
#include <QGuiApplication>
#include <QScreen>
#include <QStringList>
#include <algorithm>

namespace norvane {

double ap(double value, double textScaleFactor) { return value * ((textScaleFactor - 1) * 0.5 + 1); }

// The lower bound keeps zero rows at 0, where the formula alone would give −16.
double getWidgetHeight(int rows, double textScaleFactor) {
  return ap(std::max(0.0, 96.0 * rows - 16), textScaleFactor);
}

QMarginsF listHeaderPadding(double textScaleFactor) {
  return {ap(16, textScaleFactor), ap(24, textScaleFactor), ap(8, textScaleFactor), ap(8, textScaleFactor)};
}

QMarginsF baseInfoEdgeInsets(double textScaleFactor) {
  const double inset = ap(16, textScaleFactor);
  return {inset, inset, inset, inset};
}

double defaultTextScaleFactor() {
  // The first call fixes the value for the whole process, so it has to come after the application
  // object and its screen exist; otherwise 1 stays.
  static const double factor = [] {
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr) return 1.0;
    const double dpi = screen->logicalDotsPerInch();
    return dpi > 0 ? dpi / 96.0 : 1.0;
  }();
  return factor;
}

Measure::Measure(QHash<QString, QFont> styles, double textScaleFactor)
    : styles_(std::move(styles)), factor_(textScaleFactor) {}

QSizeF Measure::computeTextSize(const QString& text, const QFont& font, int maxLines) const {
  QFont scaled = font;
  // A font sized in pixels reports a point size of −1, so the size is scaled in the unit it was
  // set in.
  if (scaled.pointSizeF() > 0) {
    scaled.setPointSizeF(scaled.pointSizeF() * factor_);
  } else if (scaled.pixelSize() > 0) {
    scaled.setPixelSize(std::max(1, qRound(scaled.pixelSize() * factor_)));
  }
  const QFontMetricsF metrics(scaled);
  // Empty text still splits into one empty line: width 0, height of one line.
  QStringList lines = text.split(QLatin1Char('\n'));
  if (maxLines > 0 && lines.size() > maxLines) lines = lines.mid(0, maxLines);
  double width = 0;
  for (const QString& line : lines) width = std::max(width, metrics.horizontalAdvance(line));
  return QSizeF(width, metrics.lineSpacing() * static_cast<double>(lines.size()));
}

double Measure::styleHeight(const QString& style) {
  // An unknown style name is measured with a default-constructed font and cached like the others.
  auto it = cache_.constFind(style);
  if (it != cache_.constEnd()) return *it;
  const double height = computeTextSize(QStringLiteral("X"), styles_.value(style)).height();
  cache_.insert(style, height);
  return height;
}

}  // namespace norvane
