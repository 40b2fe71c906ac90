/*
 * Draws a rounded star whose turn and number of tips come from two endless animations. Their
 * callbacks store the current values and request a repaint, and paint() uses whatever was stored
 * last. The constructor only sets the animations up; itemChange() starts, pauses and resumes both
 * through followVisibility() as the item is shown, hidden or moved between windows.
 */
#include "app/widgets/circle_loading.h"

#include <QPainter>

#include "app/theme/theme.h"
#include "app/widgets/star_shape.h"

namespace norvane::widgets {

CommonCircleLoading::CommonCircleLoading(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setAntialiasing(true);
  rotate_.setStartValue(0.0);
  rotate_.setEndValue(1.0);
  rotate_.setDuration(3000);
  rotate_.setLoopCount(-1);
  connect(&rotate_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    turn_ = v.toDouble();
    emit frameChanged();
    update();
  });
  // 3 → 9 over 1 s and back: a key value at the middle of a 2 s loop.
  morph_.setDuration(2000);
  morph_.setStartValue(3.0);
  morph_.setKeyValueAt(0.5, 9.0);
  morph_.setEndValue(3.0);
  // The easing curve acts on the whole 2 s loop, key value included, so a curve set here would not
  // slow down around the 9 in the middle. Easing is therefore done by hand in the callback.
  morph_.setEasingCurve(QEasingCurve::Linear);
  morph_.setLoopCount(-1);
  connect(&morph_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    // Ease-in-out within each way.
    const double linear = (v.toDouble() - 3.0) / 6.0;
    // At v = 4.5 linear is 0.25, the curve gives 4 × 0.25³ = 0.0625 and the star has 3.375 points;
    // at v = 6 it has exactly 6.
    points_ = 3.0 + 6.0 * QEasingCurve(QEasingCurve::InOutCubic).valueForProgress(linear);
    emit frameChanged();
    update();
  });
  // The theme's primary colour unless one is given.
  color_ = theme::Theme::instance()->colorScheme().primary;
  connect(theme::Theme::instance(), &theme::Theme::themeChanged, this, [this] {
    if (!colorGiven_) setColor(theme::Theme::instance()->colorScheme().primary);
  });
}

// Reading one animation is enough, as followVisibility() switches both together.
bool CommonCircleLoading::animating() const { return rotate_.state() == QAbstractAnimation::Running; }

void CommonCircleLoading::itemChange(ItemChange change, const ItemChangeData& data) {
  QQuickPaintedItem::itemChange(change, data);
  if (change == ItemVisibleHasChanged) followVisibility(window());
  // ItemChangeData is a union whose window member is valid only for this change, and null when the
  // item leaves its window. The visibility change above has to ask window() instead.
  if (change == ItemSceneChange) followVisibility(data.window);
}

// A running animation keeps the window drawing frames, shown or not: it runs
// only while the star can be seen, and resumes where it paused.
void CommonCircleLoading::followVisibility(const QQuickWindow* window) {
  const bool shown = isVisible() && window != nullptr;
  for (QVariantAnimation* animation : {&rotate_, &morph_}) {
    if (shown && animation->state() == QAbstractAnimation::Paused) {
      animation->resume();
    } else if (shown && animation->state() == QAbstractAnimation::Stopped) {
      animation->start();
    } else if (!shown && animation->state() == QAbstractAnimation::Running) {
      animation->pause();
    }
  }
}

void CommonCircleLoading::setColor(const QColor& color) {
  // Passing the current primary does not count as a choice, so the theme handler can call this and
  // keep following. Once another colour was given the flag stays set, even if the primary is
  // passed later.
  colorGiven_ = colorGiven_ || color != theme::Theme::instance()->colorScheme().primary;
  if (color == color_) return;
  color_ = color;
  emit colorChanged();
  update();
}

void CommonCircleLoading::paint(QPainter* painter) {
  painter->setRenderHint(QPainter::Antialiasing);
  // Moves the origin to the centre and back, so the star turns about its middle and not its top
  // left corner.
  painter->translate(width() / 2, height() / 2);
  painter->rotate(turn_ * 360.0);
  painter->translate(-width() / 2, -height() / 2);
  painter->fillPath(roundedStarPath(QRectF(0, 0, width(), height()), points_), color_);
}

}  // namespace norvane::widgets
