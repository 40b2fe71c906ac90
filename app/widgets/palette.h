// The HSV colour picker as an item: a hue ring around a saturation/value
// square, each with a round thumb. A press or drag on either writes the new
// colour (alpha kept) into `color` at once; a colour set from outside after
// creation does not move the thumbs.
#pragma once

#include <QtQml/qqmlregistration.h>

#include <QColor>
#include <QQuickPaintedItem>

#include "app/widgets/palette_math.h"

namespace norvane::widgets {

class Palette : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorChanged)
  Q_PROPERTY(double hue READ hue NOTIFY hsvChanged)
  Q_PROPERTY(double saturation READ saturation NOTIFY hsvChanged)
  Q_PROPERTY(double value READ value NOTIFY hsvChanged)

 public:
  explicit Palette(QQuickItem* parent = nullptr);

  QColor color() const { return color_; }
  void setColor(const QColor& color);
  double hue() const { return hsv_.hue; }
  double saturation() const { return hsv_.saturation; }
  double value() const { return hsv_.value; }

  void paint(QPainter* painter) override;

 signals:
  void colorChanged();
  void hsvChanged();

 protected:
  void componentComplete() override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  QPointF fromCentre(QPointF position) const;
  void change(QPointF position);

  QColor color_;
  PaletteHsv hsv_;
  bool started_ = false;
  PaletteTarget dragging_ = PaletteTarget::none;
};

}  // namespace norvane::widgets
