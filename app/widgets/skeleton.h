// The shimmering loading placeholder: a Skeleton sweeps a light band across
// the SkeletonBoxes inside it, once per `duration`; in a dark theme it uses
// its own grey pair, and while reduced motion is asked for it stands still
// and tints the boxes with the base colour.
#pragma once

#include <QtQml/qqmlregistration.h>

#include <QColor>
#include <QLinearGradient>
#include <QPointer>
#include <QQuickItem>
#include <QQuickPaintedItem>
#include <QVariantAnimation>

namespace norvane::widgets {

// The band for a placeholder `bounds` wide and high at progress t (0..1): from
// the left edge at 35 % of the height to the right edge at 65 %, stops base,
// highlight, base at 0.1, 0.3 and 0.4, moved along x by (2t − 1) × width, so
// it sweeps from one width to the left to one width to the right.
QLinearGradient shimmerGradient(QSizeF bounds, double t, const QColor& base, const QColor& highlight);

class Skeleton : public QQuickItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QColor baseColor READ baseColor WRITE setBaseColor NOTIFY colorsChanged)
  Q_PROPERTY(QColor highlightColor READ highlightColor WRITE setHighlightColor NOTIFY colorsChanged)
  // One sweep, in milliseconds.
  Q_PROPERTY(int duration READ duration WRITE setDuration NOTIFY durationChanged)
  // The colours in use: the given ones, or 0xFF424242 and 0xFF616161 in a dark theme.
  Q_PROPERTY(QColor effectiveBase READ effectiveBase NOTIFY colorsChanged)
  Q_PROPERTY(QColor effectiveHighlight READ effectiveHighlight NOTIFY colorsChanged)
  Q_PROPERTY(double progress READ progress NOTIFY progressChanged)
  Q_PROPERTY(bool animating READ animating NOTIFY animatingChanged)

 public:
  explicit Skeleton(QQuickItem* parent = nullptr);

  QColor baseColor() const { return base_; }
  void setBaseColor(const QColor& color);
  QColor highlightColor() const { return highlight_; }
  void setHighlightColor(const QColor& color);
  int duration() const { return duration_; }
  void setDuration(int milliseconds);
  QColor effectiveBase() const;
  QColor effectiveHighlight() const;
  double progress() const { return progress_; }
  bool animating() const { return animation_.state() == QAbstractAnimation::Running; }

 signals:
  void colorsChanged();
  void durationChanged();
  void progressChanged();
  void animatingChanged();

 protected:
  void componentComplete() override;

 private:
  // Runs the sweep while motion is allowed; stops it at 0 otherwise.
  void followMotionSetting();

  QColor base_ = QColor(0xFFE0E0E0);
  QColor highlight_ = QColor(0xFFF5F5F5);
  int duration_ = 1500;
  double progress_ = 0;
  QVariantAnimation animation_;
};

// A white box with rounded corners: the shape of the content a Skeleton
// stands for. Inside a Skeleton it is painted with the Skeleton's band.
class SkeletonBox : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(double radius READ radius WRITE setRadius NOTIFY radiusChanged)

 public:
  explicit SkeletonBox(QQuickItem* parent = nullptr);

  double radius() const { return radius_; }
  void setRadius(double radius);

  void paint(QPainter* painter) override;

 signals:
  void radiusChanged();

 protected:
  void itemChange(ItemChange change, const ItemChangeData& data) override;

 private:
  void findSkeleton();
  // The enclosing Skeleton while it lives. The raw pointer is only compared
  // while that Skeleton may be half destroyed (its children leave it then).
  Skeleton* skeleton() const { return alive_ ? skeleton_ : nullptr; }

  double radius_ = 0;
  Skeleton* skeleton_ = nullptr;
  QPointer<QObject> alive_;
  QMetaObject::Connection progress_;
  QMetaObject::Connection colors_;
};

}  // namespace norvane::widgets
