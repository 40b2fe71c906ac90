// The landing-proxy list and editor on a headless window over a store in a
// temporary folder: enabling one item at a time, disabling, deleting after
// the question, the editor's checks and its save-changes question, and the
// engine apply that follows every change.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTemporaryDir>

#include "app/controller/app_controller.h"
#include "app/panel/landing_proxy_service.h"
#include "app/panel/test_wait.h"
#include "app/providers/app_store.h"
#include "app/views/tools/landing_proxy_list.h"
#include "app/widgets/qml_test_fixture.h"

namespace norvane::tools {
namespace {

// Gives each test its own folder, secret store, service and apply counter. QML creates the list
// itself, so these reach it through setEnvironment(), which must run before loadList() because the
// list reads the environment only in its constructor.
class LandingViewTest : public widgets::QmlTest {
 protected:
  static void SetUpTestSuite() {
    QmlTest::SetUpTestSuite();
    AppStore::registerQmlTypes();
    AppController::registerQmlTypes();
    LandingProxyList::registerQmlTypes();
  }
  void SetUp() override {
    QmlTest::SetUp();
    service = std::make_unique<panel::LandingProxyService>(
        [this] { return panel::LandingProxyService::Outcome<QString>(dir.path() + "/landing_proxies.json"); }, secrets);
    LandingProxyList::setEnvironment(service.get(), [this] { ++applies; });
  }
  void TearDown() override {
    QmlTest::TearDown();
    // The environment holds a pointer to this fixture's service and a lambda over this, both of
    // which die with the fixture.
    LandingProxyList::setEnvironment(nullptr, {});
  }
  // Writes through the service itself, so seeding does not count as an apply. Call it before
  // loadList() so that the first load finds the items.
  void seed(std::vector<LandingProxyItem> items, std::optional<std::string> active = std::nullopt) {
    ASSERT_TRUE(panel::wait(service->saveStore(LandingProxyStore{std::move(items), std::move(active)})));
  }
  static LandingProxyItem item(std::string id, std::string name) {
    return LandingProxyItem{std::move(id), std::move(name), "socks5", "10.0.0.5", 1080, "", ""};
  }
  QQuickItem* loadList() {
    return load("import Norvane.Tools\nPageNavigator { LandingProxyView { anchors.fill: parent } }", {420, 700});
  }
  QList<QQuickItem*> visible(const char* name) const {
    return findItems(view_->contentItem(), QString::fromLatin1(name));
  }
  // Gives null when nothing matches, which lets tests wait for an item to appear or to go.
  QQuickItem* first(const char* name) const {
    const auto all = visible(name);
    return all.isEmpty() ? nullptr : all.first();
  }
  QStringList names() const {
    QStringList shown;
    for (QQuickItem* item : visible("landingName")) shown << item->property("text").toString();
    return shown;
  }
  // Asks the service and not the screen, so a test can tell a stored change from one that is
  // merely shown.
  std::optional<std::string> activeId() const { return service->cached().activeId; }
  // The named field wraps an inner "input" item, which takes the click and the keys. Old text is
  // cleared first, so the new text replaces it. A failed ASSERT leaves only this helper, and the
  // test goes on.
  void typeInto(const char* field, const QString& text) {
    QQuickItem* holder = first(field);
    ASSERT_TRUE(holder) << field;
    QQuickItem* input = nullptr;
    for (QQuickItem* candidate : findItems(holder, QStringLiteral("input"))) input = candidate;
    ASSERT_TRUE(input);
    click(input);
    input->setProperty("text", QString());
    typeText(text);
  }
  // Empty both when the field shows no error and when the field itself is not found.
  QString errorOf(const char* field) const {
    QQuickItem* holder = first(field);
    const auto errors = holder ? findItems(holder, QStringLiteral("errorText")) : QList<QQuickItem*>{};
    return errors.isEmpty() ? QString() : errors.first()->property("text").toString();
  }

