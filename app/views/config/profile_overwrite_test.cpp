// A profile's override as its page edits it, over the app state: every
// change lands in the stored profile, Reset brings back the opening's
// override, and the lists keep the orders the page promises.
#include "app/views/config/profile_overwrite.h"

#include <gtest/gtest.h>

#include "app/providers/app_store.h"
#include "app/providers/config_notifiers.h"
#include "app/providers/selectors.h"

namespace norvane::config {
namespace {

// The tests share the app's own container, so SetUp puts all three lists back to a known state
// before each one. The profile is stored before its id is set, because setting the id takes the
// origin from the store.
class ProfileOverwriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Profile profile;
    profile.id = "p";
    appContainer().set(profilesProvider(), std::vector<Profile>{profile});
    appContainer().set(rulesProvider(), std::vector<Rule>{});
    appContainer().set(scriptsProvider(), std::vector<Script>{});
    overwrite_.setProfileId(QStringLiteral("p"));
  }
  // Reads the container and not the page object, so an expectation on it shows that the write has
  // landed.
  static Overwrite stored() { return appContainer().read(profileOverwriteProvider("p")).value_or(Overwrite{}); }
  static std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (const Rule& rule : stored().standardOverwrite.addedRules) out.push_back(rule.value);
    return out;
  }
  // New rules get their ids inside `addOrUpdate`, so tests find them by their line. The first
  // match wins, which needs the lines in a test to differ; an unknown line gives an empty id.
  QString idOf(const std::string& line) const {
    for (const Rule& rule : stored().standardOverwrite.addedRules)
      if (rule.value == line) return QString::fromStdString(rule.id);
    return {};
  }
  // Each value is added on its own and lands on top, so the stored order is the reverse of the one
  // given.
  void add(const std::vector<std::string>& values) {
    for (const auto& value : values) overwrite_.addOrUpdate({}, QString::fromStdString(value));
  }

  ProfileOverwrite overwrite_;
};

TEST_F(ProfileOverwriteTest, RulesGoOnTopEditsStayInPlaceAndDragsReorder) {
  add({"DOMAIN,a.test,DIRECT", "DOMAIN,b.test,DIRECT", "DOMAIN,c.test,DIRECT"});
  EXPECT_EQ(lines(),
            (std::vector<std::string>{"DOMAIN,c.test,DIRECT", "DOMAIN,b.test,DIRECT", "DOMAIN,a.test,DIRECT"}));

  // The last one edited: same id, same place, new line. MATCH is kept as written.
  const QString last = idOf("DOMAIN,a.test,DIRECT");
  overwrite_.addOrUpdate(last, QStringLiteral("MATCH,match"));
  EXPECT_EQ(lines().back(), "MATCH,match");
  EXPECT_EQ(idOf("MATCH,match"), last);

  // The first dropped below the last (the drop index counts the row itself).
  overwrite_.reorder(0, 3);
  // From c, b, MATCH the drop index 3 is the end of the list. Taking c out first shifts that to 2,
  // which gives b, MATCH, c.
  EXPECT_EQ(lines(), (std::vector<std::string>{"DOMAIN,b.test,DIRECT", "MATCH,match", "DOMAIN,c.test,DIRECT"}));
  overwrite_.reorder(5, 0);  // outside: nothing moves
  EXPECT_EQ(lines().front(), "DOMAIN,b.test,DIRECT");
}

TEST_F(ProfileOverwriteTest, SelectAllTogglesAndDeleteKeepsTheOthersInOrder) {
  add({"DOMAIN,r1.test,DIRECT", "DOMAIN,r2.test,DIRECT", "DOMAIN,r3.test,DIRECT", "DOMAIN,r4.test,DIRECT",
       "DOMAIN,r5.test,DIRECT"});
  overwrite_.selectAll();
  EXPECT_TRUE(overwrite_.allSelected());
  overwrite_.selectAll();
  EXPECT_TRUE(overwrite_.selection().isEmpty());
  overwrite_.toggleSelected(idOf("DOMAIN,r2.test,DIRECT"));
  overwrite_.selectAll();  // some selected: all
  EXPECT_EQ(overwrite_.selection().size(), 5);

  overwrite_.clearSelection();
  // The stored order is r5, r4, r3, r2, r1, so places 1 and 3 are r4 and r2, and r5, r3, r1 have
  // to remain. Picking rows that are not neighbours shows that the order survives the gaps.
  overwrite_.toggleSelected(idOf(lines()[1]));
  overwrite_.toggleSelected(idOf(lines()[3]));
  // Taken before the delete, since the expectation below needs the old places.
  const auto before = lines();
  overwrite_.deleteSelected();
  EXPECT_EQ(lines(), (std::vector<std::string>{before[0], before[2], before[4]}));
  EXPECT_TRUE(overwrite_.selection().isEmpty());
}

