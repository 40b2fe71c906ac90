/*
 * Turns the state of the proxies page into rows for its tab view and its list view. Both models
 * read a provider once when built and then listen to it; a new state runs through apply(), which
 * replaces the model's copy of the groups and notifies the view. The tab model sends tab changes
 * back through ProxiesActions on a zero timer. The list model recomputes heights and tops in
 * apply(), then updateWindow() turns the range from windowRange() into row removals, value changes
 * and insertions. Window positions index entries_, so the layout has to be rebuilt before the
 * window.
 */
#include "app/views/proxies/proxies_models.h"

#include <QTimer>
#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include "app/enum/enum_words.h"
#include "app/providers/app_store.h"
#include "app/providers/config_notifiers.h"
#include "app/providers/selectors.h"
#include "app/theme/theme.h"
#include "app/views/proxies/proxies_actions.h"
#include "app/views/proxies/proxies_metrics.h"
#include "app/views/proxies/proxies_state.h"

namespace norvane::proxies {
namespace {

// Passes the size along because a string_view need not end in a null character.
QString word(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// Keeps the order of the groups, so comparing two results also detects a reordering.
QStringList groupNames(const std::vector<Group>& groups) {
  QStringList names;
  names.reserve(static_cast<qsizetype>(groups.size()));
  for (const auto& group : groups) names.append(QString::fromStdString(group.name));
  return names;
}

// The inner max keeps the upper bound from falling below 0, which std::clamp does not allow: with
// an extent of -40, every value gives 0.
double clampExtent(double value, double maxScrollExtent) {
  return std::clamp(value, 0.0, std::max(0.0, maxScrollExtent));
}

}  // namespace

// ---- tabs ------------------------------------------------------------------

ProxiesTabModel::ProxiesTabModel(QObject* parent) : QAbstractListModel(parent) {
  auto& container = appContainer();
  apply(container.read(proxiesTabStateProvider()));
  subscriptions_.push_back(
      container.listen(proxiesTabStateProvider(), [this](const auto&, const auto& next) { apply(next); }));
  subscriptions_.push_back(
      container.listen(currentProfileIdProvider(), [this](const auto&, const auto&) { emit profileIdChanged(); }));
  // Card heights follow the text scale.
  connect(ProxiesMetrics::instance(), &ProxiesMetrics::changed, this, &ProxiesTabModel::layoutChanged);
}

// Runs for the first state and for each later one. An unchanged list of names refreshes the rows
// in place; a changed list resets the model and picks a new start tab.
void ProxiesTabModel::apply(const ProxiesTabState& state) {
  const QStringList names = groupNames(state.groups);
  // Raised before any signal goes out, so a binding woken by groupsChanged already reads the new
  // number.
  ++revision_;
  // Can go out before groups_ is replaced, because currentGroupName() reads the provider and not
  // the members.
  emit currentGroupNameChanged();
  // built_ sends the first state down the reset path even when it has no groups and the two empty
  // lists compare equal.
  if (built_ && names == names_) {
    // Same tabs: the pages take the new groups, the strip stays where it is.
    // A mode change shows the new tabs first and names the new current
    // group a moment later ("GLOBAL" for global mode): a tab store still
    // pending from the first step must not put the old group back.
    const int at =
        state.currentGroupName ? static_cast<int>(names_.indexOf(QString::fromStdString(*state.currentGroupName))) : -1;
    // Redirects only a store that is already waiting; a current group missing from the tabs (-1)
    // leaves the waiting index alone.
    if (scheduled_ && at >= 0) pending_ = at;
    groups_ = state.groups;
    // Equal names mean an equal row count, so no rows come or go here. An empty list has no first
    // or last index to report.
    if (!groups_.empty()) emit dataChanged(index(0), index(rowCount() - 1));
    emit groupsChanged();
    emit layoutChanged();
    return;
  }
  beginResetModel();
  groups_ = state.groups;
  names_ = names;
  const auto current = state.currentGroupName ? QString::fromStdString(*state.currentGroupName) : QString();
  // indexOf gives -1 when the current group is unset or not shown, and max turns that into the
  // first tab. With names A, B, C, a current group C starts at 2 and an unknown one at 0.
  startIndex_ = std::max(0, static_cast<int>(names_.indexOf(current)));
  built_ = true;
  endResetModel();
  emit namesChanged();
  emit groupsChanged();
  emit layoutChanged();
  // Stores the start tab's group too, so when the state's current group is not among the tabs, the
  // first tab takes its place.
  if (!names_.isEmpty()) setTabIndex(startIndex_);
}

namespace {

// The fields both models show of a group, by the tab model's roles (the list
// model's group roles come in the same order).
static_assert(ProxiesListModel::IconRole - ProxiesListModel::GroupNameRole ==
              ProxiesTabModel::IconRole - ProxiesTabModel::NameRole);
// groupField() of the list model converts roles by subtraction, so the distances must match in
// both enums: TestUrlRole lies 2 after the name role in each. Moving a group role in one enum
// means moving it in the other.
static_assert(ProxiesListModel::TestUrlRole - ProxiesListModel::GroupNameRole ==
              ProxiesTabModel::TestUrlRole - ProxiesTabModel::NameRole);
// A group without a test URL gives an empty string, while an unknown role gives an invalid
// QVariant.
QVariant groupValue(const Group& group, int tabRole) {
  switch (tabRole) {
    case ProxiesTabModel::NameRole:
      return QString::fromStdString(group.name);
    case ProxiesTabModel::GroupTypeRole:
      return word(enumName(group.type));
    case ProxiesTabModel::TestUrlRole:
      return QString::fromStdString(group.testUrl.value_or(std::string()));
    case ProxiesTabModel::IconRole:
      return QString::fromStdString(group.icon);
    default:
      return {};
  }
}

}  // namespace

// A flat list has no children, hence 0 rows under any valid parent.
int ProxiesTabModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(groups_.size());
}

QVariant ProxiesTabModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rowCount()) return {};
  const Group& group = groups_[static_cast<std::size_t>(index.row())];
  // Handled here and not in groupValue(), which the list model shares and which covers only the
  // fields both models show.
  if (role == NodesRole) return nodesVariant(group.all);
  return groupValue(group, role);
}

