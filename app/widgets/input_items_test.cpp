/*
 * Exercises the item rules directly, without a page: each test starts a fresh object with a few
 * items, applies edits and compares the resulting texts, selection or modified state.
 */
#include "app/widgets/input_items.h"

#include <gtest/gtest.h>

namespace norvane::widgets {
namespace {

// For list items only: a map entry is no text and would come out as an empty string.
QStringList texts(const InputItems& items) {
  QStringList out;
  for (const QVariant& v : items.result()) out << v.toString();
  return out;
}

TEST(InputItems, ReorderCountsTheDropIndexBeforeRemoval) {
  struct Case {
    int from, to;
    QStringList after;
  } cases[] = {
      {0, 3, {"b", "c", "a"}},
      {2, 0, {"c", "a", "b"}},
      {1, 1, {"a", "b", "c"}},
      {1, 2, {"a", "b", "c"}},
  };
  // From 1 to 2 drops the item just before its follower, where it already is, so nothing moves;
  // from 0 to 3 drops past the end.
  for (const Case& c : cases) {
    InputItems items;
    items.start({"a", "b", "c"});
    items.reorder(c.from, c.to);
    EXPECT_EQ(texts(items), c.after) << c.from << "→" << c.to;
  }
}

TEST(InputItems, SelectAllTogglesAndDeleteTakesTheSelection) {
  InputItems items;
  items.start({"a", "b", "c"});
  items.toggleSelected("a");
  items.toggleSelected("c");
  // Two of three keys are selected, so this completes the selection instead of emptying it.
  items.selectAll();
  EXPECT_EQ(items.selection(), (QStringList{"a", "b", "c"}));
  items.selectAll();
  EXPECT_FALSE(items.hasSelection());
  items.toggleSelected("a");
  items.toggleSelected("c");
  items.deleteSelected();
  EXPECT_EQ(texts(items), QStringList{"b"});
  EXPECT_FALSE(items.hasSelection());
  EXPECT_TRUE(items.modified());
  // Restores a and c from the opening copy, though they were deleted from the working one.
  items.reset();
  EXPECT_EQ(texts(items), (QStringList{"a", "b", "c"}));
  EXPECT_FALSE(items.modified());
}

TEST(InputItems, UniquenessIgnoresTheItemBeingEdited) {
  InputItems items;
  items.start({"a", "b"});
  EXPECT_TRUE(items.exists("a", {}));
  // The same key as above, now allowed because it belongs to the edited item.
  EXPECT_FALSE(items.exists("a", "a"));
  EXPECT_TRUE(items.exists("b", "a"));
  EXPECT_FALSE(items.exists("c", {}));
  items.addOrEdit("c", {}, {});
  // Replaces in place: z takes the first position of a, while c stays at the end.
  items.addOrEdit("z", {}, "a");
  EXPECT_EQ(texts(items), (QStringList{"z", "b", "c"}));
}

TEST(InputItems, AMapEntrySubmittedUnchangedStillCountsAsAChange) {
  InputItems items;
  items.setIsMap(true);
  items.start({QVariantMap{{"key", "x"}, {"value", "1"}}, QVariantMap{{"key", "y"}, {"value", "2"}}});
  EXPECT_FALSE(items.modified());
  // Same key and value, but the entry's id goes from 1 to 3, and maps compare by id.
  items.addOrEdit("x", "1", "x");
  EXPECT_TRUE(items.modified());
  items.reset();
  EXPECT_FALSE(items.modified());
  const QVariantList result = items.result();
  ASSERT_EQ(result.size(), 2);
  EXPECT_EQ(result[0].toMap().value("key"), "x");
  EXPECT_EQ(result[1].toMap().value("value"), "2");
}

}  // namespace
}  // namespace norvane::widgets
