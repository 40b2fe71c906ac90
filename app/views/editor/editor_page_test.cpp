// The editor page and its find panel in a headless window: what the save
// button, the menu and a read-only page offer, typing across lines, leaving,
// and the panel's counter, Enter and layouts.
#include <QJSValue>

#include "app/views/editor/editor_document.h"
#include "app/views/editor/editor_find.h"
#include "app/widgets/qml_test_fixture.h"

namespace norvane::editor {
namespace {

// Drives a page through its window with real keys and clicks. The accessors look everything up
// afresh through the loaded root, so a test has to call loadPage before using them.
class EditorPageTest : public widgets::QmlTest {
 protected:
  static void SetUpTestSuite() {
    QmlTest::SetUpTestSuite();
    EditorDocument::registerQmlTypes();
  }

  // An editor page with `properties` (QML property lines), saves and leave
  // answers recorded in `saved` and `asked`.
  QQuickItem* loadPage(const QByteArray& properties, QSize size = {800, 600}) {
    // The properties are pasted inside the EditorPage braces, so they are plain QML and can name
    // `saved`, `asked` and `leave` of the root item directly. `leave` starts false, so a popAction
    // that returns it refuses to leave.
    return load(
        "import Norvane.Editor\nItem {\n property var saved: []\n property int asked: 0\n"
        " property bool leave: false\n property alias page: page\n"
        " EditorPage { id: page; anchors.fill: parent; languages: [\"yaml\"]\n" +
            properties + "\n }\n}\n",
        size);
  }
  QObject* page() const { return root_->property("page").value<QObject*>(); }
  EditorDocument* document() const { return page()->property("document").value<EditorDocument*>(); }
  EditorFind* find() const { return page()->property("find").value<EditorFind*>(); }
  // The QmlTest:: prefix is needed because this class's own find() hides the inherited one.
  QQuickItem* saveButton() const { return QmlTest::find("editorSaveButton"); }
  QStringList menuLabels() const {
    QVariant items;
    QMetaObject::invokeMethod(page(), "menuItems", Q_RETURN_ARG(QVariant, items));
    QStringList labels;
    for (const QVariant& item : items.toList()) {
      const QVariantMap entry = item.toMap();
      // An entry with neither an action nor a submenu is marked " (off)", so one list comparison
      // checks both which entries exist and which can be used.
      labels << entry.value(QStringLiteral("label")).toString() +
                    (entry.value(QStringLiteral("onPressed")).isValid() ||
                             entry.value(QStringLiteral("subItems")).isValid()
                         ? QString()
                         : QStringLiteral(" (off)"));
    }
    return labels;
  }
  // The visible row items of the lines, top to bottom.
  QList<QQuickItem*> lines() const { return findItems(view_->contentItem(), QStringLiteral("editorLine")); }
  // `row` is the document line, not the place in the view: the fold test finds line(3) while only
  // two rows are shown. The answer is null for a line that has no visible item.
  QQuickItem* line(int row) const {
    for (QQuickItem* item : lines())
      if (item->parentItem()->property("row").toInt() == row) return item;
    return nullptr;
  }
};

// The doubled backslash reaches QML as \n, giving a text of two lines. Each save appends two
// strings to `saved`, the title and then the text; popAction counts how often it was asked and
// answers with `leave`.
constexpr char kEditable[] =
    "title: \"config\"; content: \"a: 1\\nb: 2\"; titleEditable: true; supportRemoteDownload: true\n"
    "saveAction: (p, title, content) => saved = saved.concat([title, content])\n"
    "popAction: (p, title, content) => { asked += 1; return leave; }";

TEST_F(EditorPageTest, SaveFollowsTitleAndTextAndSendsBoth) {
  loadPage(kEditable);
  ASSERT_TRUE(saveButton() && saveButton()->isVisible());
  EXPECT_FALSE(saveButton()->isEnabled()) << "nothing changed yet";
  QQuickItem* title = QmlTest::find("editorTitle");
  title->setProperty("text", "config2");
  EXPECT_TRUE(saveButton()->isEnabled()) << "a title change alone";
  // Going back to the opened title must switch saving off again, so the button has to compare
  // values; remembering that something was once edited would fail here.
  title->setProperty("text", "config");
  EXPECT_FALSE(saveButton()->isEnabled());

  // Typed at the end of the first line, Enter, more typed: three lines.
  click(line(0));
  // End puts the caret behind "a: 1", so the "0" makes it "a: 10". Return then opens a new line,
  // which takes "c: 3" and pushes "b: 2" down.
  QTest::keyClick(view_.get(), Qt::Key_End);
  typeText(QStringLiteral("0"));
  QTest::keyClick(view_.get(), Qt::Key_Return);
  typeText(QStringLiteral("c: 3"));
  EXPECT_EQ(document()->text(), QStringLiteral("a: 10\nc: 3\nb: 2"));
  EXPECT_TRUE(saveButton()->isEnabled());
  click(saveButton());
  // Comparing the whole list also proves that one click saves only once.
  EXPECT_EQ(root_->property("saved").toStringList(), (QStringList{"config", "a: 10\nc: 3\nb: 2"}));

  // Backspace at the start of a line joins it to the one before.
  click(line(1));
  QTest::keyClick(view_.get(), Qt::Key_Home);
  QTest::keyClick(view_.get(), Qt::Key_Backspace);
  EXPECT_EQ(document()->text(), QStringLiteral("a: 10c: 3\nb: 2"));
  // Undone step by step (Ctrl+Z) back to the opened text: save is off again.
  for (int i = 0; i < 4; ++i) QTest::keyClick(view_.get(), Qt::Key_Z, Qt::ControlModifier);
  // Seven keystrokes changed the text: the "0", Return, the four of "c: 3" and Backspace. Four
  // undos must take them all back, so typed runs have to be merged in the history, and saving must
  // not clear it.
  EXPECT_EQ(document()->text(), QStringLiteral("a: 1\nb: 2"));
  EXPECT_FALSE(saveButton()->isEnabled());
}

TEST_F(EditorPageTest, TitleStopsAtTwentyAndAnEmptyOneShowsTheHint) {
  loadPage(kEditable);
  QQuickItem* title = QmlTest::find("editorTitle");
  click(title);
  // Selecting all first makes the typed letters replace the title. Of the 26 letters only the
  // first twenty, up to "t", may remain.
  QTest::keyClick(view_.get(), Qt::Key_A, Qt::ControlModifier);
  typeText(QStringLiteral("abcdefghijklmnopqrstuvwxyz"));
  EXPECT_EQ(title->property("text").toString(), QStringLiteral("abcdefghijklmnopqrst"));
  title->setProperty("text", QString());
  EXPECT_EQ(title->property("placeholderText").toString(), QStringLiteral("Unnamed"));
  click(saveButton());
  // The hint is for display only: an emptied title is saved as an empty string, not as "Unnamed".
  EXPECT_EQ(root_->property("saved").toStringList(), (QStringList{"", "a: 1\nb: 2"}));
}

TEST_F(EditorPageTest, ReadOnlyPageOffersNoSaveNoImportsAndTakesNoFocus) {
  // There is no saveAction and no titleEditable here. Remote download is switched on all the same,
  // to show that a read-only page leaves out the fetch entry regardless.
  loadPage("title: \"preview\"; content: \"a: 1\\nb: 2\"; supportRemoteDownload: true");
  EXPECT_FALSE(saveButton()->isVisible());
  EXPECT_EQ(menuLabels(), (QStringList{"Search", "undo (off)", "redo (off)"}));
  click(line(0));
  typeText(QStringLiteral("x"));
  EXPECT_FALSE(line(0)->hasActiveFocus());
  EXPECT_EQ(document()->text(), QStringLiteral("a: 1\nb: 2"));
  QQuickItem* title = QmlTest::find("editorTitle");
  click(title);
  typeText(QStringLiteral("x"));
  EXPECT_EQ(title->property("text").toString(), QStringLiteral("preview")) << "the title is not editable";
  // The context menu of a selection offers neither paste nor cut.
  QMetaObject::invokeMethod(line(1), "select", Q_ARG(int, 0), Q_ARG(int, 2));
  // The mouse call takes window coordinates, so the point inside the line has to be mapped to the
  // scene first.
  const QPointF at = line(1)->mapToScene(QPointF(10, line(1)->height() / 2));
  QTest::mouseClick(view_.get(), Qt::RightButton, {}, at.toPoint());
  QObject* menu = QmlTest::find("editorLines")->parentItem()->property("contextMenu").value<QObject*>();
  ASSERT_TRUE(menu);
  EXPECT_EQ(line(1)->property("selectedText").toString(), QStringLiteral("b:")) << "the selection stays";
  EXPECT_TRUE(menu->property("shown").toBool());
  QStringList labels;
  for (QQuickItem* entry : findItems(view_->contentItem(), QStringLiteral("contextMenuEntry")))
    labels << entry->property("text").toString();
  EXPECT_EQ(labels, (QStringList{"Copy", "Select all"}));
}

TEST_F(EditorPageTest, MenuFollowsTheHistoryAndImportReplacesTheWholeTextInOneStep) {
  loadPage(kEditable);
  EXPECT_EQ(menuLabels(), (QStringList{"Search", "undo (off)", "redo (off)", "External fetch"}));
  // Calls the page's replacing function directly, so no download or file is involved. The argument
  // travels as a QVariant, the type of an untyped QML parameter.
  QMetaObject::invokeMethod(page(), "_replaceText", Q_ARG(QVariant, QStringLiteral("x: 1\ny: 2\nz: 3")));
  EXPECT_EQ(document()->text(), QStringLiteral("x: 1\ny: 2\nz: 3"));
  EXPECT_EQ(menuLabels(), (QStringList{"Search", "undo", "redo (off)", "External fetch"}));
  // A single undo must bring both old lines back, which holds only if the replacement was recorded
  // as one step.
  document()->undo();
  EXPECT_EQ(document()->text(), QStringLiteral("a: 1\nb: 2"));
  EXPECT_EQ(menuLabels(), (QStringList{"Search", "undo (off)", "redo", "External fetch"}));
}

TEST_F(EditorPageTest, LeavingAsksAndARefusalKeepsTextHistoryAndSearch) {
  loadPage(kEditable);
  // Sets up what a refused leave could lose: an edit, its history entry and an open search.
  document()->setLine(0, QStringLiteral("changed"));
  find()->open(QStringLiteral("b"));
  QMetaObject::invokeMethod(QmlTest::find<QObject>("editorPopScope"), "backAttempted");
  // Runs the event loop before the checks, so that work queued by the signal is done.
  QTest::qWait(10);
  EXPECT_EQ(root_->property("asked").toInt(), 1);
  EXPECT_TRUE(page()->property("visible").toBool());
  EXPECT_EQ(document()->text(), QStringLiteral("changed\nb: 2"));
  EXPECT_TRUE(document()->canUndo());
  EXPECT_TRUE(find()->active());
  // Only the second line holds a "b", as "changed" has none.
  EXPECT_EQ(find()->count(), 1);
}

// One input of the URL check with the message it must give; an empty message means the value is
// accepted.
struct UrlCase {
  const char* value;
  const char* error;
};

TEST_F(EditorPageTest, UrlCheckOfTheImport) {
  loadPage(kEditable);
  QObject* imports = nullptr;
  {
    // Fetches the singleton through a small QML object, the way a page gets it. The holder goes at
    // the end of the block, but the singleton is owned by C++ and the pointer stays valid.
    QQmlComponent c(view_->engine());
    c.setData("import QtQml\nimport Norvane.Editor\nQtObject { property var it: EditorImports }", QUrl());
    std::unique_ptr<QObject> holder(c.create());
    ASSERT_TRUE(holder) << c.errorString().toStdString();
    imports = holder->property("it").value<QObject*>();
  }
  const std::vector<UrlCase> cases{{"", "Value cannot be empty"},
                                   {"ftp://host/file", ""},
                                   {"https://host/a.yaml", ""},
                                   {"HTTP://host", "Value must be a url"},
                                   {" http://host", "Value must be a url"},
                                   {"host/a.yaml", "Value must be a url"}};
  for (const UrlCase& c : cases) {
    QString error;
    QMetaObject::invokeMethod(imports, "urlError", Q_RETURN_ARG(QString, error), Q_ARG(QString, c.value));
    EXPECT_EQ(error, QString::fromUtf8(c.error)) << c.value;
  }
}

TEST_F(EditorPageTest, FindPanelCounterEnterAndLayouts) {
  // Each of the three lines has one "x", so the counter can be followed through a full round and
  // its wrap.
  loadPage("content: \"x a\\nx b\\nx c\"; saveAction: (p, t, c) => {}");
  QQuickItem* lines = QmlTest::find("editorLines");
  QQuickItem* strip = QmlTest::find("findPanelStrip");
  EXPECT_EQ(lines->y(), 0) << "the closed panel takes no room";
  EXPECT_FALSE(strip->isVisible());

  QMetaObject::invokeMethod(page(), "openSearch");
  QQuickItem* input = QmlTest::find("findInput");
  QQuickItem* counter = QmlTest::find("matchCounter");
  ASSERT_TRUE(input->hasActiveFocus());
  EXPECT_EQ(lines->y(), 60);
  typeText(QStringLiteral("zz"));
  EXPECT_EQ(counter->property("text").toString(), QStringLiteral("none"));
  EXPECT_FALSE(QmlTest::find("nextMatchButton")->isEnabled());
  EXPECT_FALSE(QmlTest::find("previousMatchButton")->isEnabled());
  // Enter without matches must change nothing; next() returns before its modulo, which would
  // otherwise divide by zero.
  QTest::keyClick(view_.get(), Qt::Key_Return);
  EXPECT_EQ(counter->property("text").toString(), QStringLiteral("none"));

  QTest::keyClick(view_.get(), Qt::Key_A, Qt::ControlModifier);
  typeText(QStringLiteral("x"));
  EXPECT_EQ(counter->property("text").toString(), QStringLiteral("1/3"));
  // The third Enter steps from the last match to the first, and the previous button below wraps
  // the other way.
  for (const char* expected : {"2/3", "3/3", "1/3"}) {
    QTest::keyClick(view_.get(), Qt::Key_Return);
    EXPECT_EQ(counter->property("text").toString(), QString::fromLatin1(expected));
    EXPECT_TRUE(input->hasActiveFocus()) << "the caret stays in the input";
  }
  click(QmlTest::find("previousMatchButton"));
  EXPECT_EQ(counter->property("text").toString(), QStringLiteral("3/3"));
  // The case toggle: "X" finds nothing once case counts.
  find()->setQuery(QStringLiteral("X"));
  // The text holds only small "x", so all three are found while case is ignored and none once it
  // counts.
  EXPECT_EQ(find()->count(), 3);
  click(findItems(view_->contentItem(), QStringLiteral("caseToggle")).value(0));
  EXPECT_EQ(counter->property("text").toString(), QStringLiteral("none"));

  // The mobile view: the counter's row above the input, the panel 112 high.
  view_->resize(400, 600);
  root_->setSize({400, 600});
  // Rendering a frame makes the new layout take effect before positions are read.
  view_->grabWindow();
  EXPECT_EQ(lines->y(), 112);
  EXPECT_GT(QmlTest::find("findInputRow")->y(), QmlTest::find("findControlsRow")->y());
  view_->resize(800, 600);
  root_->setSize({800, 600});
  view_->grabWindow();
  EXPECT_EQ(lines->y(), 60);
  EXPECT_EQ(QmlTest::find("findInputRow")->y(), QmlTest::find("findControlsRow")->y());

  click(QmlTest::find("closeFindButton"));
  // No frame is rendered between the click and this check, so the room must be given back without
  // waiting for one.
  EXPECT_EQ(lines->y(), 0) << "closing gives the room back at once";
  EXPECT_FALSE(strip->isVisible());
}

// The gutter's fold mark on a line with deeper lines under it folds them
// away and back; a match inside a folded chunk unfolds it to be shown.
TEST_F(EditorPageTest, FoldMarksHideTheDeeperLinesAndAMatchUnfoldsThem) {
  loadPage("content: \"a:\\n  b: x\\n  c: y\\nd: z\"; saveAction: (p, t, c) => {}");
  // The numbers of the view's rows, top to bottom.
  const auto numbers = [&] {
    // Asks the list for each row by index, which keeps the numbers in view order. Rows without an
    // item yet are passed over.
    QQuickItem* list = QmlTest::find("editorLines");
    QStringList shown;
    for (int i = 0; i < list->property("count").toInt(); ++i) {
      QQuickItem* row = nullptr;
      QMetaObject::invokeMethod(list, "itemAtIndex", Q_RETURN_ARG(QQuickItem*, row), Q_ARG(int, i));
      if (row) shown << findItems(row, QStringLiteral("lineNumber")).value(0)->property("text").toString();
    }
    return shown;
  };
  view_->grabWindow();
  const QList<QQuickItem*> marks = findItems(view_->contentItem(), QStringLiteral("foldMark"));
  ASSERT_EQ(marks.size(), 1) << "only the line with deeper lines under it";
  click(marks.first());
  view_->grabWindow();
  EXPECT_EQ(numbers(), (QStringList{"1", "4"}));
  EXPECT_TRUE(line(3));

  // Typing on a shown line keeps the fold; the text keeps the folded lines.
  click(line(3));
  typeText(QStringLiteral("!"));
  EXPECT_EQ(document()->text(), QStringLiteral("a:\n  b: x\n  c: y\nd: z!"));
  view_->grabWindow();
  EXPECT_EQ(numbers(), (QStringList{"1", "4"}));

  find()->open(QStringLiteral("c: y"));
  view_->grabWindow();
  EXPECT_EQ(numbers(), (QStringList{"1", "2", "3", "4"})) << "the match's chunk unfolded";
}

// Every key typed into the find input lands there while each one searches
// a long text.
TEST_F(EditorPageTest, FindInputKeepsEveryKeyOnALongText) {
  loadPage("saveAction: (p, t, c) => {}");
  QString big;
  // The loop fills rows 0 to 39999, and each line ends in a break, so the text appended after it
  // is row 40000 and the only match.
  for (int i = 0; i < 40000; ++i) big += QStringLiteral("  - {name: node-%1, type: ss}\n").arg(i);
  big += QStringLiteral("  - MATCH,Sel");
  page()->setProperty("content", big);
  QMetaObject::invokeMethod(page(), "openSearch");
  typeText(QStringLiteral("MATCH,Sel"));
  EXPECT_EQ(find()->query(), QStringLiteral("MATCH,Sel"));
  EXPECT_EQ(find()->count(), 1);
  EXPECT_EQ(find()->currentRow(), 40000);
  QQuickItem* focused = view_->activeFocusItem();
  // The null check lets a lost focus fail as an empty name instead of crashing the test.
  EXPECT_EQ(focused ? focused->objectName() : QString(), QStringLiteral("findInput"));
}

}  // namespace
}  // namespace norvane::editor