QHash<int, QByteArray> ProxiesTabModel::roleNames() const {
  return {{NameRole, "name"},
          {GroupTypeRole, "groupType"},
          {TestUrlRole, "testUrl"},
          {IconRole, "groupIcon"},
          {NodesRole, "nodes"}};
}

QString ProxiesTabModel::currentGroupName() const {
  const auto name = appContainer().read(proxiesTabStateProvider()).currentGroupName;
  return name ? QString::fromStdString(*name) : QString();
}

QString ProxiesTabModel::cardType() const {
  return word(enumName(appContainer().read(proxiesTabStateProvider()).proxyCardType));
}

void ProxiesTabModel::setColumnsInput(int columns) {
  if (columns == columnsInput_) return;
  columnsInput_ = columns;
  emit layoutChanged();
}

// A positive value from the owner wins; 0 or less falls back to the page's count, raised to at
// least 1.
int ProxiesTabModel::columns() const {
  if (columnsInput_ > 0) return columnsInput_;
  return static_cast<int>(std::max<std::int64_t>(appContainer().read(proxiesTabStateProvider()).columns, 1));
}

QString ProxiesTabModel::profileId() const {
  const auto id = appContainer().read(currentProfileIdProvider());
  return id ? QString::fromStdString(*id) : QString();
}

int ProxiesTabModel::indexOf(const QString& name) const { return static_cast<int>(names_.indexOf(name)); }

