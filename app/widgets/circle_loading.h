// The busy indicator: a star in the primary colour that turns once every
// 3 s while its tips go from 3 to 9 and back (1 s each way, ease-in-out).
// It moves only while it is shown in a window: a hidden one keeps no frame
// clock running.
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
  Q_PROPERTY(bool animating READ animating NOTIFY frameChanged)

 public:
  explicit CommonCircleLoading(QQuickItem* parent = nullptr);
  QColor color() const { return color_; }
  void setColor(const QColor& color);
  double points() const { return points_; }
  double turn() const { return turn_; }
  void paint(QPainter* painter) override;
  // Whether the star is turning now.
  bool animating() const;

 signals:
  void colorChanged();
  void frameChanged();

 protected:
  void itemChange(ItemChange change, const ItemChangeData& data) override;

 private:
  void followVisibility(const QQuickWindow* window);

  QColor color_;
  double points_ = 3, turn_ = 0;
  bool colorGiven_ = false;
  QVariantAnimation rotate_, morph_;
};

}  // namespace norvane::widgets
