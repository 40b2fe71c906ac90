// The segmented tab bar's gesture state: which segment is highlighted
// (under the thumb), which is pressed, and whether the thumb is dragged,
// driven by the pointer's down, move, hold and up. A press that moves
// sideways past the slop or is held 500 ms becomes a drag; one released
// before that is a tap, unless it moved more than the tap slop.
#pragma once

#include <QtQml/qqmlregistration.h>

#include <QObject>
#include <QSizeF>
#include <QTimer>

namespace norvane::widgets {

class SegmentedControl : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(int count READ count WRITE setCount NOTIFY layoutChanged)
  Q_PROPERTY(double segmentWidth READ segmentWidth WRITE setSegmentWidth NOTIFY layoutChanged)
  Q_PROPERTY(double barHeight READ barHeight WRITE setBarHeight NOTIFY layoutChanged)
  Q_PROPERTY(bool rightToLeft READ rightToLeft WRITE setRightToLeft NOTIFY layoutChanged)
  // The selected segment (entry index), −1 for none: what the owner passes.
  Q_PROPERTY(int value READ value WRITE setValue NOTIFY stateChanged)
  Q_PROPERTY(int highlighted READ highlighted NOTIFY stateChanged)
  Q_PROPERTY(int pressed READ pressed NOTIFY stateChanged)
  Q_PROPERTY(bool draggingThumb READ draggingThumb NOTIFY stateChanged)

 public:
  static constexpr double kSlop = 2.0;      // a mouse's horizontal drag slop
  static constexpr double kTapSlop = 18.0;  // a tap ends when the pointer moves further
  static constexpr int kLongPressMs = 500;

  explicit SegmentedControl(QObject* parent = nullptr);

  int count() const { return count_; }
  void setCount(int n);
  double segmentWidth() const { return segmentWidth_; }
  void setSegmentWidth(double w);
  double barHeight() const { return barHeight_; }
  void setBarHeight(double h);
  bool rightToLeft() const { return rtl_; }
  void setRightToLeft(bool on);
  int value() const { return value_; }
  // Unless the thumb is dragged, the highlight follows a new value and the
  // thumb moves (thumbMoved).
  void setValue(int v);
  int highlighted() const { return highlighted_; }
  int pressed() const { return pressed_; }
  bool draggingThumb() const { return dragOnThumb_ == 1; }

  // The entry index at x (bar coordinates).
  Q_INVOKABLE int segmentAt(double x) const;

  // Pointer events, in bar coordinates.
  Q_INVOKABLE void pointerDown(double x, double y);
  Q_INVOKABLE void pointerMove(double x, double y);
  Q_INVOKABLE void pointerUp(double x, double y);
  Q_INVOKABLE void pointerCancel();

 signals:
  void layoutChanged();
  void stateChanged();
  // The owner should pass `value` back as the new selection.
  void changed(int value);
  // The highlight moved: the thumb springs to it from where it is.
  void thumbMoved();
  // The thumb shrinks (false) when a drag on it starts and grows back (true).
  void thumbScaleTo(bool expanding);

 private:
  enum class Arena { idle, undecided, drag };
  template <typename T>
  void setLayoutValue(T& field, T value);
  void dragStart(double x);
  void dragUpdate(double x, double y);
  void dragEnd();
  void dragCancel();
  void setPressed(int v);
  void setHighlighted(int v);

  int count_ = 0;
  double segmentWidth_ = 0, barHeight_ = 0;
  bool rtl_ = false;
  int value_ = -1, highlighted_ = -1, pressed_ = -1;
  int dragOnThumb_ = -1;  // −1 outside a drag, else 0 or 1
  Arena arena_ = Arena::idle;
  double downX_ = 0, downY_ = 0;
  bool tapFailed_ = false;
  QTimer longPress_;
};

}  // namespace norvane::widgets
