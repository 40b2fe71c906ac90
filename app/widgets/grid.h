// The masonry grid as an item: its children (GridItem) are placed in equal
// columns at the highest free spot, leftmost first; it clips them when it
// is held lower than it wants to be.
#pragma once

#include <QtQml/qqmlregistration.h>

#include <QQuickItem>

namespace norvane::widgets {

class Grid : public QQuickItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(int crossAxisCount READ crossAxisCount WRITE setCrossAxisCount NOTIFY layoutChanged)
  Q_PROPERTY(double mainAxisSpacing READ mainAxisSpacing WRITE setMainAxisSpacing NOTIFY layoutChanged)
  Q_PROPERTY(double crossAxisSpacing READ crossAxisSpacing WRITE setCrossAxisSpacing NOTIFY layoutChanged)

 public:
  explicit Grid(QQuickItem* parent = nullptr);

  int crossAxisCount() const { return crossAxisCount_; }
  void setCrossAxisCount(int n);
  double mainAxisSpacing() const { return mainAxisSpacing_; }
  void setMainAxisSpacing(double s);
  double crossAxisSpacing() const { return crossAxisSpacing_; }
  void setCrossAxisSpacing(double s);

 signals:
  void layoutChanged();

 protected:
  void updatePolish() override;
  void itemChange(ItemChange change, const ItemChangeData& data) override;
  void geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) override;

 private slots:
  void relayout();

 private:
  template <typename T>
  void setLayoutValue(T& field, T value);

  int crossAxisCount_ = 1;
  double mainAxisSpacing_ = 0, crossAxisSpacing_ = 0;
  bool laying_ = false;
};

}  // namespace norvane::widgets
