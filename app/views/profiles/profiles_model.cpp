/*
 * Presents the profiles in the app store as a Qt list model and changes single rows instead of
 * resetting it. The constructor applies the present state and then listens; each state goes
 * through apply, which has sync bring rows_ in line before it updates the current id and the
 * column count. sync announces each change to rows_, so views can keep their delegates and
 * positions.
 */
#include "app/views/profiles/profiles_model.h"

#include <algorithm>
#include <set>

#include "app/models/format.h"
#include "app/providers/app_store.h"
#include "app/providers/selectors.h"

namespace norvane::profiles {

QString profileTitle(const Profile& profile) { return QString::fromStdString(profile.label.value_or(profile.id)); }

ProfilesModel::ProfilesModel(QObject* parent) : QAbstractListModel(parent) {
  auto& container = appContainer();
  apply(container.read(profilesSelectorStateProvider()));
  subscription_ =
      container.listen(profilesSelectorStateProvider(),
                       [this](const ProfilesSelectorState&, const ProfilesSelectorState& next) { apply(next); });
}

void ProfilesModel::apply(const ProfilesSelectorState& state) {
  // Rows come first, so a handler of currentProfileIdChanged already finds the new profile's row.
  sync(state.profiles);
  const QString current = state.currentProfileId ? QString::fromStdString(*state.currentProfileId) : QString();
  if (current != currentProfileId_) {
    currentProfileId_ = current;
    emit currentProfileIdChanged();
  }
  // Held at 1 or more, so a view can divide its width by it.
  const int columns = static_cast<int>(std::max<std::int64_t>(1, state.columns));
  if (columns != columns_) {
    columns_ = columns;
    emit columnsChanged();
  }
}

// Expects unique ids in next. Rows A B C with next C A D: B is removed, C moves up from 1 to 0, A
// stays, and D is inserted at 2.
void ProfilesModel::sync(std::vector<Profile> next) {
  const int before = rowCount();
  std::set<std::string> nextIds;
  for (const auto& p : next) nextIds.insert(p.id);

  // Rows whose profile is gone, from the back so the positions hold.
  for (int i = rowCount() - 1; i >= 0; --i) {
    if (nextIds.contains(rows_[static_cast<std::size_t>(i)].id)) continue;
    beginRemoveRows({}, i, i);
    rows_.erase(rows_.begin() + i);
    endRemoveRows();
  }
  // Then, place by place: the row already there, a row moved up from
  // further down, or a new row.
  for (int i = 0; i < static_cast<int>(next.size()); ++i) {
    Profile& wanted = next[static_cast<std::size_t>(i)];
    // Rows before i already match next, so the search can start at i.
    const auto found =
        std::find_if(rows_.begin() + i, rows_.end(), [&](const Profile& p) { return p.id == wanted.id; });
    const int at = static_cast<int>(found - rows_.begin());
    if (found == rows_.end()) {
      beginInsertRows({}, i, i);
      rows_.insert(rows_.begin() + i, std::move(wanted));
      endInsertRows();
      continue;
    }
    if (at != i) {
      // The row only moves up (at > i), so i can be passed as it is; Qt counts the target one
      // further for a move down.
      beginMoveRows({}, at, at, {}, i);
      Profile moved = std::move(rows_[static_cast<std::size_t>(at)]);
      rows_.erase(rows_.begin() + at);
      rows_.insert(rows_.begin() + i, std::move(moved));
      endMoveRows();
    }
    // wanted is still whole here, as only the insert branch has moved from it, and that one
    // continues.
    Profile& row = rows_[static_cast<std::size_t>(i)];
    if (!(row == wanted)) {
      row = std::move(wanted);
      emit dataChanged(index(i), index(i));
    }
  }
  // A removal and an insertion that cancel out emit nothing.
  if (rowCount() != before) emit countChanged();
}

int ProfilesModel::rowCount(const QModelIndex& parent) const {
  // A flat list: a valid parent is itself a row and has no children.
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant ProfilesModel::data(const QModelIndex& index, int role) const {
  // Turns away an invalid or outdated index, which keeps the row access below in range.
  if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) return {};
  const Profile& p = rows_[static_cast<std::size_t>(index.row())];
  switch (role) {
    case ProfileIdRole:
      return QString::fromStdString(p.id);
    case Qt::DisplayRole:
    case TitleRole:
      return profileTitle(p);
    case UrlRole:
      return QString::fromStdString(p.url);
    case IsSubscriptionRole:
      return !p.url.empty();
    case IsUpdatingRole:
      return p.isUpdating;
    case LastUpdateTextRole:
      // Worded when asked, so a rebuilt card reads its age as of now.
      return p.lastUpdateDate ? QString::fromStdString(lastUpdateTimeDesc(*p.lastUpdateDate)) : QString();
    case SubscriptionInfoRole:
      return subscriptionInfoMap(p.subscriptionInfo);
    default:
      return {};
  }
}

QHash<int, QByteArray> ProfilesModel::roleNames() const {
  return {{ProfileIdRole, "profileId"},
          {TitleRole, "title"},
          {UrlRole, "url"},
          {IsSubscriptionRole, "isSubscription"},
          {IsUpdatingRole, "isUpdating"},
          {LastUpdateTextRole, "lastUpdateText"},
          {SubscriptionInfoRole, "subscriptionInfo"}};
}

}  // namespace norvane::profiles
