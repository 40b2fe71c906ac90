/*
 * Checks plural choice at two levels: the bare category for a locale and count, and a whole
 * message filled in with both.
 */
#include "app/l10n/plural_rules.h"

#include <gtest/gtest.h>

#include "app/l10n/message.h"

namespace norvane::l10n {
namespace {

using C = PluralCategory;

// The Russian rows sit on the borders of its rule: 101 ends in 1 and takes one, while 111 ends in
// 11 and takes many. French has no rule, so even 1 gives other.
TEST(PluralRulesTest, CategoriesOfWholeCounts) {
  const struct {
    const char* locale;
    qint64 count;
    C category;
  } cases[] = {
      {"en", 0, C::Other},    {"en", 1, C::One},   {"en_US", 2, C::Other}, {"en", 21, C::Other}, {"ru", 1, C::One},
      {"ru", 21, C::One},     {"ru", 101, C::One}, {"ru", 11, C::Many},    {"ru_RU", 2, C::Few}, {"ru", 4, C::Few},
      {"ru", 22, C::Few},     {"ru", 12, C::Many}, {"ru", 14, C::Many},    {"ru", 0, C::Many},   {"ru", 5, C::Many},
      {"ru", 111, C::Many},   {"ja", 1, C::Other}, {"ko", 1, C::Other},    {"vi", 2, C::Other},  {"zh_CN", 1, C::Other},
      {"zh_TW", 5, C::Other}, {"fr", 1, C::Other},
  };
  for (const auto& c : cases) EXPECT_EQ(pluralCategory(c.locale, c.count), c.category) << c.locale << " " << c.count;
}

// A catalogue's plural message: an exact 1 takes the one form, other counts go
// by the locale's rule, and a category without a form takes the other form.
TEST(PluralRulesTest, PluralMessageChoosesItsForm) {
  // Builds a two-part template, argument 0 followed by fixed text, so a count of 21 with "one"
  // reads "21 one".
  const auto form = [](const char* word) { return MessageTemplate{{QString(), 0}, {QString(" ") + word, -1}}; };
  const Message message =
      Message::plural(0, {std::nullopt, form("one"), std::nullopt, form("few"), std::nullopt, form("other")});
  // Russian 5 is many, which has no form here, so it shows "5 other".
  const struct {
    const char* locale;
    qint64 count;
    const char* text;
  } cases[] = {
      {"ru", 1, "1 one"}, {"ru", 21, "21 one"},   {"ru", 3, "3 few"}, {"ru", 5, "5 other"},
      {"en", 1, "1 one"}, {"en", 21, "21 other"}, {"ja", 1, "1 one"}, {"ja", 3, "3 other"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message.apply({c.count}, c.locale), QString(c.text)) << c.locale << " " << c.count;
  }
}

}  // namespace
}  // namespace norvane::l10n
