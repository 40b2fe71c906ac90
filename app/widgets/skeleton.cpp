/*
 * Runs one endlessly looping animation per Skeleton and lets each SkeletonBox paint its own
 * cut-out of a gradient computed for the whole Skeleton. The animation's value becomes the
 * progress, whose signal schedules a repaint of the attached boxes; their paint then reads size,
 * progress and colours back from the Skeleton. Theme and reduced-motion changes arrive as signals
 * from two shared instances. A box finds its Skeleton by walking up its parents, again whenever
 * its parent or scene changes.
 */
#include "app/widgets/skeleton.h"

#include <QPainter>
#include <QPainterPath>

#include "app/theme/theme.h"
#include "app/widgets/kit.h"

namespace norvane::widgets {

QLinearGradient shimmerGradient(QSizeF bounds, double t, const QColor& base, const QColor& highlight) {
  const double w = bounds.width();
  const double h = bounds.height();
  const double shift = (2 * t - 1) * w;
  QLinearGradient gradient(QPointF(shift, 0.35 * h), QPointF(w + shift, 0.65 * h));
  gradient.setStops({{0.1, base}, {0.3, highlight}, {0.4, base}});
  // Outside the stops the base colour continues. In a wide placeholder both ends of the sweep
  // therefore show plain base, and the jump from progress 1 back to 0 is not visible.
  gradient.setSpread(QGradient::PadSpread);
  return gradient;
}

Skeleton::Skeleton(QQuickItem* parent) : QQuickItem(parent) {
  animation_.setStartValue(0.0);
  animation_.setEndValue(1.0);
  animation_.setDuration(duration_);
  animation_.setLoopCount(-1);
  connect(&animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
    progress_ = value.toDouble();
    emit progressChanged();
  });
  connect(&animation_, &QAbstractAnimation::stateChanged, this, &Skeleton::animatingChanged);
  connect(theme::Theme::instance(), &theme::Theme::themeChanged, this, &Skeleton::colorsChanged);
  connect(Kit::instance(), &Kit::reducedMotionChanged, this, &Skeleton::followMotionSetting);
}

void Skeleton::setBaseColor(const QColor& color) {
  if (color == base_) return;
  base_ = color;
  emit colorsChanged();
}

void Skeleton::setHighlightColor(const QColor& color) {
  if (color == highlight_) return;
  highlight_ = color;
  emit colorsChanged();
}

void Skeleton::setDuration(int milliseconds) {
  if (milliseconds == duration_) return;
  duration_ = milliseconds;
  // The property keeps the number it was given while the animation gets at least 1 ms:
  // setDuration(0) reads back as 0 but sweeps in 1 ms.
  animation_.setDuration(std::max(1, milliseconds));
  emit durationChanged();
}

QColor Skeleton::effectiveBase() const { return theme::Theme::instance()->dark() ? QColor(0xFF424242) : base_; }
QColor Skeleton::effectiveHighlight() const {
  return theme::Theme::instance()->dark() ? QColor(0xFF616161) : highlight_;
}

// Starting here instead of in the constructor lets QML assign the initial duration and colours
// before the first sweep.
void Skeleton::componentComplete() {
  QQuickItem::componentComplete();
  followMotionSetting();
}

void Skeleton::followMotionSetting() {
  if (Kit::instance()->reducedMotion()) {
    animation_.stop();
    progress_ = 0;
    // Boxes listen to progressChanged and not to animatingChanged, so this signal is what repaints
    // them in the flat base colour after the stop.
    emit progressChanged();
  } else if (animation_.state() != QAbstractAnimation::Running) {
    animation_.start();
  }
}

SkeletonBox::SkeletonBox(QQuickItem* parent) : QQuickPaintedItem(parent) { setAntialiasing(true); }

void SkeletonBox::setRadius(double radius) {
  if (radius == radius_) return;
  radius_ = radius;
  update();
  emit radiusChanged();
}

void SkeletonBox::itemChange(ItemChange change, const ItemChangeData& data) {
  QQuickPaintedItem::itemChange(change, data);
  if (change == ItemParentHasChanged || change == ItemSceneChange) findSkeleton();
}

void SkeletonBox::findSkeleton() {
  Skeleton* found = nullptr;
  for (QQuickItem* item = parentItem(); item && !found; item = item->parentItem())
    found = qobject_cast<Skeleton*>(item);
  if (found == skeleton()) return;
  // Without this, a box moved to another Skeleton would go on repainting for the old one.
  // Disconnecting an empty or already dropped connection does nothing.
  disconnect(progress_);
  disconnect(colors_);
  skeleton_ = found;
  alive_ = found;
  if (found) {
    progress_ = connect(found, &Skeleton::progressChanged, this, [this] { update(); });
    colors_ = connect(found, &Skeleton::colorsChanged, this, [this] { update(); });
  }
  update();
}

void SkeletonBox::paint(QPainter* painter) {
  QPainterPath shape;
  shape.addRoundedRect(QRectF(0, 0, width(), height()), radius_, radius_);
  Skeleton* const skeleton = this->skeleton();
  if (!skeleton) {
    painter->fillPath(shape, Qt::white);
    return;
  }
  if (!skeleton->animating()) {
    painter->fillPath(shape, skeleton->effectiveBase());
    return;
  }
  // The band is laid over the whole placeholder; this box shows its part.
  QLinearGradient band = shimmerGradient(skeleton->size(), skeleton->progress(), skeleton->effectiveBase(),
                                         skeleton->effectiveHighlight());
  // Moves the band from the Skeleton's coordinates into the box's. For a box at x = 10 in a
  // 200-wide Skeleton at progress 0.5, the highlight at 60 is drawn at the box's own 50, so
  // neighbouring boxes show one continuous band.
  const QPointF origin = mapToItem(skeleton, QPointF(0, 0));
  band.setStart(band.start() - origin);
  band.setFinalStop(band.finalStop() - origin);
  painter->fillPath(shape, band);
}

}  // namespace norvane::widgets
