/*
 * Computes the masonry placement as plain arithmetic, keeping for each column the offset at which
 * its next child may start. For each child in turn gridOrigin finds the spot, and the columns it
 * covers then move down below it, so the order of the children decides the result.
 */
#include "app/widgets/grid_layout.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace norvane::widgets {

// Tries the column offsets as candidate heights and looks for the leftmost run that is free there.
// For {50, 0, 0} and a span of 2, offset 50 gives column 0, then offset 0 gives column 1, which
// wins. With a span beyond the column count the offset stays infinite, so callers clamp it first.
std::pair<int, double> gridOrigin(const std::vector<double>& columnOffsets, int span) {
  const int n = static_cast<int>(columnOffsets.size());
  std::pair<int, double> best{0, std::numeric_limits<double>::infinity()};
  for (int i = 0; i < n; ++i) {
    const double y = columnOffsets[i];
    // Only a clearly lower offset is tried: a near tie keeps the earlier column.
    if (!(y < best.second && std::abs(y - best.second) >= kGridTieTolerance)) continue;
    int runStart = 0, run = 0;
    // Stops once too few columns are left to complete the run.
    for (int j = 0; j < n && run < span && n - j >= span - run; ++j) {
      if (columnOffsets[j] < y || std::abs(columnOffsets[j] - y) < kGridTieTolerance) {
        ++run;
      } else {
        runStart = j + 1;
        run = 0;
      }
    }
    if (run == span) best = {runStart, y};
  }
  return best;
}

GridPlacement layoutGrid(double width, int crossAxisCount, double mainAxisSpacing, double crossAxisSpacing,
                         const std::vector<GridChild>& children,
                         const std::function<double(std::size_t, double)>& heightFor) {
  const int n = std::max(1, crossAxisCount);
  // A cell includes one gap: width 210, spacing 10 and 2 columns give 110, so a child of one
  // column is 100 wide.
  const double cell = (width + crossAxisSpacing) / n;
  std::vector<double> columns(n, 0.0);
  GridPlacement out;
  for (std::size_t i = 0; i < children.size(); ++i) {
    const int span = std::clamp(children[i].crossAxisCellCount, 1, n);
    const double childWidth = span * cell - crossAxisSpacing;
    const double height = children[i].mainAxisCellCount ? *children[i].mainAxisCellCount * cell - mainAxisSpacing
                                                        : heightFor(i, childWidth);
    const auto [column, y] = gridOrigin(columns, span);
    out.offsets.emplace_back(column * cell, y);
    out.sizes.emplace_back(childWidth, height);
    for (int k = column; k < column + span; ++k) columns[k] = y + height + mainAxisSpacing;
  }
  // Each column's end includes the gap after its last child, which is not part of the wanted
  // height.
  out.wanted = QSizeF(width, *std::ranges::max_element(columns) - mainAxisSpacing);
  return out;
}

}  // namespace norvane::widgets
