/*
 * Checks the two list models of the profiles page and the two plain helpers behind them, moveEntry
 * and applyOrder. Small lists of one-letter ids go in, and the tests compare the resulting order,
 * roles and signals. Models whose rows change are watched by a QAbstractItemModelTester in Fatal
 * mode, so a wrongly announced insert, move or removal ends the run even where no expectation
 * looks at it.
 */
#include "app/views/profiles/profiles_model.h"

#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QSignalSpy>

#include "app/views/profiles/profile_order.h"
#include "app/views/profiles/profiles_order_model.h"

namespace norvane::profiles {
namespace {

// Leaves the url unset, which makes a file profile; without a label the title falls back to the
// id.
Profile profile(std::string id, std::optional<std::string> label = std::nullopt) {
  Profile p;
  p.id = std::move(id);
  p.label = std::move(label);
  return p;
}

// Labels follow the ids, "a" getting "label a", so a row's id and title can't be mistaken for each
// other.
std::vector<Profile> profiles(std::initializer_list<const char*> ids) {
  std::vector<Profile> list;
  for (const char* id : ids) list.push_back(profile(id, std::string("label ") + id));
  return list;
}

// Works for both models because each starts its roles with ProfileIdRole at Qt::UserRole + 1; keep
// that role first in both enums.
QStringList ids(const QAbstractItemModel& model) {
  QStringList out;
  for (int i = 0; i < model.rowCount(); ++i) out.append(model.index(i, 0).data(Qt::UserRole + 1).toString());
  return out;
}

// Slots are gaps between rows before the move: dragging row 0 to slot 2 drops "a" between "b" and
// "c", so it ends at index 1 and the order is b, a, c.
TEST(ProfilesOrder, MoveToADropSlotCountedBeforeTheMove) {
  const struct {
    int from, to;
    QStringList order;
  } cases[] = {
      {0, 3, {"b", "c", "a"}},  // first row below the last
      {0, 2, {"b", "a", "c"}},  // down by one
      {2, 0, {"c", "a", "b"}},  // last to the top
      {1, 1, {"a", "b", "c"}},  // onto its own slot
      {1, 2, {"a", "b", "c"}},  // onto the slot just after it
      {2, 1, {"a", "c", "b"}},  // up by one
      {0, 9, {"b", "c", "a"}},  // past the end: the last slot
      {5, 0, {"a", "b", "c"}},  // no such row
  };
  for (const auto& c : cases) {
    ProfilesOrderModel model(profiles({"a", "b", "c"}));
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
    model.moveRow(c.from, c.to);
    EXPECT_EQ(model.orderedIds(), c.order) << c.from << "→" << c.to;

    // The same move on a bare vector has to agree with the model, since the model announces the
    // move first and then leaves the reordering to moveEntry.
    std::vector<Profile> list = profiles({"a", "b", "c"});
    moveEntry(list, c.from, c.to);
    QStringList plain;
    for (const auto& p : list) plain.append(QString::fromStdString(p.id));
    EXPECT_EQ(plain, c.order) << c.from << "→" << c.to;
  }
}

TEST(ProfilesOrder, OnlyTheDraggedRowIsMarkedAndAnUnknownRowClearsTheMark) {
  ProfilesOrderModel model(profiles({"a", "b", "c"}));
  QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
  const auto marked = [&] {
    QStringList out;
    for (int i = 0; i < model.rowCount(); ++i)
      if (model.index(i, 0).data(ProfilesOrderModel::IsDraggedRole).toBool()) out.append(model.orderedIds()[i]);
    return out;
  };
  model.setDraggedRow(1);
  EXPECT_EQ(marked(), QStringList{"b"});
  model.setDraggedRow(2);
  EXPECT_EQ(marked(), QStringList{"c"});
  // Row 7 doesn't exist in a list of three, so it counts as -1 and "c" loses its mark.
  model.setDraggedRow(7);
  EXPECT_EQ(model.draggedRow(), -1);
  EXPECT_TRUE(marked().isEmpty());
}

// The order d, c, a, b is laid over a stored list that is by now b, c, d, e. The deleted "a" is
// skipped, "e", which the order doesn't know, goes last, and the entries come from the stored
// list, so the new label and the updating flag survive.
TEST(ProfilesOrder, OrderOverTheStoredListKeepsEveryChangeMadeMeanwhile) {
  std::vector<Profile> stored = profiles({"a", "b", "c", "d"});
  stored[1].label = "renamed";
  stored[2].isUpdating = true;
  stored.erase(stored.begin());           // "a" deleted meanwhile
  stored.push_back(profile("e", "new"));  // "e" added meanwhile
  const auto result = applyOrder(stored, {"d", "c", "a", "b"});
  ASSERT_EQ(result.size(), 4u);
  EXPECT_EQ(result[0].id, "d");
  EXPECT_EQ(result[1].id, "c");
  EXPECT_TRUE(result[1].isUpdating);
  EXPECT_EQ(result[2].id, "b");
  EXPECT_EQ(result[2].label, "renamed");
  EXPECT_EQ(result[3].id, "e");
}

TEST(ProfilesModel, RowsAreKeyedByIdAcrossReorderEditInsertAndRemove) {
  ProfilesModel model;
  QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::Fatal);
  model.sync(profiles({"a", "b", "c", "d"}));
  ASSERT_EQ(ids(model), (QStringList{"a", "b", "c", "d"}));
  // Persistent indexes follow their rows only through announced moves. After a reset, or a removal
  // and re-insertion, they would be invalid and the row checks below would fail.
  const QPersistentModelIndex b(model.index(1, 0));
  const QPersistentModelIndex d(model.index(3, 0));
  QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
  QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
  QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);