// Goes through data(), so the map and the delegates show the same values. The icon's key is "icon"
// here, while its role name is "groupIcon".
QVariantMap ProxiesTabModel::groupAt(int at) const {
  if (at < 0 || at >= rowCount()) return {};
  const auto row = index(at);
  return {{QStringLiteral("name"), data(row, NameRole)},
          {QStringLiteral("groupType"), data(row, GroupTypeRole)},
          {QStringLiteral("testUrl"), data(row, TestUrlRole)},
          {QStringLiteral("icon"), data(row, IconRole)},
          {QStringLiteral("nodes"), data(row, NodesRole)}};
}

// The first call starts the timer and later calls only overwrite pending_, so indexes 1, 2 and 3
// set in one go store just 3. A negative index, meaning no tab, is ignored.
void ProxiesTabModel::setTabIndex(int index) {
  if (index < 0) return;
  pending_ = index;
  if (scheduled_) return;
  scheduled_ = true;
  QTimer::singleShot(0, this, &ProxiesTabModel::storePending);
}

void ProxiesTabModel::storePending() {
  // Cleared before the store, so that a tab change caused by the store can schedule a new one.
  scheduled_ = false;
  const auto position = std::exchange(pending_, std::nullopt);
  // The groups may have changed since the index was set, so it is checked against the present
  // list.
  if (!position || *position >= static_cast<int>(groups_.size())) return;
  const auto& name = groups_[static_cast<std::size_t>(*position)].name;
  auto& actions = ProxiesActions::current();
  // Skips the write when the group is already current, as after a reset that started on the
  // current group.
  if (actions.getCurrentGroupName() != name) actions.updateCurrentGroupName(name);
}

void ProxiesTabModel::selectGroup(const QString& name) {
  ProxiesActions::current().updateCurrentGroupName(name.toStdString());
}

// Uses the position in names_ to index groups_; apply() keeps the two parallel. An unknown name
// gives 0, without the added 16.
double ProxiesTabModel::scrollToSelectedOffset(const QString& name) const {
  const auto at = indexOf(name);
  if (at < 0) return 0;
  return selectedRowOffset(name.toStdString(), groups_[static_cast<std::size_t>(at)].all) + 16;
}

// ---- list ------------------------------------------------------------------

ProxiesListModel::ProxiesListModel(QObject* parent) : QAbstractListModel(parent) {
  // The rest of the window is made a delegate at a time, between frames.
  fillTimer_.setSingleShot(true);
  // An interval of 0 fires once the event loop has dealt with its waiting events. The timer is set
  // up before the first apply(), which may already start it.
  fillTimer_.setInterval(0);
  // Passes no snapshot, because a fill step moves the window over an unchanged layout.
  connect(&fillTimer_, &QTimer::timeout, this, [this] { updateWindow(nullptr); });
  auto& container = appContainer();
  apply(container.read(proxiesListStateProvider()));
  subscriptions_.push_back(
      container.listen(proxiesListStateProvider(), [this](const auto&, const auto& next) { apply(next); }));
  // Every height follows the text scale.
  connect(ProxiesMetrics::instance(), &ProxiesMetrics::changed, this,
          [this] { apply(appContainer().read(proxiesListStateProvider())); });
}

