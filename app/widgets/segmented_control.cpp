/*
 * Turns raw pointer events into taps and drags on a segmented bar. A press starts a tentative drag
 * at once, and `arena_` stays undecided until sideways movement or the hold timer makes it a real
 * drag, or the release makes it a tap. The control never sets its own value: it emits changed, and
 * the owner answers through setValue.
 */
#include "app/widgets/segmented_control.h"

#include <cmath>

#include "app/widgets/tab_bar_math.h"

namespace norvane::widgets {

SegmentedControl::SegmentedControl(QObject* parent) : QObject(parent) {
  longPress_.setSingleShot(true);
  longPress_.setInterval(kLongPressMs);
  // A held press belongs to the drag, as a move past the slop does.
  connect(&longPress_, &QTimer::timeout, this, [this] {
    if (arena_ == Arena::undecided) arena_ = Arena::drag;
  });
}

template <typename T>
void SegmentedControl::setLayoutValue(T& field, T value) {
  if (field == value) return;
  field = value;
  emit layoutChanged();
}

void SegmentedControl::setCount(int n) { setLayoutValue(count_, n); }
void SegmentedControl::setSegmentWidth(double w) { setLayoutValue(segmentWidth_, w); }
void SegmentedControl::setBarHeight(double h) { setLayoutValue(barHeight_, h); }
void SegmentedControl::setRightToLeft(bool on) { setLayoutValue(rtl_, on); }

void SegmentedControl::setValue(int v) {
  if (v == value_) return;
  value_ = v;
  // During a thumb drag the highlight belongs to the pointer, so only `value_` is updated.
  if (!draggingThumb() && highlighted_ != v) {
    highlighted_ = v;
    emit thumbMoved();
  }
  emit stateChanged();
}

int SegmentedControl::segmentAt(double x) const {
  if (count_ <= 0) return -1;
  const int i = closestSegmentIndex(x, segmentWidth_, count_);
  // The index found from x counts from the left and is mirrored for right to left: with 3
  // segments, the leftmost is entry 2.
  return rtl_ ? count_ - 1 - i : i;
}

void SegmentedControl::setPressed(int v) {
  if (v == pressed_) return;
  pressed_ = v;
  emit stateChanged();
}

void SegmentedControl::setHighlighted(int v) {
  if (v == highlighted_) return;
  highlighted_ = v;
  emit stateChanged();
  emit thumbMoved();
}

void SegmentedControl::pointerDown(double x, double y) {
  if (draggingThumb()) return;  // no new gesture while the thumb is dragged
  arena_ = Arena::undecided;
  downX_ = x;
  downY_ = y;
  tapFailed_ = false;
  longPress_.start();
  dragStart(x);
}

void SegmentedControl::pointerMove(double x, double y) {
  if (arena_ == Arena::undecided && std::abs(x - downX_) > kSlop) arena_ = Arena::drag;
  // Reached only while x is within 2 of the press, so in effect this catches vertical movement: 1
  // across and 20 down gives about 20.02, over the limit of 18.
  if (arena_ == Arena::undecided && std::hypot(x - downX_, y - downY_) > kTapSlop) tapFailed_ = true;
  if (arena_ == Arena::drag) dragUpdate(x, y);
}

void SegmentedControl::pointerUp(double x, double) {
  longPress_.stop();
  const Arena arena = arena_;
  arena_ = Arena::idle;
  if (arena == Arena::drag) {
    dragEnd();
  } else if (arena == Arena::undecided) {
    // The tap wins unless it moved too far: the drag is cancelled, then the tap acts.
    dragCancel();
    if (tapFailed_) return;
    const int s = segmentAt(x);
    setPressed(-1);
    // A tap leaves the highlight alone; it moves once the owner passes the new value back.
    if (s != value_) emit changed(s);
  }
}

void SegmentedControl::pointerCancel() {
  longPress_.stop();
  if (arena_ != Arena::idle) dragCancel();
  arena_ = Arena::idle;
}

void SegmentedControl::dragStart(double x) {
  const int s = segmentAt(x);
  dragOnThumb_ = s == highlighted_ ? 1 : 0;
  setPressed(s);
  // draggingThumb may have changed even when the pressed segment did not, in which case setPressed
  // stays silent.
  emit stateChanged();
  if (draggingThumb()) emit thumbScaleTo(false);
}

void SegmentedControl::dragUpdate(double x, double y) {
  const int s = segmentAt(x);
  if (draggingThumb()) {
    setPressed(s);
    setHighlighted(s);
  } else {
    // The whole bar with its separators, one fewer than the segments. The distance is taken from
    // its centre, hence the halves below.
    const QSizeF bar(segmentWidth_ * count_ + kSeparatorWidth * (count_ - 1), barHeight_);
    setPressed(draggedTooFar(bar, x - bar.width() / 2, y - bar.height() / 2) ? -1 : s);
  }
}

void SegmentedControl::dragEnd() {
  if (draggingThumb()) {
    emit thumbScaleTo(true);
    // `dragOnThumb_` is still 1 here, so an owner calling setValue from its handler does not move
    // the thumb again.
    if (highlighted_ != value_) emit changed(highlighted_);
  } else if (pressed_ >= 0) {
    const int p = pressed_;
    setHighlighted(p);
    if (p != value_) emit changed(p);
  }
  dragOnThumb_ = -1;
  setPressed(-1);
  emit stateChanged();
}

void SegmentedControl::dragCancel() {
  if (draggingThumb()) emit thumbScaleTo(true);
  dragOnThumb_ = -1;
  setPressed(-1);
  emit stateChanged();
}

}  // namespace norvane::widgets
