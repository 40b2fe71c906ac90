// The busy indicator: a star in the primary colour that turns once every
// 3 s while its tips go from 3 to 9 and back (1 s each way, ease-in-out).
#pragma once

#include <QtQml/qqmlregistration.h>

#include <QColor>
#include <QQuickPaintedItem>
#include <QVariantAnimation>

namespace norvane::widgets {

class CommonCircleLoading : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  // The theme's primary colour unless set.
  Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorChanged)
  Q_PROPERTY(double points READ points NOTIFY frameChanged)
  Q_PROPERTY(double turn READ turn NOTIFY frameChanged)

 public:
  explicit CommonCircleLoading(QQuickItem* parent = nullptr);
  QColor color() const { return color_; }
  void setColor(const QColor& color);
  double points() const { return points_; }
  double turn() const { return turn_; }
  void paint(QPainter* painter) override;

 signals:
  void colorChanged();
  void frameChanged();

 private:
  QColor color_;
  double points_ = 3, turn_ = 0;
  bool colorGiven_ = false;
  QVariantAnimation rotate_, morph_;
};

}  // namespace norvane::widgets
