/*
 * Grabs the source item once whenever the source or the active flag changes, blurs the picture
 * when it arrives and paints it where the source lies. Later changes in the source are not
 * followed.
 */
#include "app/widgets/blurred_behind.h"

#include <QPainter>
#include <QQuickItemGrabResult>

#include "app/widgets/blur.h"

namespace norvane::widgets {

BlurredBehind::BlurredBehind(QQuickItem* parent) : QQuickPaintedItem(parent) {}

void BlurredBehind::setSource(QQuickItem* item) {
  if (item == source_) return;
  source_ = item;
  emit sourceChanged();
  capture();
}

void BlurredBehind::setActive(bool on) {
  if (on == active_) return;
  active_ = on;
  emit activeChanged();
  capture();
}

void BlurredBehind::capture() {
  // Dropping the picture here also turns ready off.
  if (!active_ || !source_ || !source_->window()) {
    setPicture({});
    return;
  }
  const QSharedPointer<QQuickItemGrabResult> grab = source_->grabToImage();
  if (!grab) return;
  // The captured pointer keeps the grab alive until its signal comes.
  connect(grab.data(), &QQuickItemGrabResult::ready, this, [this, grab] {
    // The item may have been deactivated in the meantime; a late picture is then ignored.
    if (active_) setPicture(gaussianBlur(grab->image(), kSigma));
  });
}

void BlurredBehind::setPicture(const QImage& image) {
  const bool wasReady = ready();
  blurred_ = image;
  update();
  if (wasReady != ready()) emit readyChanged();
}

void BlurredBehind::paint(QPainter* painter) {
  if (!active_ || blurred_.isNull() || !source_) return;
  const QPointF at = mapFromItem(source_, QPointF(0, 0));
  // Scaled to the source's size, whatever the picture's pixel size.
  painter->drawImage(QRectF(at, source_->size()), blurred_);
}

}  // namespace norvane::widgets
