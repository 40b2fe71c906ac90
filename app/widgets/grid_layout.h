// Masonry placement of the kit's grid: equal columns, each child spanning
// some columns and either some square cells or its own height, put at the
// highest free spot, leftmost first.
#pragma once

#include <QPointF>
#include <QSizeF>
#include <functional>
#include <optional>
#include <vector>

namespace norvane::widgets {

struct GridChild {
  int crossAxisCellCount = 1;
  std::optional<int> mainAxisCellCount;  // none: the child's own height
};

struct GridPlacement {
  std::vector<QPointF> offsets;
  std::vector<QSizeF> sizes;
  QSizeF wanted;  // before the incoming constraints apply
};

// Heights differing by less than this count as level.
inline constexpr double kGridTieTolerance = 2.0000000001;

// The leftmost run of `span` adjacent columns free at the lowest offset
// (within the tolerance): the first column and that offset.
std::pair<int, double> gridOrigin(const std::vector<double>& columnOffsets, int span);

// `heightFor(index, width)` answers the natural height of a child without
// a main-axis cell count laid out at exactly that width.
GridPlacement layoutGrid(double width, int crossAxisCount, double mainAxisSpacing, double crossAxisSpacing,
                         const std::vector<GridChild>& children,
                         const std::function<double(std::size_t, double)>& heightFor);

}  // namespace norvane::widgets
