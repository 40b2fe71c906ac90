/*
 * Turns line heights, groups and a scroll offset into the numbers the proxies list is drawn and
 * scrolled with. buildListLayout takes card and header heights and yields the items plus the
 * header offsets, which pinnedHeaderState and groupOffset then read, so those offsets must come
 * from the same groups and the same header height. Nothing is kept between calls. The last two
 * functions stand apart from geometry: they classify a delay and decide what a tap stores.
 */
#include "app/views/proxies/proxies_layout.h"

#include <algorithm>
#include <cmath>

#include "app/common/extensions.h"

namespace norvane::proxies {

double getItemHeight(ProxyCardType type, const LineHeights& lines) {
  // Two name lines, the gap, the second line and the card's vertical room.
  const double base = 2 * lines.bodyMedium + 16 + lines.bodySmall + 8 + 4;
  switch (type) {
    case ProxyCardType::expand:
      return base + lines.labelSmall + 6;
    case ProxyCardType::shrink:
      return base;
    case ProxyCardType::min:
      return base - lines.bodyMedium;
  }
  return base;
}

double listHeaderHeight(const LineHeights& lines) { return lines.titleMedium + 20 + 4 + lines.bodyMedium + 2; }

std::int64_t selectedPosition(const std::vector<Proxy>& nodes, const std::string& selectedName) {
  const auto it = std::find_if(nodes.begin(), nodes.end(), [&](const Proxy& p) { return p.name == selectedName; });
  return it == nodes.end() ? 0 : static_cast<std::int64_t>(it - nodes.begin());
}

double getScrollToSelectedOffset(std::int64_t position, std::int64_t columns, double rowHeight) {
  // Integer division drops the column: position 5 in 2 columns is row 2, so with rows of 100 the
  // result is 2 × 100 + 8 = 208. The clamp keeps a column count of 0 from dividing by zero.
  const auto row = static_cast<double>(position / std::max<std::int64_t>(columns, 1));
  return row * rowHeight + (row - 1) * kGap;
}

ListLayout buildListLayout(const std::vector<Group>& groups, const std::set<std::string>& unfoldSet,
                           std::int64_t columns, double headerHeight, double rowHeight) {
  ListLayout layout;
  const auto perRow = static_cast<std::size_t>(std::max<std::int64_t>(columns, 1));
  double offset = 0;
  layout.headerOffsets.reserve(groups.size());
  for (std::size_t g = 0; g < groups.size(); ++g) {
    layout.headerOffsets.push_back(offset);
    layout.items.push_back({ListItem::Kind::header, g, 0, headerHeight});
    layout.items.push_back({ListItem::Kind::gap, g, 0, kGap});
    // The offset must grow by exactly the heights of the items pushed, here and in the row loop,
    // or later headers are drawn away from their recorded offsets.
    offset += headerHeight + kGap;
    if (!unfoldSet.contains(groups[g].name)) continue;
    // Rounds up so a partly filled last row counts: 5 nodes in 2 columns give (5 + 1) / 2 = 3
    // rows; an empty group gives none.
    const std::size_t rows = (groups[g].all.size() + perRow - 1) / perRow;
    for (std::size_t r = 0; r < rows; ++r) {
      layout.items.push_back({ListItem::Kind::row, g, r, rowHeight});
      layout.items.push_back({ListItem::Kind::gap, g, r, kGap});
      offset += rowHeight + kGap;
    }
  }
  return layout;
}

ProxiesListHeaderSelectorState pinnedHeaderState(double p, const std::vector<double>& headerOffsets,
                                                 double headerHeight) {
  const QList<double> offsets(headerOffsets.begin(), headerOffsets.end());
  const auto i = DoubleListExt::findInterval(offsets, p);
  double push = 0;
  // An index of −1, before the first header, makes the first header the next one.
  const auto next = static_cast<std::size_t>(i + 1);
  if (next < headerOffsets.size()) {
    const double nextOffset = headerOffsets[next];
    const double edge = nextOffset - headerHeight - kGap;
    // With a header of 60 and the next at 300, the edge is 232, so p = 250 pushes by 18.
    if (edge < p && p < nextOffset) push = p - edge;
  }
  return {std::max(push, 0.0), static_cast<std::int64_t>(i)};
}

std::optional<double> headerRevealTarget(double top, double headerHeight, double p, double viewport) {
  const double bottom = top + headerHeight;
  const double end = p + viewport;
  if (top >= p && bottom <= end) return std::nullopt;
  const double below = bottom - viewport + 24;
  if (bottom <= p) return top;
  if (top >= end) return below;
  // The header straddles an edge of the view. With top 480, height 60, p 0 and viewport 500, 540 ≥
  // 20 picks the lower target, 540 − 500 + 24 = 64.
  return std::abs(bottom - p) >= std::abs(end - top) ? below : top;
}

double groupOffset(const std::vector<Group>& groups, const std::vector<double>& headerOffsets, const std::string& name,
                   double maxScrollExtent) {
  if (maxScrollExtent == 0 || headerOffsets.empty()) return 0;
  const auto it = std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return g.name == name; });
  const auto index = it == groups.end() ? 0 : static_cast<std::size_t>(it - groups.begin());
  return index < headerOffsets.size() ? headerOffsets[index] : 0;
}

DelayLook delayLook(std::optional<std::int64_t> delay) {
  if (!delay) return DelayLook::untested;
  // Zero marks a running test, so it has to be told apart before the bands below, where it would
  // count as fast.
  if (*delay == 0) return DelayLook::testing;
  if (*delay < 0) return DelayLook::timeout;
  return *delay < 600 ? DelayLook::fast : DelayLook::slow;
}

std::optional<std::string> choiceAfterTap(GroupType type, const std::optional<std::string>& stored,
                                          const std::string& nodeName) {
  switch (type) {
    case GroupType::Selector:
      return nodeName;
    case GroupType::URLTest:
    case GroupType::Fallback:
      // The empty string is a value to store that clears the pin, unlike nullopt, which means
      // nothing is recorded. With nothing stored the comparison is false and the node is pinned.
      return stored == nodeName ? std::string() : nodeName;
    case GroupType::LoadBalance:
    case GroupType::Relay:
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace norvane::proxies
