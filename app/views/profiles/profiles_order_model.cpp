/*
 * Holds a private copy of the profile list and reorders it while the user drags, marking the
 * dragged row on the way. Nothing here writes to the store; the result leaves through
 * orderedIds().
 */
#include "app/views/profiles/profiles_order_model.h"

#include <algorithm>
#include <utility>

#include "app/providers/app_store.h"
#include "app/providers/config_notifiers.h"
#include "app/views/profiles/profile_order.h"
#include "app/views/profiles/profiles_model.h"

namespace norvane::profiles {

ProfilesOrderModel::ProfilesOrderModel(QObject* parent)
    : ProfilesOrderModel(appContainer().read(profilesProvider()), parent) {}

ProfilesOrderModel::ProfilesOrderModel(std::vector<Profile> profiles, QObject* parent)
    : QAbstractListModel(parent), rows_(std::move(profiles)) {}

int ProfilesOrderModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant ProfilesOrderModel::data(const QModelIndex& index, int role) const {
  // Rejects invalid and out-of-range indexes before the unchecked vector access below.
  if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) return {};
  const Profile& p = rows_[static_cast<std::size_t>(index.row())];
  if (role == ProfileIdRole) return QString::fromStdString(p.id);
  if (role == TitleRole || role == Qt::DisplayRole) return profileTitle(p);
  if (role == IsDraggedRole) return index.row() == draggedRow_;
  return {};
}

QHash<int, QByteArray> ProfilesOrderModel::roleNames() const {
  return {{ProfileIdRole, "profileId"}, {TitleRole, "rowTitle"}, {IsDraggedRole, "isDragged"}};
}

void ProfilesOrderModel::setDraggedRow(int row) {
  // A row outside the list counts as no dragged row.
  if (row < -1 || row >= rowCount()) row = -1;
  if (row == draggedRow_) return;
  // The new value is in place before the signals go out, so a view that reads IsDraggedRole in
  // response gets the new mark on both rows.
  const int before = std::exchange(draggedRow_, row);
  rowChanged(before);
  rowChanged(row);
  emit draggedRowChanged();
}

void ProfilesOrderModel::rowChanged(int row) {
  if (row >= 0) emit dataChanged(index(row), index(row), {IsDraggedRole});
}

void ProfilesOrderModel::moveRow(int from, int to) {
  const int count = rowCount();
  if (from < 0 || from >= count) return;
  to = std::clamp(to, 0, count);
  // Dropped on its own slot or the one just after it: the order stays.
  if (to == from || to == from + 1) return;
  // Qt counts the destination as the slot before the move, as `to` does, and refuses a move onto
  // from or from + 1, hence the return above. For three rows, from 0 to 3 puts the first row last.
  beginMoveRows({}, from, from, {}, to);
  moveEntry(rows_, from, to);
  endMoveRows();
}

QStringList ProfilesOrderModel::orderedIds() const {
  QStringList ids;
  for (const auto& p : rows_) ids.append(QString::fromStdString(p.id));
  return ids;
}

}  // namespace norvane::profiles
