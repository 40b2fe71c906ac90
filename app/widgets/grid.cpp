/*
 * Places child items in a masonry grid during Qt Quick's polish step. A change of a property, of
 * the size, of the children or of a child's height or cell counts just asks for a polish, so
 * several changes before a frame cost one layout. updatePolish then reads the children, lets
 * layoutGrid compute the places and applies them.
 */
#include "app/widgets/grid.h"

#include <QMetaMethod>
#include <cmath>

#include "app/widgets/grid_layout.h"

namespace norvane::widgets {

Grid::Grid(QQuickItem* parent) : QQuickItem(parent) {
  setFlag(ItemHasContents, false);
  connect(this, &Grid::layoutChanged, this, &QQuickItem::polish);
}

template <typename T>
void Grid::setLayoutValue(T& field, T value) {
  // A NaN spacing counts as a change.
  if (field == value) return;
  field = value;
  emit layoutChanged();
}

void Grid::setCrossAxisCount(int n) { setLayoutValue(crossAxisCount_, std::max(1, n)); }
void Grid::setMainAxisSpacing(double s) { setLayoutValue(mainAxisSpacing_, s); }
void Grid::setCrossAxisSpacing(double s) { setLayoutValue(crossAxisSpacing_, s); }

void Grid::itemChange(ItemChange change, const ItemChangeData& data) {
  if (change == ItemChildAddedChange) {
    QQuickItem* child = data.item;
    // A child that grows or changes its cell counts asks for a new layout.
    connect(child, &QQuickItem::implicitHeightChanged, this, &Grid::relayout);
    // The child's class is not known here, so the signals are looked up by name; a child without
    // them is simply not connected.
    const QMetaMethod relayoutSlot = metaObject()->method(metaObject()->indexOfSlot("relayout()"));
    for (const char* signal : {"crossAxisCellCountChanged()", "mainAxisCellCountChanged()"}) {
      const int index = child->metaObject()->indexOfSignal(signal);
      if (index >= 0) connect(child, child->metaObject()->method(index), this, relayoutSlot);
    }
    polish();
  } else if (change == ItemChildRemovedChange) {
    disconnect(data.item, nullptr, this, nullptr);
    polish();
  }
  QQuickItem::itemChange(change, data);
}

void Grid::relayout() {
  // Setting a child's width can change its implicit height, which would ask for another layout
  // from within this one.
  if (!laying_) polish();
}

void Grid::geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) {
  QQuickItem::geometryChange(newGeometry, oldGeometry);
  if (newGeometry.size() != oldGeometry.size()) polish();
}

void Grid::updatePolish() {
  const QList<QQuickItem*> items = childItems();
  std::vector<GridChild> children;
  for (QQuickItem* item : items) {
    GridChild c;
    const QVariant span = item->property("crossAxisCellCount");
    if (span.isValid() && !span.isNull()) c.crossAxisCellCount = span.toInt();
    const QVariant cells = item->property("mainAxisCellCount");
    // A count that is unset, zero or negative leaves the child its own height.
    if (cells.isValid() && !cells.isNull() && cells.toInt() > 0) c.mainAxisCellCount = cells.toInt();
    children.push_back(c);
  }
  laying_ = true;
  const GridPlacement placement =
      layoutGrid(width(), crossAxisCount_, mainAxisSpacing_, crossAxisSpacing_, children, [&](std::size_t i, double w) {
        // The width goes first, because an implicit height can depend on it, as that of wrapped
        // text does.
        items[static_cast<qsizetype>(i)]->setWidth(w);
        return items[static_cast<qsizetype>(i)]->implicitHeight();
      });
  for (qsizetype i = 0; i < items.size(); ++i) {
    items[i]->setPosition(placement.offsets[static_cast<std::size_t>(i)]);
    items[i]->setSize(placement.sizes[static_cast<std::size_t>(i)]);
  }
  laying_ = false;
  // Without children the wanted height is minus the spacing, hence the floor of 0.
  setImplicitHeight(std::max(0.0, placement.wanted.height()));
  // Held lower than it wants to be, the grid clips its children.
  setClip(height() < placement.wanted.height());
}

}  // namespace norvane::widgets
