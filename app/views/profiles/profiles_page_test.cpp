/*
 * Drives the profiles page through real clicks, key presses and drags in a test window. A fake
 * backend records what the page asks for, while the app's container supplies the list, the current
 * id and the sizes the page shows. A test fills the container first, then loads the page, acts,
 * and checks the items on screen, the backend's records or the stored config. Menus, pages and
 * dialogs are animated, so the tests wait for their contents and sometimes a fixed time more
 * before clicking.
 */
#include <QSignalSpy>

#include "app/providers/app_notifiers.h"
#include "app/providers/app_store.h"
#include "app/providers/config_notifiers.h"
#include "app/views/profiles/fake_profiles_backend.h"
#include "app/views/profiles/profile_actions.h"
#include "app/widgets/qml_test_fixture.h"

namespace norvane::profiles {
namespace {

using namespace std::chrono_literals;

// The url decides the kind of profile: with one it is a subscription, without one a file profile.
Profile profile(std::string id, std::optional<std::string> label, std::string url = {}) {
  Profile p;
  p.id = std::move(id);
  p.label = std::move(label);
  p.url = std::move(url);
  return p;
}

// Gives each test an empty list, no current profile and a 400 wide view, and offers lookups for
// cards, menus and dialogs.
class ProfilesPageTest : public ProfilesQmlTest {
 protected:
  void SetUp() override {
    QmlTest::SetUp();
    // The fake is installed before a test loads its page, so no action of the page reaches another
    // backend.
    backend_ = std::make_shared<FakeProfilesBackend>();
    ProfileActions::instance()->setBackend(backend_);
    setProfiles({});
    appContainer().set(currentProfileIdProvider(), std::nullopt);
    setWidth(400);
  }
  void TearDown() override {
    QmlTest::TearDown();
    // The page is torn down first; then the shared actions object lets go of this test's fake.
    ProfileActions::instance()->setBackend(nullptr);
  }

  // The stored list, as the app's store and the stand-in both hold it.
  void setProfiles(std::vector<Profile> list) {
    // Copied here first, because the next line moves the list away.
    backend_->list = list;
    appContainer().set(profilesProvider(), std::move(list));
  }
  static void setWidth(double width) {
    // With no side width, the whole view width is left for the content.
    appContainer().set(sideWidthProvider(), 0.0);
    appContainer().set(viewSizeProvider(), ViewSize{width, 700});
  }
  // The width sizes the window only. The column count comes from the container's sizes, so a test
  // at another width that checks columns calls setWidth with the same value too.
  QQuickItem* loadPage(int width = 400) {
    return load("import Norvane.Profiles\nPageNavigator { ProfilesView { anchors.fill: parent } }", {width, 700});
  }
  QList<QQuickItem*> cards() const { return findItems(root_.get(), QStringLiteral("profileItem")); }
  // Returns null when no card bears the title. An unlabelled profile is found by its id, which is
  // its title.
  QQuickItem* card(const QString& title) const {
    for (QQuickItem* c : cards())
      if (c->property("title").toString() == title) return c;
    return nullptr;
  }
  // Searches from the window's content item instead of the loaded root, so popups and dialogs
  // shown over the page are found too. Gives null when there is none, which the tests use to see
  // that a dialog has closed.
  QQuickItem* visibleNamed(const char* name) const {
    const auto found = findItems(view_->contentItem(), QString::fromLatin1(name));
    return found.isEmpty() ? nullptr : found.first();
  }
  // The labels of the open popup menu's entries, top to bottom.
  QStringList menuLabels() const {
    QStringList labels;
    for (QQuickItem* label : findItems(view_->contentItem(), QStringLiteral("entryLabel")))
      labels.append(label->property("text").toString());
    return labels;
  }
  // The clickable entry sits two levels above its label; a change in the entry's nesting has to be
  // followed here.
  QQuickItem* menuEntry(const QString& label) const {
    for (QQuickItem* text : findItems(view_->contentItem(), QStringLiteral("entryLabel")))
      if (text->property("text").toString() == label) return text->parentItem()->parentItem();
    return nullptr;
  }
  // A failed assertion leaves only this helper, not the calling test, which then goes on without
  // an open menu.
  void openMenu(const QString& title) {
    QQuickItem* c = card(title);
    ASSERT_TRUE(c);
    QQuickItem* button = findItems(c, QStringLiteral("profileMenuButton")).value(0);
    ASSERT_TRUE(button);
    click(button);
    ASSERT_TRUE(waitFor([&] { return !menuLabels().isEmpty(); }));
    QTest::qWait(400);  // the menu has grown to its place
  }

