/*
 * Paints a colour picker, a hue ring around a square for saturation and value, and turns mouse
 * drags into a new colour. hsv_ holds the thumbs' state and color_ follows from it: a press
 * chooses the target, then press and moves go through change(), which updates hsv_ first and
 * derives the colour from it.
 */
#include "app/widgets/palette.h"

#include <QCursor>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <cmath>

namespace norvane::widgets {

Palette::Palette(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setAcceptedMouseButtons(Qt::LeftButton);
  setCursor(QCursor(Qt::PointingHandCursor));
  setActiveFocusOnTab(true);
  setAntialiasing(true);
}

// Leaves hsv_ alone, so dragging to black or grey keeps the ring's hue although the colour itself
// no longer has one.
void Palette::setColor(const QColor& color) {
  if (color == color_) return;
  color_ = color;
  emit colorChanged();
}

void Palette::componentComplete() {
  QQuickPaintedItem::componentComplete();
  // The thumbs start at the first colour; a grey one has hue 0.
  const QColor hsv = color_.toHsv();
  // QColor gives a grey the hue -1, hence the max(). Hue is kept in degrees: 0.5 becomes 180.
  hsv_ = {std::max(0.0, double(hsv.hsvHueF())) * 360.0, double(hsv.hsvSaturationF()), double(hsv.valueF())};
  started_ = true;
  emit hsvChanged();
}

QPointF Palette::fromCentre(QPointF position) const { return position - QPointF(width() / 2, height() / 2); }

void Palette::change(QPointF position) {
  // dragging_ stays what the press hit, so the same thumb keeps following a pointer that has left
  // its area.
  hsv_ = paletteChange(size(), fromCentre(position), dragging_, hsv_);
  emit hsvChanged();
  // HSV carries no alpha, so the current one is passed along.
  setColor(paletteColor(hsv_, color_.alpha()));
  update();
}

void Palette::mousePressEvent(QMouseEvent* event) {
  dragging_ = paletteHit(size(), fromCentre(event->position()));
  if (dragging_ == PaletteTarget::none) {
    // An ignored press goes on to the items beneath, and no drag starts here.
    event->ignore();
    return;
  }
  forceActiveFocus(Qt::MouseFocusReason);
  change(event->position());
}

void Palette::mouseMoveEvent(QMouseEvent* event) {
  if (dragging_ != PaletteTarget::none) change(event->position());
}

void Palette::mouseReleaseEvent(QMouseEvent*) { dragging_ = PaletteTarget::none; }

namespace {
// The 5 wide black circle shows 1 on either side of the 3 wide white one, so the thumb stands out
// on light and dark colours.
void drawThumb(QPainter* painter, QPointF centre, double radius) {
  painter->setBrush(Qt::NoBrush);
  painter->setPen(QPen(Qt::black, 5));
  painter->drawEllipse(centre, radius, radius);
  painter->setPen(QPen(Qt::white, 3));
  painter->drawEllipse(centre, radius, radius);
}
}  // namespace

void Palette::paint(QPainter* painter) {
  const double s = std::min(width(), height());
  const QPointF c(width() / 2, height() / 2);
  painter->setRenderHint(QPainter::Antialiasing);

  // The square: white to the pure hue across, transparent to black down.
  const double hs = (s / 2 - kPaletteTrackWidth - kPaletteGap) / std::sqrt(2.0);
  const QRectF square(c.x() - hs, c.y() - hs, 2 * hs, 2 * hs);
  QPainterPath rounded;
  rounded.addRoundedRect(square, 4, 4);
  QLinearGradient across(square.topLeft(), square.topRight());
  across.setColorAt(0, Qt::white);
  across.setColorAt(1, QColor::fromHsvF(hsv_.hue / 360.0, 1, 1));
  painter->fillPath(rounded, across);
  QLinearGradient down(square.topLeft(), square.bottomLeft());
  down.setColorAt(0, Qt::transparent);
  down.setColorAt(1, Qt::black);
  painter->fillPath(rounded, down);
  drawThumb(painter, squareThumb(size(), hsv_), 12);

  // The ring: one arc per degree, each overlapping the one before.
  const double d = s - kPaletteTrackWidth;
  const QRectF ring(c.x() - d / 2, c.y() - d / 2, d, d);
  for (int i = 0; i < 360; ++i) {
    QPen pen(QColor::fromHsv(i, 255, 255), kPaletteTrackWidth);
    // Other cap styles would extend each arc beyond its ends and over its neighbours' hues.
    pen.setCapStyle(Qt::FlatCap);
    painter->setPen(pen);
    // Screen angles grow clockwise; Qt's arcs count counter-clockwise in 1/16 degrees.
    painter->drawArc(ring, qRound(-(i - 0.5) * 16), qRound(1.5 * 16));
  }
  drawThumb(painter, ringThumb(size(), hsv_.hue), 14);
}

}  // namespace norvane::widgets