// Rebuilds the whole layout for each state or text scale change, then lets updateWindow() reduce
// that to the differences the view has to know.
void ProxiesListModel::apply(const ProxiesListState& state) {
  const auto& lines = ProxiesMetrics::instance()->lines();
  const double header = listHeaderHeight(lines);
  const double row = getItemHeight(state.proxyCardType, lines);
  // Moves the old members out, so each must be assigned or cleared below before use. window_ and
  // windowKeys_ stay behind: they still describe what the view holds, as positions in the
  // snapshot's entries.
  Snapshot before{std::move(groups_),  std::move(layout_), std::move(itemTops_),
                  std::move(entries_), std::move(unfold_), columns_};
  groups_ = state.groups;
  unfold_ = state.currentUnfoldSet;
  cardType_ = state.proxyCardType;
  // At least 1, since rows are cut by this number and 0 would leave them without cards.
  columns_ = std::max<std::int64_t>(state.columns, 1);
  headerHeight_ = header;
  rowHeight_ = row;
  layout_ = buildListLayout(groups_, unfold_, columns_, header, row);
  itemTops_.clear();
  itemTops_.reserve(layout_.items.size());
  entries_.clear();
  // Running sum of the heights, gaps included: heights 50, 8 and 70 give tops 0, 50 and 58 and a
  // content height of 128.
  double top = 0;
  for (std::size_t at = 0; at < layout_.items.size(); ++at) {
    const ListItem& item = layout_.items[at];
    itemTops_.push_back(top);
    top += item.height;
    // Gaps draw nothing and get no delegate; a row gives one per node.
    if (item.kind == ListItem::Kind::header) entries_.push_back({at, 0});
    if (item.kind != ListItem::Kind::row) continue;
    const auto& nodes = groups_[item.group].all;
    // First node of this row. With 7 nodes in 3 columns, row 2 starts at node 6 and gives a single
    // entry.
    const auto from = item.row * static_cast<std::size_t>(columns_);
    for (std::size_t slot = 0; slot < static_cast<std::size_t>(columns_) && from + slot < nodes.size(); ++slot)
      entries_.push_back({at, slot});
  }
  updateWindow(&before);
  emit layoutRebuilt();
  // The pinned fields are read from groups_, so they may differ now even though pinned_ itself has
  // not moved.
  emit pinnedChanged();
}

// Two binary searches give a half-open pair of positions in entries_. Items that only touch the
// range are left out: with a header over 0 to 50 and cards over 58 to 128, the range 50 to 58
// gives the empty pair (1, 1). Cards of one row share top and bottom.
std::pair<std::size_t, std::size_t> ProxiesListModel::entriesWithin(double top, double bottom) const {
  // Entries lie in layout order, so their tops and bottoms both grow.
  const auto entryTop = [this](const Entry& e) { return itemTops_[e.item]; };
  const auto entryBottom = [this](const Entry& e) { return itemTops_[e.item] + layout_.items[e.item].height; };
  const auto first =
      std::partition_point(entries_.begin(), entries_.end(), [&](const Entry& e) { return entryBottom(e) <= top; });
  const auto last = std::partition_point(first, entries_.end(), [&](const Entry& e) { return entryTop(e) < bottom; });
  return {static_cast<std::size_t>(first - entries_.begin()), static_cast<std::size_t>(last - entries_.begin())};
}

