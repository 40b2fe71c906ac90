// The geometry of the proxies page, computed without measuring views: card
// and group-header heights from the text styles' line heights, the flat item
// list of the sectioned layout with each group's header offset, the pinned
// header, and the scroll targets for opening a group and for a node in use.
// Pure functions over their arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/models/view_state.h"

namespace norvane::proxies {

// One line of each text style the cards and headers use, at the text scale.
struct LineHeights {
  double bodyMedium = 0;
  double bodySmall = 0;
  double labelSmall = 0;
  double titleMedium = 0;
};

inline constexpr double kGap = 8;

// The card height per card type; every card is laid out at exactly this.
double getItemHeight(ProxyCardType type, const LineHeights& lines);
// The height of a group header, in the list and pinned.
double listHeaderHeight(const LineHeights& lines);

// Position of the first node named `selectedName`, 0 when none is.
std::int64_t selectedPosition(const std::vector<Proxy>& nodes, const std::string& selectedName);
// Top of the row holding `position` in a grid of `columns` with gaps of 8,
// without the grid's margins: −8 for the first row.
double getScrollToSelectedOffset(std::int64_t position, std::int64_t columns, double rowHeight);

// One item of the sectioned list.
struct ListItem {
  enum class Kind { header, gap, row };
  Kind kind = Kind::header;
  std::size_t group = 0;  // position of the group among those shown
  std::size_t row = 0;    // for rows: the row's number inside the group
  double height = 0;
  bool operator==(const ListItem&) const = default;
};

struct ListLayout {
  std::vector<ListItem> items;
  // Per group, the distance of its header from the top of the content.
  std::vector<double> headerOffsets;
};

// Per group: its header, a gap, and when open its rows of `columns` nodes
// each followed by a gap.
ListLayout buildListLayout(const std::vector<Group>& groups, const std::set<std::string>& unfoldSet,
                           std::int64_t columns, double headerHeight, double rowHeight);

// The pinned header for scroll offset `p`: the group whose items lie under
// the top edge, pushed up as the next header comes within its height + 8.
ProxiesListHeaderSelectorState pinnedHeaderState(double p, const std::vector<double>& headerOffsets,
                                                 double headerHeight);

// Where to jump so that a header spanning [top, top + headerHeight] is in a
// view of height `viewport` scrolled to `p`; none when it already is.
std::optional<double> headerRevealTarget(double top, double headerHeight, double p, double viewport);

// The group's header offset as the list uses it for scrolling: 0 when the
// list cannot scroll, else that of the group named (the first group's when
// the name is not shown).
double groupOffset(const std::vector<Group>& groups, const std::vector<double>& headerOffsets, const std::string& name,
                   double maxScrollExtent);

// How a card shows a delay value.
enum class DelayLook { untested, testing, timeout, fast, slow };
DelayLook delayLook(std::optional<std::int64_t> delay);

// The choice a tap on `nodeName` records for a group, or none for groups the
// user cannot choose in (LoadBalance, Relay). A second tap on the pinned node
// of a group the core chooses for clears the choice.
std::optional<std::string> choiceAfterTap(GroupType type, const std::optional<std::string>& stored,
                                          const std::string& nodeName);

}  // namespace norvane::proxies
