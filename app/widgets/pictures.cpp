/*
 * Two items that paint from state set through their properties. The picture is decoded when its
 * source changes, so painting just scales the result; the preview fills three rectangles under a
 * rounded clip.
 */
#include "app/widgets/pictures.h"

#include <QPainter>
#include <QPainterPath>

#include "app/models/format.h"

namespace norvane::widgets {

Base64Picture::Base64Picture(QQuickItem* parent) : QQuickPaintedItem(parent) {}

void Base64Picture::setSrc(const QString& src) {
  if (src == src_) return;
  src_ = src;
  const std::optional<QByteArray> bytes = getBase64(src.toStdString());
  // Both results are stored before srcChanged, because bindings on hasData and ready read them
  // then. Base64 that isn't a picture leaves hasData true and the image null.
  hasData_ = bytes.has_value();
  image_ = bytes ? QImage::fromData(*bytes) : QImage();
  update();
  emit srcChanged();
}

void Base64Picture::paint(QPainter* painter) {
  if (image_.isNull()) return;
  const QSizeF fitted = image_.size().scaled(size().toSize(), Qt::KeepAspectRatio);
  const QRectF target((width() - fitted.width()) / 2, (height() - fitted.height()) / 2, fitted.width(),
                      fitted.height());
  painter->setRenderHint(QPainter::SmoothPixmapTransform);
  painter->drawImage(target, image_);
}

ColorSchemePreview::ColorSchemePreview(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setAntialiasing(true);
  // The colours are MEMBER properties without a setter of their own, so the repaint hangs on their
  // signal.
  connect(this, &ColorSchemePreview::colorsChanged, this, [this] { update(); });
}

void ColorSchemePreview::paint(QPainter* painter) {
  const double w = width(), h = height();
  QPainterPath clip;
  clip.addRoundedRect(QRectF(0, 0, w, h), w / 2, h / 2);
  painter->setRenderHint(QPainter::Antialiasing);
  painter->setClipPath(clip);
  painter->fillRect(QRectF(0, 0, w / 2, h), primary_);
  // The right-hand widths are what the left half leaves, so the parts meet exactly.
  painter->fillRect(QRectF(w / 2, 0, w - w / 2, h / 2), secondary_);
  painter->fillRect(QRectF(w / 2, h / 2, w - w / 2, h - h / 2), tertiary_.isValid() ? tertiary_ : secondary_);
}

}  // namespace norvane::widgets