  // Reordered, "b" edited, "c" deleted, "e" added.
  auto next = profiles({"d", "b", "e", "a"});
  next[1].isUpdating = true;
  model.sync(next);

  EXPECT_EQ(ids(model), (QStringList{"d", "b", "e", "a"}));
  EXPECT_EQ(reset.count(), 0);
  // Only "c" was removed; had the moves been done as removals, the count would be higher.
  EXPECT_EQ(removed.count(), 1);
  // The rows of "b" and "d" are the same rows, now at their new places.
  EXPECT_EQ(b.row(), 1);
  EXPECT_EQ(d.row(), 0);
  EXPECT_TRUE(b.data(ProfilesModel::IsUpdatingRole).toBool());
  // One report, for the edited "b" at row 1: rows that merely moved must not report a data change.
  ASSERT_EQ(changed.count(), 1);
  EXPECT_EQ(changed[0][0].toModelIndex().row(), 1);

  // The same list again changes nothing.
  changed.clear();
  model.sync(next);
  EXPECT_EQ(changed.count(), 0);
}

TEST(ProfilesModel, RowsShowNameKindAndAge) {
  ProfilesModel model;
  Profile sub = profile("1700000000000", std::nullopt);
  sub.url = "https://example.com/sub";
  // The third figure is the total, 8192, read back below through the map's "total" key.
  sub.subscriptionInfo = SubscriptionInfo{1024, 2048, 8192, 0};
  // Three hours back from now gives "3 hours ago"; the second profile has no date and gives an
  // empty text.
  sub.lastUpdateDate = QDateTime::currentDateTime().addSecs(-3 * 3600);
  Profile file = profile("2", "Office");
  model.sync({sub, file});
  const QModelIndex first = model.index(0, 0), second = model.index(1, 0);
  EXPECT_EQ(first.data(ProfilesModel::TitleRole).toString(), "1700000000000");
  EXPECT_TRUE(first.data(ProfilesModel::IsSubscriptionRole).toBool());
  EXPECT_EQ(first.data(ProfilesModel::LastUpdateTextRole).toString(), "3 hours ago");
  EXPECT_EQ(first.data(ProfilesModel::SubscriptionInfoRole).toMap().value("total").toDouble(), 8192.0);
  EXPECT_EQ(second.data(ProfilesModel::TitleRole).toString(), "Office");
  EXPECT_FALSE(second.data(ProfilesModel::IsSubscriptionRole).toBool());
  EXPECT_EQ(second.data(ProfilesModel::LastUpdateTextRole).toString(), "");
  EXPECT_TRUE(second.data(ProfilesModel::SubscriptionInfoRole).toMap().isEmpty());
}

}  // namespace
}  // namespace norvane::profiles