TEST_F(ProfileOverwriteTest, GlobalRulesSwitchAsAnOrderedSetOfDisabledIds) {
  appContainer().set(rulesProvider(), std::vector<Rule>{{"g1", "DOMAIN,g1.test,REJECT"},
                                                        {"g2", "DOMAIN,g2.test,REJECT"},
                                                        {"g3", "DOMAIN,g3.test,REJECT"}});
  overwrite_.toggleGlobalRule(QStringLiteral("g2"));
  overwrite_.toggleGlobalRule(QStringLiteral("g1"));
  overwrite_.toggleGlobalRule(QStringLiteral("g3"));
  // The ids stand in the order they were switched off, not in the order of the global list.
  EXPECT_EQ(stored().standardOverwrite.disabledRuleIds, (std::vector<std::string>{"g2", "g1", "g3"}));
  overwrite_.toggleGlobalRule(QStringLiteral("g1"));
  EXPECT_EQ(stored().standardOverwrite.disabledRuleIds, (std::vector<std::string>{"g2", "g3"}));
  const QVariantList shown = overwrite_.globalRules();
  ASSERT_EQ(shown.size(), 3);
  // The rows follow the global list: g1 was switched off and on again, so it shows enabled, while
  // g2 is still off.
  EXPECT_TRUE(shown[0].toMap()[QStringLiteral("enabled")].toBool());
  EXPECT_FALSE(shown[1].toMap()[QStringLiteral("enabled")].toBool());
}

TEST_F(ProfileOverwriteTest, ModesScriptChoiceAndReset) {
  add({"DOMAIN,kept.test,DIRECT"});
  const Overwrite opening = stored();
  // SetUp took the origin before the rule was added. Without taking it again here, `modified`
  // would already be true and `reset` would drop the kept rule.
  overwrite_.setProfileId(QStringLiteral("p"));  // the page opened now
  EXPECT_FALSE(overwrite_.modified());

  overwrite_.setType(QStringLiteral("script"));
  EXPECT_TRUE(overwrite_.modified());
  overwrite_.chooseScript(QStringLiteral("s1"));
  overwrite_.chooseScript(QStringLiteral("s2"));
  EXPECT_EQ(overwrite_.scriptId(), QStringLiteral("s2"));
  overwrite_.chooseScript(QStringLiteral("s2"));  // the chosen one again: no choice
  EXPECT_EQ(stored().scriptOverwrite.scriptId, std::nullopt);
  overwrite_.chooseScript(QStringLiteral("s1"));
  EXPECT_EQ(lines(), std::vector<std::string>{"DOMAIN,kept.test,DIRECT"}) << "the standard rules stay stored";

  // Back to standard by hand: only the script choice still differs.
  overwrite_.setType(QStringLiteral("standard"));
  // The mode is back to the opening's, but s1 is still chosen where the opening had no script.
  EXPECT_TRUE(overwrite_.modified());
  // s1 is the chosen one, so this call clears it and the override equals the opening again.
  overwrite_.chooseScript(QStringLiteral("s1"));
  EXPECT_FALSE(overwrite_.modified());

  overwrite_.setType(QStringLiteral("script"));
  add({"DOMAIN,more.test,DIRECT"});
  overwrite_.reset();
  // Compares the whole override, so the mode, the script choice and the extra rule must all have
  // gone back together.
  EXPECT_EQ(stored(), opening);
  EXPECT_FALSE(overwrite_.modified());
}

TEST_F(ProfileOverwriteTest, AProfileThatIsGoneReadsAsTheDefaultAndTakesNoWrites) {
  // A second page object on the same container, whose id matches no stored profile.
  ProfileOverwrite gone;
  gone.setProfileId(QStringLiteral("missing"));
  EXPECT_EQ(gone.type(), QStringLiteral("standard"));
  EXPECT_TRUE(gone.addedRules().isEmpty());
  gone.addOrUpdate({}, QStringLiteral("DOMAIN,x.test,DIRECT"));
  EXPECT_TRUE(gone.addedRules().isEmpty());
  // The write must not create a profile for the missing id either: only "p" is there.
  EXPECT_EQ(appContainer().read(profilesProvider()).size(), 1u);
}

}  // namespace
}  // namespace norvane::config
