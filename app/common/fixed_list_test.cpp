/*
 * Checks the bound, the shared snapshot and the independence of copies. The contents are read
 * through list(), so the bound cases also show that add() drops a stale snapshot.
 */
#include "app/common/fixed_list.h"

#include <gtest/gtest.h>

namespace norvane {
namespace {

QList<int> items(const FixedList<int>& list) { return *list.list(); }

TEST(FixedList, KeepsTheNewestItemsWithinItsBound) {
  struct Case {
    qsizetype maxLength;
    QList<int> initial;
    QList<int> added;
    QList<int> expected;
  };
  // In the case {2, {1, 2, 3, 4}, {5}} the constructor already trims to {3, 4}, then adding 5
  // pushes out 3.
  const Case cases[] = {
      {3, {}, {1, 2, 3, 4, 5}, {3, 4, 5}}, {3, {}, {1, 2, 3}, {1, 2, 3}},  {0, {}, {1, 2, 3, 4, 5}, {1, 2, 3, 4, 5}},
      {2, {1, 2, 3, 4}, {}, {3, 4}},       {2, {1, 2, 3, 4}, {5}, {4, 5}}, {1, {}, {7, 8}, {8}},
  };
  for (const Case& c : cases) {
    FixedList<int> list(c.maxLength, c.initial);
    for (int item : c.added) list.add(item);
    EXPECT_EQ(items(list), c.expected) << "max " << c.maxLength;
    ASSERT_EQ(list.size(), c.expected.size());
    // Index 0 is valid only when an item was kept.
    if (!c.expected.isEmpty()) {
      EXPECT_EQ(list[0], c.expected.first());
    }
  }
}

TEST(FixedList, SnapshotIsSharedUntilTheNextChange) {
  FixedList<int> list(3, {1, 2});
  // Holding this pointer keeps the old snapshot alive, so a new one cannot reuse its address and
  // spoil the comparison after add().
  const auto first = list.list();
  EXPECT_EQ(list.list().get(), first.get());
  list.add(3);
  const auto second = list.list();
  EXPECT_NE(second.get(), first.get());
  EXPECT_EQ(*first, (QList<int>{1, 2}));  // a handed-out snapshot never changes
  EXPECT_EQ(*second, (QList<int>{1, 2, 3}));
  list.clear();
  EXPECT_TRUE(list.list()->isEmpty());
  EXPECT_EQ(*second, (QList<int>{1, 2, 3}));
}

TEST(FixedList, CopyWithIsIndependent) {
  FixedList<int> original(2, {1, 2});
  FixedList<int> copy = original.copyWith();
  copy.add(3);
  EXPECT_EQ(items(original), (QList<int>{1, 2}));
  EXPECT_EQ(items(copy), (QList<int>{2, 3}));
  EXPECT_EQ(copy.maxLength(), 2);
}

}  // namespace
}  // namespace norvane
