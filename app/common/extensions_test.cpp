/*
 * Runs the list, map, set and sequence helpers on small inputs and compares whole results. Most
 * sequence and interval checks are tables of cases, where the borders sit next to the ordinary
 * values. The sequence helpers give generators, so collect drains them into lists before the
 * comparison.
 */
#include "app/common/extensions.h"

#include <gtest/gtest.h>

#include <QHash>
#include <QMap>
#include <QSet>
#include <QString>
#include <map>
#include <ranges>

namespace norvane {
namespace {

// Reads the generator to its end, so it must be given one that ends; the endless iota further down
// is first cut to three items by fill.
template <typename T>
QList<T> collect(QCoro::Generator<T> generator) {
  QList<T> out;
  for (auto&& item : generator) out.append(item);
  return out;
}

TEST(ListExt, TruncateAndSafeLast) {
  struct Case {
    QList<int> list;
    qsizetype n;
    QList<int> expected;
  };
  // With n = 2 the first 4 - 2 = 2 items go. An n of 0 means no limit, not an empty list.
  const Case cases[] = {{{1, 2, 3, 4}, 2, {3, 4}}, {{1, 2}, 5, {1, 2}}, {{1, 2, 3}, 0, {1, 2, 3}}, {{}, 3, {}}};
  // Taken by value because truncate edits the list in place and the table is const.
  for (Case c : cases) {
    ListExt::truncate(c.list, c.n);
    EXPECT_EQ(c.list, c.expected) << c.n;
  }
  EXPECT_EQ(ListExt::safeLast(QList<int>{}, -1), -1);
  EXPECT_EQ(ListExt::safeLast(QList<int>{4, 5}, -1), 5);
}

TEST(MapExt, CopyWitUpdateLeavesTheOriginal) {
  const QMap<QString, int> map{{"a", 1}, {"b", 2}};
  EXPECT_EQ(MapExt::copyWitUpdate(map, QString("c"), std::optional<int>(3)),
            (QMap<QString, int>{{"a", 1}, {"b", 2}, {"c", 3}}));
  EXPECT_EQ(MapExt::copyWitUpdate(map, QString("a"), std::optional<int>()), (QMap<QString, int>{{"b", 2}}));
  EXPECT_EQ(MapExt::copyWitUpdate(map, QString("z"), std::optional<int>()), map);
  EXPECT_EQ(map, (QMap<QString, int>{{"a", 1}, {"b", 2}}));
}

TEST(MapExt, UpdateCacheValueComputesOnlyWhenMissingOrEmpty) {
  // One key for each state: 1 holds a value, 2 is present but empty, 3 is missing. Keys 2 and 3
  // are computed, which gives the count of 2 below.
  std::map<int, std::optional<QString>> cache{{1, QString("one")}, {2, std::nullopt}};
  int computed = 0;
  auto compute = [&] {
    ++computed;
    return std::optional<QString>(QString("new"));
  };
  EXPECT_EQ(MapExt::updateCacheValue(cache, 1, compute), QString("one"));
  EXPECT_EQ(MapExt::updateCacheValue(cache, 2, compute), QString("new"));
  EXPECT_EQ(MapExt::updateCacheValue(cache, 3, compute), QString("new"));
  EXPECT_EQ(computed, 2);
  // An int has no has_value(), so here a stored entry counts as filled whatever it holds: the
  // second call answers 7 and its function does not run.
  QHash<QString, int> plain;
  EXPECT_EQ(MapExt::updateCacheValue(plain, QString("k"), [] { return 7; }), 7);
  EXPECT_EQ(MapExt::updateCacheValue(plain, QString("k"), [] { return 8; }), 7);
}

TEST(SetExt, AddOrRemoveToggles) {
  QSet<int> set{1};
  SetExt::addOrRemove(set, 1);
  SetExt::addOrRemove(set, 2);
  EXPECT_EQ(set, (QSet<int>{2}));
}

TEST(IterableExt, Separated) {
  EXPECT_EQ(collect(IterableExt::separated(QList<int>{1, 2, 3}, 0)), (QList<int>{1, 0, 2, 0, 3}));
  EXPECT_EQ(collect(IterableExt::separated(QList<int>{1}, 0)), (QList<int>{1}));
  EXPECT_TRUE(collect(IterableExt::separated(QList<int>{}, 0)).isEmpty());
}

TEST(IterableExt, Chunks) {
  struct Case {
    QList<int> items;
    qsizetype size;
    QList<QList<int>> expected;
  };
  // Five items by 2 leave {5} as a short last chunk, while four items must not give an empty one
  // after {3, 4}. Sizes 0 and -4 are raised to 1.
  const Case cases[] = {
      {{1, 2, 3, 4, 5}, 2, {{1, 2}, {3, 4}, {5}}},
      {{1, 2, 3, 4}, 2, {{1, 2}, {3, 4}}},
      {{}, 3, {}},
      {{1, 2}, 0, {{1}, {2}}},
      {{1, 2}, -4, {{1}, {2}}},
  };
  for (const Case& c : cases) EXPECT_EQ(collect(IterableExt::chunks(c.items, c.size)), c.expected) << c.size;
}

TEST(IterableExt, FillStopsAtLengthAndPadsShortSequences) {
  // The filler gets the position in the whole result, not a count of the gaps: {1} filled to
  // length 3 asks for indexes 1 and 2, giving 101 and 102.
  const auto filler = [](qsizetype i) { return int(100 + i); };
  struct Case {
    QList<int> items;
    qsizetype length;
    QList<int> expected;
  };
  const Case cases[] = {
      {{1, 2, 3, 4}, 2, {1, 2}},
      {{1}, 3, {1, 101, 102}},
      {{}, 2, {100, 101}},
      {{1, 2}, 0, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(collect(IterableExt::fill(c.items, c.length, {filler})), c.expected);
  // Lazy: an endless sequence is read only as far as needed.
  EXPECT_EQ(collect(IterableExt::fill(std::views::iota(0), 3, {filler})), (QList<int>{0, 1, 2}));
}

TEST(DoubleListExt, FindInterval) {
  const QList<double> steps{1.0, 2.0, 4.0};
  struct Case {
    QList<double> list;
    double x;
    qsizetype expected;
  };
  // An x equal to an item belongs to the interval that item opens: for 2.0 the first greater item
  // is 4.0 at index 2, so the answer is 1. For 99.0 none is greater, so it is 3 - 1 = 2.
  const Case cases[] = {
      {{}, 1.0, -1},   {steps, 0.5, -1}, {steps, 1.0, 0}, {steps, 1.5, 0},
      {steps, 2.0, 1}, {steps, 3.9, 1},  {steps, 4.0, 2}, {steps, 99.0, 2},
  };
  for (const Case& c : cases) EXPECT_EQ(DoubleListExt::findInterval(c.list, c.x), c.expected) << c.x;
}

}  // namespace
}  // namespace norvane