std::pair<std::size_t, std::size_t> ProxiesListModel::windowRange() {
  // Wanted: the viewport, a screen ahead of it in the direction of the last
  // scroll and half a screen behind (fewer items to draw and to mark for
  // the garbage collector). What the viewport shows is made at once; beyond
  // it, what the view holds already stays and at most kNewPerStep entries
  // are added per step, the nearest first, so a scroll never makes a whole
  // screen of cards in one frame.
  constexpr int kNewPerStep = 1;
  // The floor of 200 gives a small or still unsized view something to fill. A view of 600 at top
  // 1000 wants 700 to 2200 when scrolling down, and 400 to 1900 when scrolling up.
  const double ahead = std::max(viewHeight_, 200.0);
  const double behind = ahead / 2;
  const double viewBottom = viewTop_ + viewHeight_;
  const auto [wantFirst, wantLast] =
      entriesWithin(viewTop_ - (scrollingUp_ ? ahead : behind), viewBottom + (scrollingUp_ ? behind : ahead));
  auto [first, last] = entriesWithin(viewTop_, viewBottom);
  // Keeps wantFirst <= first <= last <= wantLast, which the steps below rely on as they widen the
  // range.
  first = std::clamp(first, wantFirst, wantLast);
  last = std::clamp(last, first, wantLast);
  // Views into windowKeys_, which must stay unchanged while this set is in use. Keys carry no
  // layout positions, so those of the old layout can be matched against the new one.
  std::unordered_set<std::string_view> held(windowKeys_.begin(), windowKeys_.end());
  const auto isHeld = [&](std::size_t at) { return held.contains(entryKey(groups_, layout_, entries_[at])); };
  const auto extendHeld = [&] {
    while (first > wantFirst && isHeld(first - 1)) --first;
    while (last < wantLast && isHeld(last)) ++last;
  };
  // Takes in held neighbours at no cost to the budget, and stops on each side at the first entry
  // the view lacks.
  extendHeld();
  for (int budget = kNewPerStep; budget > 0 && (first > wantFirst || last < wantLast); --budget) {
    // Distance from the viewport's edge to the next entry on each side. A side that is complete
    // counts as infinitely far, so the other one is chosen; on a tie the lower side goes first.
    const double below = last < wantLast ? itemTops_[entries_[last].item] - viewBottom : HUGE_VAL;
    const double above =
        first > wantFirst
            ? viewTop_ - (itemTops_[entries_[first - 1].item] + layout_.items[entries_[first - 1].item].height)
            : HUGE_VAL;
    if (below <= above) {
      ++last;
    } else {
      --first;
    }
    // The entry just added may have closed a hole, so held entries beyond it can join again.
    extendHeld();
  }
  const bool filling = first > wantFirst || last < wantLast;
  // The timer is single-shot: each step comes back here through updateWindow() and starts the next
  // one until the wanted range is full.
  if (filling) fillTimer_.start();
  if (filling != filling_) {
    filling_ = filling;
    emit fillingChanged();
  }
  return {first, last};
}

std::string ProxiesListModel::entryKey(const std::vector<Group>& groups, const ListLayout& layout, const Entry& entry) {
  // A delegate stays while its group, kind, row and slot stay: opening a
  // group or scrolling leaves every other header and card as it is.
  const ListItem& item = layout.items[entry.item];
  // The name comes last, so dots or colons in it cannot be confused with the numbers. Slot 1 of
  // row 2 in a group "Auto" gives "c2.1:Auto".
  if (item.kind == ListItem::Kind::header) return "h:" + groups[item.group].name;
  return 'c' + std::to_string(item.row) + '.' + std::to_string(entry.slot) + ':' + groups[item.group].name;
}

// Takes the layout as arguments so that it serves the snapshot as well as the current members. The
// column count must belong to that layout: row 1, slot 0 is node 3 with 3 columns but node 2 with
// 2. The pointer leads into `groups` and lasts only as long as that vector is unchanged.
const Proxy* ProxiesListModel::nodeOf(const std::vector<Group>& groups, const ListLayout& layout, std::int64_t columns,
                                      const Entry& entry) {
  const ListItem& item = layout.items[entry.item];
  if (item.kind != ListItem::Kind::row) return nullptr;
  const auto& nodes = groups[item.group].all;
  const auto at = item.row * static_cast<std::size_t>(columns) + entry.slot;
  return at < nodes.size() ? &nodes[at] : nullptr;
}

