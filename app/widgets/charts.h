// The kit's two charts as items: the smoothed line with its gradient area,
// and the donut of coloured segments, each animating from its previous
// data to new data over `duration`.
#pragma once

#include <QtQml/qqmlregistration.h>

#include <QColor>
#include <QPointF>
#include <QQuickPaintedItem>
#include <QVariantAnimation>
#include <QVariantList>
#include <vector>

#include "app/widgets/chart_math.h"

namespace norvane::widgets {

// The progress (0 → 1 over `duration`) that both charts paint with; a new
// data set restarts it.
class AnimatedChart : public QQuickPaintedItem {
  Q_OBJECT
  QML_ANONYMOUS
  Q_PROPERTY(int duration READ duration WRITE setDuration NOTIFY durationChanged)
  Q_PROPERTY(double progress READ progress NOTIFY progressChanged)

 public:
  explicit AnimatedChart(QQuickItem* parent = nullptr);
  int duration() const { return duration_; }
  void setDuration(int ms);
  double progress() const { return progress_; }

 signals:
  void durationChanged();
  void progressChanged();

 protected:
  // Runs the change animation from 0 (at once to 1 with no duration).
  void restart();

 private:
  int duration_ = 0;
  double progress_ = 1.0;
  QVariantAnimation animation_;
};

class LineChart : public norvane::widgets::AnimatedChart {  // qualified: the QML type registrar needs the full name
  Q_OBJECT
  QML_ELEMENT
  // [QPointF or {x, y}, …] in drawing order.
  Q_PROPERTY(QVariantList points READ points WRITE setPoints NOTIFY pointsChanged)
  Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorChanged)

 public:
  explicit LineChart(QQuickItem* parent = nullptr);
  QVariantList points() const { return points_; }
  // Any new list restarts the motion from the previous target points.
  void setPoints(const QVariantList& points);
  QColor color() const { return color_; }
  void setColor(const QColor& color);
  void paint(QPainter* painter) override;

 signals:
  void pointsChanged();
  void colorChanged();

 private:
  QVariantList points_;
  QColor color_;
  std::vector<QPointF> previous_, current_;
  bool seen_ = false;
};

class DonutChart : public norvane::widgets::AnimatedChart {  // qualified: the QML type registrar needs the full name
  Q_OBJECT
  QML_ELEMENT
  // [{value, color}, …] clockwise from the top.
  Q_PROPERTY(QVariantList data READ data WRITE setData NOTIFY dataChanged)
  // The ring's width before the text scale (10).
  Q_PROPERTY(double strokeWidth READ strokeWidth WRITE setStrokeWidth NOTIFY strokeWidthChanged)

 public:
  explicit DonutChart(QQuickItem* parent = nullptr);
  QVariantList data() const { return data_; }
  // A new list animates from the previous list on the logarithmic scale.
  void setData(const QVariantList& data);
  double strokeWidth() const { return strokeWidth_; }
  void setStrokeWidth(double width);
  void paint(QPainter* painter) override;

 signals:
  void dataChanged();
  void strokeWidthChanged();

 private:
  static std::vector<DonutValue> valuesOf(const QVariantList& data);
  QVariantList data_, old_;
  double strokeWidth_ = 10;
  bool seen_ = false;
};

}  // namespace norvane::widgets
