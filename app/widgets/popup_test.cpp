/*
 * Drives two kinds of menu with real mouse and property events in a shown window. The popup tests
 * load one page, open its menu by clicking the button, and then read the box's isOpen and the
 * page's log to see what closed and in which order. The context menu tests call show() on the
 * controller directly and compare the labels on display. A plain table test covers the rule that
 * picks those entries.
 */
#include <QQuickItem>

#include "app/theme/theme.h"
#include "app/widgets/context_menu.h"
#include "app/widgets/qml_test_fixture.h"

namespace norvane::widgets {
namespace {

// A popup box at the window's top-right whose menu has a leaf, a sub-menu,
// a disabled and a dangerous entry; `log` records actions and box states.
constexpr char kMenuPage[] = R"(
Item {
  id: page
  property var log: []
  function note(s) { log = log.concat([s]) }
  CommonPopupBox {
    id: box
    objectName: "box"
    x: parent.width - 48
    width: 48; height: 48
    popup: Component {
      CommonPopupMenu {
        items: [
          { label: "Search", onPressed: () => page.note("search:" + box.isOpen) },
          { label: "Import", subItems: [{ label: "From file", onPressed: () => page.note("file") }] },
          { label: "Disabled" },
          { label: "Delete", danger: true, onPressed: () => page.note("delete") }
        ]
      }
    }
    CommonIconButton { objectName: "menuButton"; anchors.fill: parent; glyph: "\ue5d4"; onClicked: box.open() }
  }
}
)";

class PopupTest : public QmlTest {
 protected:
  QStringList log() const { return root_->property("log").toStringList(); }
  bool isOpen() const { return find("box")->property("isOpen").toBool(); }
  // Climbs from the label to the entry that holds it, two levels up, so it depends on how the
  // entry is nested. Hidden labels aren't found, and the answer is null when none matches.
  QQuickItem* entry(const QString& label) const {
    for (QQuickItem* l : findItems(view_->contentItem(), "entryLabel"))
      if (l->property("text").toString() == label) return l->parentItem()->parentItem();
    return nullptr;
  }
  // Three more levels up from an entry is the whole popup. The main menu must be showing, since
  // entry() is null otherwise.
  QQuickItem* popupItem() const { return entry("Search")->parentItem()->parentItem()->parentItem(); }
  // A failed ASSERT here leaves this helper but not the test that called it.
  void openMenu() {
    click(find("menuButton"));
    // The entry may not exist for the first rounds of the wait, so it is tested for null before
    // its visibility.
    ASSERT_TRUE(waitFor([&] { return entry("Search") && entry("Search")->isVisible(); }));
    QTest::qWait(300);  // the opening animation
  }
};

TEST_F(PopupTest, ALeafClosesThePopupBeforeItsActionRuns) {
  load(kMenuPage, {500, 400});
  openMenu();
  click(entry("Search"));
  // The route is already closing (its answer pending) when the action runs.
  ASSERT_EQ(log(), QStringList{"search:true"});
  // The log recorded isOpen as still true during the action, so the closing is waited for
  // separately.
  EXPECT_TRUE(waitFor([&] { return !isOpen(); }));
}

TEST_F(PopupTest, ASubMenuEntrySlidesToItsSubMenuAndBack) {
  load(kMenuPage, {500, 400});
  openMenu();
  click(entry("Import"));
  // Full opacity marks the end of the slide, so the back button is clicked once it has arrived.
  ASSERT_TRUE(waitFor([&] { return find("subMenu")->property("opacity").toDouble() == 1; }));
  EXPECT_TRUE(isOpen());
  EXPECT_EQ(find("subMenuTitle")->property("text").toString(), "Import");
  click(find("subMenuBack"));
  EXPECT_TRUE(waitFor([&] { return !find("subMenu")->isVisible(); }));
  EXPECT_TRUE(entry("Search")->isVisible());
  EXPECT_TRUE(isOpen());
  // Moving between the menus must not run an entry's action.
  EXPECT_TRUE(log().isEmpty());
}

TEST_F(PopupTest, EntryColoursAndStates) {
  load(kMenuPage, {500, 400});
  openMenu();
  const theme::ColorScheme& s = theme::Theme::instance()->colorScheme();
  QQuickItem* disabled = entry("Disabled");
  EXPECT_FALSE(disabled->isEnabled());
  EXPECT_EQ(disabled->property("foreground").value<QColor>(), theme::withOpacity(s.onSurface, 77 / 255.0));
  // A click on a disabled entry must not close the popup either.
  click(disabled);
  EXPECT_TRUE(isOpen());

  QQuickItem* danger = entry("Delete");
  EXPECT_EQ(danger->property("foreground").value<QColor>(), s.error);
  // The mouse helpers take window coordinates, so the entry's centre is mapped to the scene first.
  const QPointF centre = danger->mapToScene(QPointF(danger->width() / 2, danger->height() / 2));
  QTest::mouseMove(view_.get(), centre.toPoint());
  EXPECT_TRUE(waitFor([&] { return danger->property("overlayOpacity").toDouble() == 0.10; }));
  // Press and release are sent apart, unlike in click(), so that the pressed overlay can be read
  // in between. It is expected at once, while the hover overlay above is waited for.
  QTest::mousePress(view_.get(), Qt::LeftButton, {}, centre.toPoint());
  EXPECT_EQ(danger->property("overlayOpacity").toDouble(), 0.16);
  QTest::mouseRelease(view_.get(), Qt::LeftButton, {}, centre.toPoint());
  EXPECT_EQ(log(), QStringList{"delete"});
}

TEST_F(PopupTest, ThePopupKeepsClearOfTheEdgesAndFollowsItsAnchor) {
  load(kMenuPage, {500, 400});
  openMenu();
  QQuickItem* popup = popupItem();
  // This is a copy of the position at this moment; after the resize below the popup is mapped
  // again.
  const QRectF placed(popup->mapToScene({0, 0}), popup->size());
  // Anchored at the right edge: held 16 from it.
  EXPECT_NEAR(placed.right(), 500 - 16, 1);
  EXPECT_NEAR(placed.top(), 0, 1);  // 8 above the box's top would pass the window's
  // The page isn't bound to the window's size, so both are changed. The box follows its parent's
  // width to x = 420 − 48 = 372, and the popup's right edge should settle at 404.
  root_->setWidth(420);
  view_->resize(420, 400);
  EXPECT_TRUE(waitFor([&] { return std::abs(popup->mapToScene({0, 0}).x() + popup->width() - (420 - 16)) < 1; }));
  EXPECT_TRUE(isOpen());
}

// Copy needs a selection, paste an editable text, and cut needs both. Select all appears with a
// partial selection and goes once everything is selected. The order of the keys counts too.
TEST(ContextMenuEntries, FollowTheSelectionAndReadOnly) {
  struct Case {
    bool selection, all, readOnly;
    QStringList keys;
  } cases[] = {
      {false, false, true, {}},
      {true, false, true, {"copy", "selectAll"}},
      {true, true, true, {"copy"}},
      {false, false, false, {"paste"}},
      {true, false, false, {"copy", "paste", "cut", "selectAll"}},
      {true, true, false, {"copy", "paste", "cut"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(contextMenuEntries(c.selection, c.all, c.readOnly), c.keys) << c.selection << c.all << c.readOnly;
}

class ContextMenuTest : public QmlTest {
 protected:
  bool shown() const { return root_->property("menu").value<QObject*>()->property("shown").toBool(); }
  QStringList labels() const {
    QStringList out;
    for (QQuickItem* b : findItems(root_.get(), "contextMenuEntry")) out << b->property("text").toString();
    return out;
  }
  void show() {
    // The arguments go as QVariant because untyped QML parameters are matched that way. The empty
    // second one arrives as undefined.
    QMetaObject::invokeMethod(root_->property("menu").value<QObject*>(), "show", Q_ARG(QVariant, QPointF(10, 60)),
                              Q_ARG(QVariant, QVariant()));
  }
  QQuickItem* editor() const { return find("editor"); }
};

constexpr char kEditorPage[] = R"(
Item {
  property alias menu: controller
  TextEdit { id: edit; objectName: "editor"; y: 100; width: 300; height: 100; text: "hello world" }
  ContextMenuControllerImpl { id: controller; editor: edit; readOnly: %1 }
}
)";

TEST_F(ContextMenuTest, ReadOnlyWithoutSelectionShowsNothing) {
  // The placeholder is filled in a copy of the page text, as a QML literal, so each test picks its
  // own read-only state.
  load(QByteArray(kEditorPage).replace("%1", "true"));
  show();
  EXPECT_FALSE(shown());
  QMetaObject::invokeMethod(editor(), "select", Q_ARG(int, 0), Q_ARG(int, 5));
  show();
  EXPECT_TRUE(shown());
  EXPECT_EQ(labels(), (QStringList{"Copy", "Select all"}));
  QMetaObject::invokeMethod(editor(), "selectAll");
  // There is no second show() here: the open menu itself must follow the selection.
  EXPECT_EQ(labels(), QStringList{"Copy"});
}

TEST_F(ContextMenuTest, PasteOnlyMenuStaysUntilTheValueChangesWithoutSelection) {
  load(QByteArray(kEditorPage).replace("%1", "false"));
  show();
  EXPECT_EQ(labels(), QStringList{"Paste"});
  // Leaves time for the menu to close by itself, which it must not do merely because nothing is
  // selected.
  QTest::qWait(50);
  EXPECT_TRUE(shown());
  editor()->setProperty("text", "changed");
  EXPECT_FALSE(shown());
}

}  // namespace
}  // namespace norvane::widgets