// Compares two entries with the same key. Kind, slot and group name are part of the key, so they
// cannot differ and are not checked.
QList<int> ProxiesListModel::changedRoles(const Snapshot& before, std::size_t oldAt, std::size_t newAt) const {
  QList<int> roles;
  const Entry& was = before.entries[oldAt];
  const Entry& now = entries_[newAt];
  if (before.tops[was.item] != itemTops_[now.item]) roles.append(ItemYRole);
  if (before.layout.items[was.item].height != layout_.items[now.item].height) roles.append(ItemHeightRole);
  const Group& wasGroup = before.groups[before.layout.items[was.item].group];
  const Group& nowGroup = groups_[layout_.items[now.item].group];
  if (wasGroup.type != nowGroup.type) roles.append(GroupTypeRole);
  if (wasGroup.testUrl != nowGroup.testUrl) roles.append(TestUrlRole);
  if (wasGroup.icon != nowGroup.icon) roles.append(IconRole);
  if (before.unfold.contains(wasGroup.name) != unfold_.contains(nowGroup.name)) roles.append(IsExpandRole);
  const Proxy* wasNode = nodeOf(before.groups, before.layout, before.columns, was);
  const Proxy* nowNode = nodeOf(groups_, layout_, columns_, now);
  // A header has no node and so never reports this role. A card can, without any change to its
  // group, when a new column count puts another node in its slot.
  if (nowNode && (!wasNode || *wasNode != *nowNode)) roles.append(ProxyRole);
  return roles;
}

// Works in a fixed order: match old keys to new ones, remove, report changed values, insert. The
// row numbers given to the view are right only at their own stage.
void ProxiesListModel::updateWindow(const Snapshot* before) {
  const auto [first, last] = windowRange();
  std::vector<std::size_t> next;
  std::vector<std::string> nextKeys;
  next.reserve(last - first);
  nextKeys.reserve(last - first);
  for (std::size_t i = first; i < last; ++i) {
    next.push_back(i);
    nextKeys.push_back(entryKey(groups_, layout_, entries_[i]));
  }
  // Same keys over the same layout leave the view nothing to learn. With a snapshot the work goes
  // on, as kept entries may have new values.
  if (!before && nextKeys == windowKeys_) {
    window_ = std::move(next);
    return;
  }
  // Where each item the view holds lies in the new window; the kept ones
  // must keep their order, else the view starts over.
  std::unordered_map<std::string_view, std::size_t> position;
  for (std::size_t j = 0; j < nextKeys.size(); ++j) position.emplace(nextKeys[j], j);
  constexpr auto kGone = static_cast<std::size_t>(-1);
  // changedRoles() needs the positions in the old entries, which window_ is about to lose.
  std::vector<std::size_t> oldItems = window_;
  std::vector<std::size_t> target(window_.size(), kGone);
  bool ordered = true;
  std::size_t previous = kGone;
  for (std::size_t i = 0; i < windowKeys_.size(); ++i) {
    const auto it = position.find(windowKeys_[i]);
    if (it == position.end()) continue;
    // Kept targets must rise strictly. Going from A, B to B, A gives targets 1 and 0, which
    // removals and insertions alone cannot express, so the model resets.
    if (previous != kGone && it->second <= previous) ordered = false;
    previous = it->second;
    target[i] = it->second;
  }
  if (!ordered) {
    beginResetModel();
    window_ = std::move(next);
    windowKeys_ = std::move(nextKeys);
    endResetModel();
    return;
  }
  // The kept items read the new layout from here on.
  for (std::size_t i = 0; i < window_.size(); ++i) window_[i] = target[i] == kGone ? kGone : next[target[i]];

  // Drop the items that left, from the back, a run at a time.
  for (std::size_t end = window_.size(); end > 0;) {
    if (target[end - 1] != kGone) {
      --end;
      continue;
    }
    std::size_t begin = end - 1;
    while (begin > 0 && target[begin - 1] == kGone) --begin;
    beginRemoveRows({}, static_cast<int>(begin), static_cast<int>(end) - 1);
    window_.erase(window_.begin() + static_cast<std::ptrdiff_t>(begin),
                  window_.begin() + static_cast<std::ptrdiff_t>(end));
    windowKeys_.erase(windowKeys_.begin() + static_cast<std::ptrdiff_t>(begin),
                      windowKeys_.begin() + static_cast<std::ptrdiff_t>(end));
    oldItems.erase(oldItems.begin() + static_cast<std::ptrdiff_t>(begin),
                   oldItems.begin() + static_cast<std::ptrdiff_t>(end));
    target.erase(target.begin() + static_cast<std::ptrdiff_t>(begin),
                 target.begin() + static_cast<std::ptrdiff_t>(end));
    endRemoveRows();
    end = begin;
  }
  for (std::size_t i = 0; i < windowKeys_.size(); ++i) windowKeys_[i] = nextKeys[target[i]];

  // The kept items whose values changed say which.
  if (before) {
    // Has to sit between removal and insertion: only here do the row number, window_ and oldItems
    // line up.
    for (std::size_t i = 0; i < window_.size(); ++i) {
      const auto roles = changedRoles(*before, oldItems[i], window_[i]);
      if (!roles.isEmpty()) emit dataChanged(index(static_cast<int>(i)), index(static_cast<int>(i)), roles);
    }
  }

  // Add the new items, a run at a time.
  std::size_t kept = 0;
  // Up to j the rows already match the new window, so a kept entry with target j needs no move. If
  // rows 1 and 2 of a new window of five are held, row 0 is inserted first and then rows 3 to 4.
  for (std::size_t j = 0; j < next.size();) {
    if (kept < target.size() && target[kept] == j) {
      ++kept;
      ++j;
      continue;
    }
    std::size_t end = j;
    while (end < next.size() && !(kept < target.size() && target[kept] == end)) ++end;
    const auto at = static_cast<std::ptrdiff_t>(j);
    const auto count = static_cast<std::ptrdiff_t>(end - j);
    beginInsertRows({}, static_cast<int>(j), static_cast<int>(end) - 1);
    window_.insert(window_.begin() + at, next.begin() + at, next.begin() + at + count);
    windowKeys_.insert(windowKeys_.begin() + at, nextKeys.begin() + at, nextKeys.begin() + at + count);
    // Gives the inserted rows their targets as well, so target stays parallel to window_ and
    // `kept` can step over the run.
    target.insert(target.begin() + static_cast<std::ptrdiff_t>(kept), static_cast<std::size_t>(count), kGone);
    for (std::ptrdiff_t k = 0; k < count; ++k)
      target[kept + static_cast<std::size_t>(k)] = j + static_cast<std::size_t>(k);
    endInsertRows();
    kept += static_cast<std::size_t>(count);
    j = end;
  }
}

