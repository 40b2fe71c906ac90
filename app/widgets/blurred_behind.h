// A blurred picture of another item, drawn where that item is: the page
// behind a side sheet opened with blur.
#pragma once

#include <QtQml/qqmlregistration.h>

#include <QImage>
#include <QPointer>
#include <QQuickPaintedItem>

namespace norvane::widgets {

class BlurredBehind : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QQuickItem* source READ source WRITE setSource NOTIFY sourceChanged)
  // While active, the source's picture (taken when it turns active) is shown
  // blurred with a sigma of 5; inactive, nothing is drawn.
  Q_PROPERTY(bool active READ active WRITE setActive NOTIFY activeChanged)
  Q_PROPERTY(bool ready READ ready NOTIFY readyChanged)

 public:
  static constexpr double kSigma = 5.0;

  explicit BlurredBehind(QQuickItem* parent = nullptr);

  QQuickItem* source() const { return source_; }
  void setSource(QQuickItem* item);
  bool active() const { return active_; }
  void setActive(bool on);
  // The blurred picture is there to draw.
  bool ready() const { return !blurred_.isNull(); }

  void paint(QPainter* painter) override;

 signals:
  void sourceChanged();
  void activeChanged();
  void readyChanged();

 private:
  void capture();
  void setPicture(const QImage& image);

  QPointer<QQuickItem> source_;
  bool active_ = false;
  QImage blurred_;
};

}  // namespace norvane::widgets
