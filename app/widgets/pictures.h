// Small painted pictures of the kit: an image given inline as base64 data
// (a group's icon), and the three-colour preview of a colour scheme.
#pragma once

#include <QtQml/qqmlregistration.h>

#include <QColor>
#include <QImage>
#include <QQuickPaintedItem>

namespace norvane::widgets {

// The picture held in `src` after its first "base64,", drawn to fit the
// item with its aspect kept.
class Base64Picture : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString src READ src WRITE setSrc NOTIFY srcChanged)
  // `src` holds base64 data (whether or not it is a picture).
  Q_PROPERTY(bool hasData READ hasData NOTIFY srcChanged)
  // The data decoded as a picture.
  Q_PROPERTY(bool ready READ ready NOTIFY srcChanged)

 public:
  explicit Base64Picture(QQuickItem* parent = nullptr);

  QString src() const { return src_; }
  void setSrc(const QString& src);
  bool hasData() const { return hasData_; }
  bool ready() const { return !image_.isNull(); }

  void paint(QPainter* painter) override;

 signals:
  void srcChanged();

 private:
  QString src_;
  bool hasData_ = false;
  QImage image_;
};

// A circle (a square with corners rounded by half its side): `primary` on
// the left half, `secondary` top right and `tertiary` bottom right.
class ColorSchemePreview : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QColor primary MEMBER primary_ NOTIFY colorsChanged)
  Q_PROPERTY(QColor secondary MEMBER secondary_ NOTIFY colorsChanged)
  // An invalid tertiary shows the secondary.
  Q_PROPERTY(QColor tertiary MEMBER tertiary_ NOTIFY colorsChanged)

 public:
  explicit ColorSchemePreview(QQuickItem* parent = nullptr);
  void paint(QPainter* painter) override;

 signals:
  void colorsChanged();

 private:
  QColor primary_, secondary_, tertiary_;
};

}  // namespace norvane::widgets