void ProxiesListModel::setViewport(double top, double height) {
  // A call with the same top, such as a change of height, keeps the last scroll direction.
  if (top != viewTop_) scrollingUp_ = top < viewTop_;
  viewTop_ = top;
  viewHeight_ = height;
  updateWindow(nullptr);
}

int ProxiesListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(window_.size());
}

// Does not check `index`; callers pass the group of a layout item or a valid pinned index. Group
// roles are shifted to the tab model's: TestUrlRole is UserRole + 6 here and becomes 6 - 4 + 1 = 3
// there.
QVariant ProxiesListModel::groupField(std::size_t index, int role) const {
  const Group& group = groups_[index];
  if (role == IsExpandRole) return unfold_.contains(group.name);
  if (role < GroupNameRole || role > IconRole) return {};
  return groupValue(group, role - GroupNameRole + ProxiesTabModel::NameRole);
}

QVariant ProxiesListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rowCount()) return {};
  const auto at = window_[static_cast<std::size_t>(index.row())];
  // Covers rows marked kGone, and positions that a shorter new layout no longer has.
  if (at >= entries_.size()) return {};
  const Entry& entry = entries_[at];
  const ListItem& item = layout_.items[entry.item];
  switch (role) {
    case KindRole:
      return item.kind == ListItem::Kind::header ? QStringLiteral("header") : QStringLiteral("card");
    case ItemYRole:
      return itemTops_[entry.item];
    case ItemHeightRole:
      return item.height;
    case ColumnRole:
      return static_cast<int>(entry.slot);
    case ProxyRole: {
      const Proxy* node = nodeOf(groups_, layout_, columns_, entry);
      // Headers get an empty map, so a binding finds no name or type in it but still has an object
      // to read from.
      if (!node) return QVariantMap();
      return QVariantMap{{QStringLiteral("name"), QString::fromStdString(node->name)},
                         {QStringLiteral("type"), QString::fromStdString(node->type)}};
    }
    default:
      return groupField(item.group, role);
  }
}