  // Shared with the actions object, so a test can prepare answers before an action and read the
  // records after it.
  std::shared_ptr<FakeProfilesBackend> backend_;
};

TEST_F(ProfilesPageTest, AnEmptyListShowsTheEmptyStateAndOnlyTheAddButton) {
  ASSERT_TRUE(loadPage());
  QQuickItem* empty = find("profilesEmpty");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->isVisible());
  EXPECT_EQ(find("nullStatusLabel")->property("text").toString(), "No profile, Please add a profile");
  EXPECT_TRUE(find("emptyPicture")) << "the empty-profiles illustration";
  EXPECT_FALSE(find("syncAllButton")->isVisible());
  EXPECT_FALSE(find("sortButton")->isVisible());
  EXPECT_TRUE(find("addProfileButton")->isVisible());
  EXPECT_EQ(find("titleLabel")->property("text").toString(), "Profiles");

  // The loaded page has to follow the store without a reload: the empty state goes and the two
  // list buttons come.
  setProfiles({profile("1", "Home")});
  EXPECT_FALSE(empty->isVisible());
  EXPECT_TRUE(find("syncAllButton")->isVisible());
  EXPECT_TRUE(find("sortButton")->isVisible());
  EXPECT_EQ(cards().size(), 1);
}

// The widths sit on both sides of the switches: 559 still gives one column and 560 two, 839 still
// two and 840 three.
TEST_F(ProfilesPageTest, CardsFillRowsOfAsManyColumnsAsTheContentWidthHolds) {
  setProfiles({profile("1", "A"), profile("2", "B"), profile("3", "C"), profile("4", "D")});
  const struct {
    int width;
    int columns;
  } cases[] = {{559, 1}, {560, 2}, {839, 2}, {840, 3}, {1000, 3}};
  for (const auto& c : cases) {
    // The container and the window get the same width, so the column count and the actual layout
    // belong together.
    setWidth(c.width);
    ASSERT_TRUE(loadPage(c.width));
    // Rendering a frame makes the pending layout happen, so the positions read below are final.
    view_->grabWindow();
    const auto all = cards();
    ASSERT_EQ(all.size(), 4);
    // Row by row from the top left: card i sits in column i % columns.
    std::vector<double> xs;
    for (QQuickItem* item : all) {
      const double x = item->mapToScene({0, 0}).x();
      // Collects each distinct left edge once, in the order met. With three columns, A, B and C
      // add one each and D, under A, adds none, so the size is the column count.
      if (std::find(xs.begin(), xs.end(), x) == xs.end()) xs.push_back(x);
    }
    EXPECT_EQ(static_cast<int>(xs.size()), c.columns) << c.width;
    for (int i = 0; i < 4; ++i) {
      QQuickItem* item = card(QString(QChar('A' + i)));
      // With two columns card 3, "D", is in column 1 of row 1, and the card above it is "B", two
      // letters back.
      const int column = i % c.columns, row = i / c.columns;
      EXPECT_DOUBLE_EQ(item->mapToScene({0, 0}).x(), xs[static_cast<std::size_t>(column)]) << c.width << " card " << i;
      if (row > 0) {
        QQuickItem* above = card(QString(QChar('A' + i - c.columns)));
        EXPECT_GT(item->mapToScene({0, 0}).y(), above->mapToScene({0, 0}).y()) << c.width;
      }
    }
  }
}

// A click has to reach the stored config as well as the cards: the id changes from "1" to "2" and
// the mark leaves A.
TEST_F(ProfilesPageTest, ClickingACardMakesItCurrentAndMovesTheMark) {
  setProfiles({profile("1", "A"), profile("2", "B")});
  appContainer().set(currentProfileIdProvider(), std::optional<std::string>("1"));
  ASSERT_TRUE(loadPage());
  EXPECT_TRUE(card("A")->property("isSelected").toBool());
  EXPECT_FALSE(card("B")->property("isSelected").toBool());
  click(card("B"));
  // Read from the global state, not from the page, to show that the choice was really stored.
  EXPECT_EQ(GlobalState::instance().config.currentProfileId, std::optional<std::string>("2"));
  EXPECT_FALSE(card("A")->property("isSelected").toBool());
  EXPECT_TRUE(card("B")->property("isSelected").toBool());
}

// Compares item pointers: a reorder must move the existing cards, not build new ones with the same
// titles.
TEST_F(ProfilesPageTest, CardsKeepTheirIdentityWhenTheListIsReordered) {
  setProfiles({profile("1", "A"), profile("2", "B"), profile("3", "C")});
  ASSERT_TRUE(loadPage());
  QQuickItem* a = card("A");
  QQuickItem* c = card("C");
  setProfiles({profile("3", "C"), profile("1", "A"), profile("2", "B")});
  // Positions are stale until a frame has laid the cards out anew.
  view_->grabWindow();
  EXPECT_EQ(card("A"), a);
  EXPECT_EQ(card("C"), c);
  EXPECT_LT(c->mapToScene({0, 0}).y(), a->mapToScene({0, 0}).y());
}

TEST_F(ProfilesPageTest, CardShowsNameAgeAndASpinnerWhileUpdating) {
  Profile sub = profile("1700000000000", std::nullopt, "https://example.com/sub");
  sub.lastUpdateDate = QDateTime::currentDateTime().addSecs(-5 * 60);
  Profile never = profile("2", "Never", "https://example.com/other");
  setProfiles({sub, never});
  ASSERT_TRUE(loadPage());
  QQuickItem* first = card("1700000000000");
  ASSERT_TRUE(first);
  EXPECT_EQ(findItems(first, "profileLastUpdate").value(0)->property("text").toString(), "5 minutes ago");
  // No usage figures: no usage line, the age still shows.
  EXPECT_TRUE(findItems(first, "profileUsage").isEmpty());
  // A profile that was never updated keeps its age item, but with an empty text.
  EXPECT_EQ(findItems(card("Never"), "profileLastUpdate").value(0)->property("text").toString(), "");

  // With usage figures: the usage line; none for a total of 0, none for a file profile.
  Profile used = profile("3", "Used", "https://example.com/used");
  // Used is the sum of the first two figures: 1024 + 2048 = 3072 bytes, shown as 3KB of the total
  // 8192, 8KB. Only the start of the line is compared.
  used.subscriptionInfo = SubscriptionInfo{1024, 2048, 8192, 0};
  Profile unmetered = profile("4", "Unmetered", "https://example.com/free");
  unmetered.subscriptionInfo = SubscriptionInfo{1024, 2048, 0, 0};
  Profile file = profile("5", "File");
  // The same figures as the metered profile, so only the lacking url can be what hides the usage.
  file.subscriptionInfo = used.subscriptionInfo;
  setProfiles({sub, never, used, unmetered, file});
  view_->grabWindow();
  const QString usage = findItems(card("Used"), "usageLine").value(0)->property("text").toString();
  EXPECT_TRUE(usage.startsWith("3KB / 8KB")) << usage.toStdString();
  EXPECT_TRUE(findItems(card("Unmetered"), "usageLine").isEmpty());
  EXPECT_TRUE(findItems(card("File"), "profileUsage").isEmpty());

  sub.isUpdating = true;
  setProfiles({sub, never});
  // The card pointer taken before the list changed is still used here, which works because cards
  // keep their identity. The button and the spinner take turns, so the button's absence is awaited
  // before the spinner is counted.
  EXPECT_TRUE(waitFor([&] { return findItems(first, "profileMenuButton").isEmpty(); }));
  EXPECT_EQ(findItems(first, "profileSpinner").size(), 1);
  sub.isUpdating = false;
  setProfiles({sub, never});
  EXPECT_TRUE(waitFor([&] { return findItems(first, "profileSpinner").isEmpty(); }));
  EXPECT_EQ(findItems(first, "profileMenuButton").size(), 1);
}

// The page's title and every card's texts (name, usage, age) follow the
// text scale.
TEST_F(ProfilesPageTest, EveryTextOfThePageAndItsCardsFollowsTheTextScale) {
  // A profile with usage figures and a date puts all three kinds of card text on the page.
  Profile used = profile("3", "Used", "https://example.com/used");
  used.subscriptionInfo = SubscriptionInfo{1024, 2048, 8192, 0};
  used.lastUpdateDate = QDateTime::currentDateTime().addSecs(-5 * 60);
  setProfiles({used, profile("2", "File")});
  ASSERT_TRUE(loadPage(600));
  expectEveryTextFollowsTheTextScale();
}

// Sync and "Copy link" need a url, so the file profile's menus lack both; the other entries are
// shared.
TEST_F(ProfilesPageTest, MenusOfSubscriptionAndFileProfiles) {
  setProfiles({profile("1", "Sub", "https://example.com/sub"), profile("2", "File")});
  ASSERT_TRUE(loadPage());
  openMenu("Sub");
  EXPECT_EQ(menuLabels(), (QStringList{"Edit", "Preview", "Sync", "More", "Delete"}));
  // The button lies on a card that selects on click, so its click must not pass through to the
  // card.
  EXPECT_EQ(GlobalState::instance().config.currentProfileId, std::nullopt) << "the menu button selects nothing";
  click(menuEntry("More"));
  // The sub-menu's labels are found by the same lookup, so their appearance tells that it has
  // opened.
  EXPECT_TRUE(waitFor([&] { return menuLabels().contains("Copy link"); }));
  QTest::qWait(400);  // the sub-menu has slid in
  EXPECT_TRUE(menuLabels().contains("Override"));
  EXPECT_TRUE(menuLabels().contains("Export file"));
  click(menuEntry("Copy link"));
  EXPECT_EQ(backend_->clipboard, "https://example.com/sub");
  // Choosing an entry closes the whole menu; the next one can only be opened and read once the old
  // labels are gone.
  EXPECT_TRUE(waitFor([&] { return menuLabels().isEmpty(); }));

  openMenu("File");
  EXPECT_EQ(menuLabels(), (QStringList{"Edit", "Preview", "More", "Delete"}));
  click(menuEntry("More"));
  EXPECT_TRUE(waitFor([&] { return menuLabels().contains("Export file"); }));
  EXPECT_FALSE(menuLabels().contains("Copy link"));
}

TEST_F(ProfilesPageTest, DeleteFromTheMenuAsksAndDeletesOnConfirm) {
  setProfiles({profile("1", "A"), profile("2", "B")});
  // Set before the click, as the fake gives this answer when the page asks for confirmation.
  backend_->answer = true;
  ASSERT_TRUE(loadPage());
  openMenu("A");
  click(menuEntry("Delete"));
  EXPECT_TRUE(waitFor([&] { return !backend_->deleted.isEmpty(); }));
  EXPECT_EQ(backend_->messages, QStringList{"Are you sure you want to delete the current Profile?"});
  EXPECT_EQ(backend_->deleted, QStringList{"1"});
}

TEST_F(ProfilesPageTest, SyncAllFromTheAppBarUpdatesTheSubscriptions) {
  setProfiles({profile("1", "A", "http://127.0.0.1:1/a"), profile("2", "B")});
  // The fake's update of "1" takes 20 ms and fails with "refused"; no network is involved.
  backend_->updates["1"] = {20ms, QStringLiteral("refused")};
  ASSERT_TRUE(loadPage());
  click(find("syncAllButton"));
  EXPECT_TRUE(waitFor([&] { return !backend_->messages.isEmpty(); }));
  // "B" has no url and is left out. The failure is reported once, as the profile's label followed
  // by the error.
  EXPECT_EQ(backend_->updated, QStringList{"1"});
  EXPECT_EQ(backend_->messages, QStringList{"A: refused \n"});
}

// Covers the three ways to add a profile. The url check is strict at the front: an upper-case
// scheme or a leading space is refused. Trailing spaces pass and reach the backend unchanged.
TEST_F(ProfilesPageTest, AddViewAsksForAValidUrlAndPassesItOnUntrimmed) {
  ASSERT_TRUE(loadPage());
  click(find("addProfileButton"));
  ASSERT_TRUE(waitFor([&] { return visibleNamed("addFromUrl") != nullptr; }));
  QTest::qWait(400);  // the page has arrived
  click(visibleNamed("addFromFile"));
  EXPECT_EQ(backend_->addFromFile, 1);
  click(visibleNamed("addFromQrCode"));
  EXPECT_EQ(backend_->addFromQrCode, 1);

  click(visibleNamed("addFromUrl"));
  ASSERT_TRUE(waitFor([&] { return visibleNamed("submitButton") != nullptr; }));
  QQuickItem* input = visibleNamed("input");
  ASSERT_TRUE(input);
  auto errorText = [&] {
    QQuickItem* error = visibleNamed("errorText");
    return error ? error->property("text").toString() : QString();
  };
  const struct {
    const char* text;
    const char* error;
  } refused[] = {
      {"", "cannot be empty"}, {"HTTP://127.0.0.1/sub", "must be a url"}, {" http://127.0.0.1/sub", "must be a url"}};
  // Each refused text must leave its error and the dialog in place, so the next one can be entered
  // in the same field.
  for (const auto& c : refused) {
    input->setProperty("text", QString::fromLatin1(c.text));
    click(visibleNamed("submitButton"));
    EXPECT_EQ(errorText(), c.error) << c.text;
    EXPECT_NE(visibleNamed("submitButton"), nullptr) << "the dialog stays open";
  }
  // None of the refused texts got as far as the backend.
  EXPECT_TRUE(backend_->addedUrls.isEmpty());
  input->setProperty("text", QStringLiteral("http://127.0.0.1:8080/sub  "));
  click(visibleNamed("submitButton"));
  EXPECT_TRUE(waitFor([&] { return visibleNamed("submitButton") == nullptr; }));
  EXPECT_EQ(backend_->addedUrls, QStringList{"http://127.0.0.1:8080/sub  "});
}

// Adds what the reorder sheet needs: its rows, a press-and-hold drag by the handle, and the order
// in the store, which the sheet's working copy must not touch before it is confirmed.
class ReorderSheetTest : public ProfilesPageTest {
 protected:
  QList<QQuickItem*> rows() const { return findItems(view_->contentItem(), QStringLiteral("reorderRow")); }
  // Holds the row's handle, then drags it to `targetY` (scene) and lets go.
  void drag(QQuickItem* row, double targetY) {
    QQuickItem* handle = findItems(row, QStringLiteral("dragHandle")).value(0);
    ASSERT_TRUE(handle);
    view_->grabWindow();
    // Aims at the middle of the handle in scene coordinates, which are what the mouse events take.
    const QPoint start = handle->mapToScene({handle->width() / 2, handle->height() / 2}).toPoint();
    QTest::mousePress(view_.get(), Qt::LeftButton, {}, start);
    // The drag starts only after a hold, so the press has to rest before the first move.
    QTest::qWait(450);
    const int steps = 10;
    for (int i = 1; i <= steps; ++i) {
      // Goes there in ten equal steps, as a hand would: from 100 to 200 the third step is at 130.
      // The last step is the target itself.
      const int y = start.y() + static_cast<int>((targetY - start.y()) * i / steps);
      QTest::mouseMove(view_.get(), QPoint(start.x(), y));
      QTest::qWait(10);
    }
    QTest::mouseRelease(view_.get(), Qt::LeftButton, {}, QPoint(start.x(), static_cast<int>(targetY)));
  }
  // Reads the ids from the app's stored config, not from the sheet.
  QStringList storedOrder() const {
    QStringList ids;
    for (const auto& p : GlobalState::instance().config.profiles) ids.append(QString::fromStdString(p.id));
    return ids;
  }
  void openSheet() {
    click(find("sortButton"));
    ASSERT_TRUE(waitFor([&] { return !rows().isEmpty(); }));
    // The rows exist before the sheet has come to rest; a drag begun earlier would aim at places
    // they are about to leave.
    QTest::qWait(400);
  }
};

TEST_F(ReorderSheetTest, DraggingTheFirstRowBelowTheLastAndConfirmingStoresTheOrder) {
  // Stored through the stand-in, which writes the app's store too.
  struct Storing : FakeProfilesBackend {
    // The plain fake only keeps the list to itself; here a confirmed order also reaches the
    // container, so the page and storedOrder() can see it.
    void setProfiles(const std::vector<Profile>& profiles) override {
      FakeProfilesBackend::setProfiles(profiles);
      appContainer().set(profilesProvider(), profiles);
    }
  };
  auto storing = std::make_shared<Storing>();
  // The fixture's pointer changes along with the installed backend, since setProfiles writes to
  // whichever fake backend_ names.
  backend_ = storing;
  ProfileActions::instance()->setBackend(backend_);
  setProfiles({profile("1", "A"), profile("2", "B"), profile("3", "C")});
  ASSERT_TRUE(loadPage());

  // Closed without the check button: nothing changes.
  openSheet();
  // The target is 4 pixels below the last row's lower edge, the slot after the last row, so "1"
  // would go to the end. Escape then has to discard that order.
  drag(rows()[0], rows()[2]->mapToScene({0, rows()[2]->height()}).y() + 4);
  QTest::keyClick(view_.get(), Qt::Key_Escape);
  ASSERT_TRUE(waitFor([&] { return rows().isEmpty(); }));
  EXPECT_EQ(storedOrder(), (QStringList{"1", "2", "3"}));

  openSheet();
  // Onto its own place: the order stays.
  drag(rows()[1], rows()[1]->mapToScene({0, rows()[1]->height() / 2}).y() + 2);
  // The drag before left 1, 2, 3 as they were, so moving the first row past the last gives 2, 3,
  // 1.
  drag(rows()[0], rows()[2]->mapToScene({0, rows()[2]->height()}).y() + 4);
  click(visibleNamed("confirmOrderButton"));
  EXPECT_TRUE(waitFor([&] { return rows().isEmpty(); }));
  EXPECT_EQ(storedOrder(), (QStringList{"2", "3", "1"}));
  view_->grabWindow();
  // The page behind the sheet follows too: A is now drawn below C.
  EXPECT_GT(card("A")->mapToScene({0, 0}).y(), card("C")->mapToScene({0, 0}).y());
}

// A sole row carries both end marks, and without a label its title is its id.
TEST_F(ReorderSheetTest, OneProfileMakesOneRowThatIsFirstAndLast) {
  setProfiles({profile("1", std::nullopt)});
  ASSERT_TRUE(loadPage());
  openSheet();
  ASSERT_EQ(rows().size(), 1);
  EXPECT_TRUE(rows()[0]->property("isFirst").toBool());
  EXPECT_TRUE(rows()[0]->property("isLast").toBool());
  EXPECT_EQ(rows()[0]->property("title").toString(), "1");
}

}  // namespace
}  // namespace norvane::profiles
