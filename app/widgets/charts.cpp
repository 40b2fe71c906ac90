/*
 * Paints the line and donut charts from QML lists, using a shared progress that runs from 0 to 1.
 * A setter keeps the previous data beside the new and calls restart(); every animation step then
 * stores the progress and requests a repaint, and paint() blends the two data sets with the
 * chart_math functions. The first data set is not animated: progress starts at 1 and old and new
 * data are the same.
 */
#include "app/widgets/charts.h"

#include <QLinearGradient>
#include <QPainter>

#include "app/theme/color_ext.h"
#include "app/theme/theme.h"

namespace norvane::widgets {

AnimatedChart::AnimatedChart(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setAntialiasing(true);
  animation_.setStartValue(0.0);
  animation_.setEndValue(1.0);
  connect(&animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    progress_ = v.toDouble();
    emit progressChanged();
    update();
  });
}

void AnimatedChart::setDuration(int ms) {
  if (ms == duration_) return;
  duration_ = ms;
  emit durationChanged();
}

// Takes up the current duration, so a change made during a motion counts from the next one.
// Stopping comes first because start() does nothing on a running animation, and because an old run
// would otherwise overwrite the final progress of 1.
void AnimatedChart::restart() {
  animation_.stop();
  if (duration_ <= 0) {
    progress_ = 1.0;
    emit progressChanged();
    update();
    return;
  }
  animation_.setDuration(duration_);
  progress_ = 0.0;
  emit progressChanged();
  animation_.start();
  update();
}

namespace {
std::vector<QPointF> pointsOf(const QVariantList& list) {
  std::vector<QPointF> out;
  for (const QVariant& v : list) {
    // Maps are read by key below, where a missing x or y counts as 0.
    if (v.canConvert<QPointF>() && v.typeId() != QMetaType::QVariantMap) {
      out.push_back(v.toPointF());
    } else {
      const QVariantMap m = v.toMap();
      out.emplace_back(m.value(QStringLiteral("x")).toDouble(), m.value(QStringLiteral("y")).toDouble());
    }
  }
  return out;
}
}  // namespace

LineChart::LineChart(QQuickItem* parent) : AnimatedChart(parent) {}

void LineChart::setPoints(const QVariantList& points) {
  points_ = points;
  const std::vector<QPointF> normalized = normalizedPoints(pointsOf(points));
  if (!seen_) {
    seen_ = true;
    previous_ = current_ = normalized;
  } else {
    // A list set in mid-motion starts from the target of that motion, not from the position on
    // screen. This must come before current_ is overwritten.
    previous_ = current_;
    current_ = normalized;
    restart();
  }
  emit pointsChanged();
  update();
}

void LineChart::setColor(const QColor& color) {
  if (color == color_) return;
  color_ = color;
  emit colorChanged();
  update();
}

void LineChart::paint(QPainter* painter) {
  if (current_.empty()) return;
  const double w = width(), h = height();
  // The line keeps to the top 70 % while the fill uses the full height: at h = 100 the line stays
  // within 0 to 70 and the area closes at 104, where the gradient also ends.
  const QPainterPath line = linePath(interpolatedPoints(previous_, current_, progress()), {w, 0.7 * h});
  QLinearGradient gradient(w / 2, 0, w / 2, h + 4);
  gradient.setColorAt(0, theme::withAlpha(color_, theme::Opacity::opacity38));
  gradient.setColorAt(1, theme::withAlpha(color_, theme::Opacity::opacity10));
  painter->setRenderHint(QPainter::Antialiasing);
  painter->fillPath(lineFillPath(line, {w, h}), gradient);
  // Stroked after the fill, so the line lies on top of its area.
  painter->strokePath(line, QPen(color_, 2.0));
}

DonutChart::DonutChart(QQuickItem* parent) : AnimatedChart(parent) {}

// An entry without a numeric value counts as 0 and is stored as 1.
std::vector<DonutValue> DonutChart::valuesOf(const QVariantList& data) {
  std::vector<DonutValue> out;
  for (const QVariant& v : data) out.push_back(DonutValue::of(v.toMap().value(QStringLiteral("value")).toDouble()));
  return out;
}

void DonutChart::setData(const QVariantList& data) {
  // Must run before data_ is replaced. On the first call both lists are the same, so nothing
  // moves.
  old_ = seen_ ? data_ : data;
  data_ = data;
  if (seen_) restart();
  seen_ = true;
  emit dataChanged();
  update();
}

void DonutChart::setStrokeWidth(double width) {
  if (width == strokeWidth_) return;
  strokeWidth_ = width;
  emit strokeWidthChanged();
  update();
}

void DonutChart::paint(QPainter* painter) {
  const std::vector<DonutValue> items = interpolatedDonut(valuesOf(old_), valuesOf(data_), progress());
  const double stroke = strokeWidth_ * theme::Theme::instance()->apFactor();
  const DonutGeometry geometry = donutGeometry(items, {width(), height()}, stroke);
  painter->setRenderHint(QPainter::Antialiasing);
  for (const DonutArc& arc : geometry.arcs) {
    // The colour is looked up by the arc's own index because skipped items leave no arc: the first
    // arc may belong to the second entry. Colours come from the new list at once and are not
    // blended.
    QPen pen(data_.value(static_cast<int>(arc.index)).toMap().value(QStringLiteral("color")).value<QColor>(),
             geometry.strokeWidth);
    pen.setCapStyle(Qt::RoundCap);
    painter->setPen(pen);
    QPainterPath path;
    // Qt's angles run counter-clockwise in degrees; the geometry's clockwise in radians.
    const double start = -qRadiansToDegrees(arc.startRadians), sweep = -qRadiansToDegrees(arc.sweepRadians);
    // Without this move arcTo would first draw a line from the path's origin to the start of the
    // arc.
    path.arcMoveTo(geometry.arcRect, start);
    path.arcTo(geometry.arcRect, start, sweep);
    painter->drawPath(path);
  }
}

}  // namespace norvane::widgets