QHash<int, QByteArray> ProxiesListModel::roleNames() const {
  return {{KindRole, "kind"},           {ItemYRole, "itemY"},         {ItemHeightRole, "itemHeight"},
          {GroupNameRole, "groupName"}, {GroupTypeRole, "groupType"}, {TestUrlRole, "testUrl"},
          {IconRole, "groupIcon"},      {IsExpandRole, "isExpand"},   {ColumnRole, "column"},
          {ProxyRole, "proxy"}};
}

QString ProxiesListModel::cardType() const { return word(enumName(cardType_)); }

double ProxiesListModel::contentHeight() const {
  return itemTops_.empty() ? 0 : itemTops_.back() + layout_.items.back().height;
}

int ProxiesListModel::pinnedIndex() const {
  if (!pinned_ || groups_.empty()) return -1;
  // After a search removed groups, an index beyond them shows the first.
  return pinned_->currentIndex >= static_cast<std::int64_t>(groups_.size()) ? 0
                                                                            : static_cast<int>(pinned_->currentIndex);
}

QVariant ProxiesListModel::pinnedField(int role) const {
  const int at = pinnedIndex();
  // Gives the empty value in the type its getter converts to: false for the expand flag, a string
  // for the others.
  if (at < 0) return role == IsExpandRole ? QVariant(false) : QVariant(QString());
  return groupField(static_cast<std::size_t>(at), role);
}

void ProxiesListModel::updatePinned(double p) {
  const auto next = pinnedHeaderState(p, layout_.headerOffsets, headerHeight_);
  // Scrolling that leaves the pinned state as it was causes no signal and no new bindings.
  if (pinned_ == next) return;
  pinned_ = next;
  emit pinnedChanged();
}

double ProxiesListModel::groupOffset(const QString& name, double maxScrollExtent) const {
  // The namespace is needed: the member of the same name would otherwise hide the free function.
  return proxies::groupOffset(groups_, layout_.headerOffsets, name.toStdString(), maxScrollExtent);
}

double ProxiesListModel::revealTarget(const QString& name, double p, double viewport, double maxScrollExtent) const {
  const double top = groupOffset(name, maxScrollExtent);
  const auto target = headerRevealTarget(top, headerHeight_, p, viewport);
  // NaN stands for "stay", since 0 is a real target. It compares unequal even to itself, so
  // callers have to test it with an isNaN check.
  return target ? clampExtent(*target, maxScrollExtent) : std::nan("");
}

// Changes a copy and hands it to the actions; unfold_ itself is replaced only by apply(). erase()
// returns 0 for a closed group, which is then inserted, that is, opened.
void ProxiesListModel::toggle(const QString& name) {
  auto unfold = unfold_;
  const auto key = name.toStdString();
  if (!unfold.erase(key)) unfold.insert(key);
  ProxiesActions::current().updateCurrentUnfoldSet(unfold);
}

// Adds the gap and the selected row's offset to the group's own offset, then clamps the sum, which
// may pass the end of the list. An unknown group is handled with an empty node list.
double ProxiesListModel::selectedTarget(const QString& name, double maxScrollExtent) const {
  const double top = groupOffset(name, maxScrollExtent);
  const auto key = name.toStdString();
  const auto it = std::find_if(groups_.begin(), groups_.end(), [&](const Group& g) { return g.name == key; });
  const std::vector<Proxy> nodes = it == groups_.end() ? std::vector<Proxy>() : it->all;
  return clampExtent(top + kGap + selectedRowOffset(key, nodes), maxScrollExtent);
}

}  // namespace norvane::proxies