  // Members are destroyed in reverse order, so the service goes before the folder that its path
  // lambda reads.
  QTemporaryDir dir;
  panel::MemorySecretStore secrets;
  std::unique_ptr<panel::LandingProxyService> service;
  int applies = 0;
};

TEST_F(LandingViewTest, EnablingOneDisablesTheOtherAndEveryChangeIsApplied) {
  seed({item("a", "Alpha"), item("b", "")}, "a");
  loadList();
  ASSERT_TRUE(waitFor([&] { return names().size() == 2; }));
  EXPECT_EQ(names(), (QStringList{"Alpha", "10.0.0.5:1080"}));
  EXPECT_EQ(first("landingSummary")->property("text").toString(), QStringLiteral("SOCKS5 · 10.0.0.5:1080"));
  EXPECT_EQ(visible("landingDisableButton").size(), 1);

  // Alpha is enabled and so has the disable button; the first enable button therefore belongs to
  // "b".
  click(first("landingEnableButton"));
  // Waiting for the busy bar to go matters for the next click, since the list drops a change asked
  // for while one is running.
  ASSERT_TRUE(waitFor([&] { return activeId() == "b" && !first("landingBusyBar"); }));
  // Moving from "a" to "b" is one change in the store, so it is followed by one apply, not two.
  EXPECT_EQ(applies, 1);
  EXPECT_EQ(visible("landingDisableButton").size(), 1);
  EXPECT_EQ(visible("landingEnableButton").size(), 1);

  click(first("landingDisableButton"));
  ASSERT_TRUE(waitFor([&] { return !activeId() && visible("landingEnableButton").size() == 2; }));
  EXPECT_EQ(applies, 2);
}

TEST_F(LandingViewTest, DeletingAsksFirstAndOnlyAConfirmationDeletes) {
  seed({item("a", "Alpha"), item("b", "Beta")}, "a");
  // The empty answer stands for the Escape key. Cancel and Escape must delete nothing, which the
  // next round proves by finding two names again after a fresh load.
  for (const char* answer : {"messageCancel", "", "messageConfirm"}) {
    SCOPED_TRACE(answer);
    loadList();
    ASSERT_TRUE(waitFor([&] { return names().size() == 2; }));
    click(first("landingMenuButton"));
    QTest::qWait(400);  // the menu has grown to its place
    QQuickItem* entry = nullptr;
    ASSERT_TRUE(waitFor([&] {
      // The label sits two levels inside the entry that takes the click, hence the two parents.
      for (QQuickItem* label : visible("entryLabel"))
        if (label->property("text").toString() == QStringLiteral("Delete")) entry = label->parentItem()->parentItem();
      return entry != nullptr;
    })) << "the menu's Delete";
    click(entry);
    ASSERT_TRUE(waitFor([&] { return first("messageConfirm") != nullptr; }));
    if (*answer) {
      click(first(answer));
    } else {
      QTest::keyClick(view_.get(), Qt::Key_Escape);
    }
    ASSERT_TRUE(waitFor([&] { return first("messageConfirm") == nullptr; }));
    QTest::qWait(200);
  }
  ASSERT_TRUE(waitFor([&] { return names() == QStringList{"Beta"}; }));
  EXPECT_FALSE(activeId()) << "the enabled item was the one deleted";
  // Only the confirmed round reached the store, so three questions lead to one apply.
  EXPECT_EQ(applies, 1);
}

TEST_F(LandingViewTest, TheEditorChecksItsFieldsAndSavesANewItemWithAFreshId) {
  loadList();
  ASSERT_TRUE(waitFor([&] { return first("landingEmpty") != nullptr; }));
  click(first("landingAddButton"));
  ASSERT_TRUE(waitFor([&] { return first("landingProxyEditor") != nullptr; }));
  QQuickItem* port = first("landingPortField");
  EXPECT_EQ(port->property("text").toString(), QStringLiteral("1080"));
  EXPECT_EQ(first("landingSchemeBox")->property("currentText").toString(), QStringLiteral("SOCKS5"));

  struct Case {
    const char* port;
    const char* message;
  };
  // An empty port and one out of range have different messages, and 0 and 70000 miss the range on
  // either side. The host is still empty throughout, so even 8080 does not save and the editor
  // stays open for the next round.
  for (const Case& c :
       {Case{"", "Port cannot be empty"}, Case{"0", "1 - 65535"}, Case{"70000", "1 - 65535"}, Case{"8080", ""}}) {
    typeInto("landingPortField", QString::fromLatin1(c.port));
    click(first("landingSaveButton"));
    EXPECT_EQ(errorOf("landingPortField"), QString::fromLatin1(c.message)) << c.port;
  }
  EXPECT_EQ(errorOf("landingHostField"), QStringLiteral("Server address cannot be empty"));
  // Host and password are both typed with spaces around them: the host must lose them, the
  // password must keep them.
  typeInto("landingHostField", QStringLiteral(" proxy.test "));
  typeInto("landingPasswordField", QStringLiteral(" pw "));
  click(first("landingSaveButton"));
  // No name was typed, so the list shows the trimmed host with the port of the last case.
  ASSERT_TRUE(waitFor([&] { return names() == QStringList{"proxy.test:8080"}; }));
  const LandingProxyItem saved = service->cached().items.at(0);
  EXPECT_EQ(saved.host, "proxy.test");
  EXPECT_EQ(saved.password, " pw ");
  EXPECT_GE(saved.id.size(), 16u);
  // The refused saves before this one must not have reached the engine.
  EXPECT_EQ(applies, 1);
}

TEST_F(LandingViewTest, LeavingAChangedEditorAsksAndAnUnchangedOneClosesAtOnce) {
  seed({item("a", "Alpha")});
  loadList();
  ASSERT_TRUE(waitFor([&] { return names().size() == 1; }));
  // The pause lets the page finish opening before keys are sent. A failed ASSERT in here ends only
  // the lambda.
  const auto openEditor = [&] {
    click(first("landingAddButton"));
    ASSERT_TRUE(waitFor([&] { return first("landingProxyEditor") != nullptr; }));
    QTest::qWait(350);
  };
  const auto dismiss = [&] { QTest::keyClick(view_.get(), Qt::Key_Escape); };

  openEditor();
  dismiss();
  EXPECT_TRUE(waitFor([&] { return first("landingProxyEditor") == nullptr; })) << "unchanged: closed at once";

  // Only a password typed: asked; "Save" keeps it open with the host's message.
  openEditor();
  typeInto("landingPasswordField", QStringLiteral("x"));
  dismiss();
  ASSERT_TRUE(waitFor([&] { return first("messageConfirm") != nullptr; }));
  EXPECT_EQ(first("messageConfirm")->property("text").toString(), QStringLiteral("Save"));
  click(first("messageConfirm"));
  // The editor must stay, and staying cannot be waited for, so a fixed pause gives a wrong close
  // time to happen.
  QTest::qWait(300);
  EXPECT_TRUE(first("landingProxyEditor"));
  EXPECT_EQ(errorOf("landingHostField"), QStringLiteral("Server address cannot be empty"));

  // "Exit" closes it without an item.
  dismiss();
  ASSERT_TRUE(waitFor([&] { return first("messageCancel") != nullptr; }));
  click(first("messageCancel"));
  EXPECT_TRUE(waitFor([&] { return first("landingProxyEditor") == nullptr; }));
  // The one item left is the seeded one: neither the refused save nor the exit added another.
  EXPECT_EQ(service->cached().items.size(), 1u);
  EXPECT_EQ(applies, 0);
}

TEST(LandingProxyListEditing, EditedItemsKeepTheirIdAndFieldsAreTrimmedButNotThePassword) {
  const LandingProxyForm form;
  // Every field but the id and the scheme is padded with spaces. The port goes in as " 443 " and
  // comes out as the number 443.
  const QVariantMap edited = form.editedItem("7", " n ", "https", " h ", " 443 ", " u ", " p ");
  EXPECT_EQ(edited.value("id").toString(), QStringLiteral("7"));
  EXPECT_EQ(edited.value("name").toString(), QStringLiteral("n"));
  EXPECT_EQ(edited.value("host").toString(), QStringLiteral("h"));
  EXPECT_EQ(edited.value("port").toInt(), 443);
  EXPECT_EQ(edited.value("username").toString(), QStringLiteral("u"));
  EXPECT_EQ(edited.value("password").toString(), QStringLiteral(" p "));
  // An empty id marks a new item, for which one is created.
  EXPECT_FALSE(form.editedItem("", "", "socks5", "h", "1", "", "").value("id").toString().isEmpty());
}

}  // namespace
}  // namespace norvane::tools

namespace norvane::tools {
namespace {

// Needs no landing store. The page under test comes from the same QML module as the list, so
// registering the list's types makes it available too.
class DiagnosticsPageTest : public widgets::QmlTest {
 protected:
  static void SetUpTestSuite() {
    QmlTest::SetUpTestSuite();
    AppController::registerQmlTypes();
    LandingProxyList::registerQmlTypes();
  }
};

// The start and copy buttons share a row from 460 of room on; below they stack.
TEST_F(DiagnosticsPageTest, TheButtonsShareARowFrom460OfRoom) {
  // One step on either side of the limit: the window is 523 or 524 wide, and 64 of that goes to
  // margins.
  for (const int room : {459, 460}) {
    SCOPED_TRACE(room);
    // The room is the page less its margins (16 each side) and the card's (16 each side).
    load("import Norvane.Tools\nNetworkDiagnosticsPage { anchors.fill: parent }", {room + 64, 700});
    QQuickItem* start = find("diagnosticsStartButton");
    QQuickItem* copy = find("diagnosticsCopyButton");
    ASSERT_TRUE(start && copy);
    // Renders a frame so that positions and widths are settled before they are read.
    view_->grabWindow();
    EXPECT_NEAR(find("diagnosticsButtons")->width(), room, 0.5);
    // Stacked buttons overlap horizontally, so the copy button starts at or beyond the start
    // button's right edge only when they share a row.
    const bool sideBySide = copy->x() >= start->x() + start->width();
    EXPECT_EQ(sideBySide, room >= 460) << start->y() << " " << copy->y();
    EXPECT_FALSE(copy->isEnabled()) << "nothing to copy before a run";
    if (sideBySide) {
      // In a shared row the start button takes about three times the copy button's width; the
      // tolerance leaves room for small layout differences.
      EXPECT_NEAR(start->width() / copy->width(), 3.0, 0.35);
    }
  }
}

}  // namespace
}  // namespace norvane::tools
