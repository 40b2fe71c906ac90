/*
 * Opens sheets through the Sheets object from a navigator page and checks their form, size,
 * results, blur and lifetime. `open` calls the page's script function, which keeps the returned
 * sheet in `sheet` and appends its answer to `results` once it closes. Sheets open and close over
 * time, so the tests wait for `opened` before acting on one and for `results` after closing it.
 */
#include <QPointer>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

#include "app/widgets/kit.h"
#include "app/widgets/qml_test_fixture.h"

namespace norvane::widgets {
namespace {

// A navigator page whose `open(kind, props)` shows `content` through Sheets;
// the results are collected in `results` ("undefined" for none).
constexpr char kSheetPage[] = R"(
PageNavigator {
  id: page
  property var results: []
  property var sheet: null
  property Component content: Component { Rectangle { objectName: "content"; color: "teal" } }
  function closeWith(v) { BaseNavigator.pop(sheet.content, v) }
  function backToFirst() { Sheets.closeAll(); page.popToFirst() }
  function note(v) { results = results.concat([v === undefined ? "undefined" : JSON.stringify(v)]) }
  function open(kind, props) {
    const done = v => page.note(v);
    sheet = kind === "sheet" ? Sheets.showSheet(content, page, props, done)
                             : Sheets.showExtend(page, content, props, done);
  }
  Rectangle { anchors.fill: parent; color: "orange" }
  Rectangle { width: 200; height: parent.height; color: "black" }
}
)";

class SheetTest : public QmlTest {
 protected:
  // Reduced motion is set on the shared Kit instance and would otherwise carry over into the tests
  // that follow, some of which run while sheets animate.
  void TearDown() override {
    QmlTest::TearDown();
    Kit::instance()->setReducedMotion(false);
  }
  QStringList results() const { return root_->property("results").toStringList(); }
  QObject* sheet() const { return root_->property("sheet").value<QObject*>(); }
  void open(const char* kind, const QVariantMap& props = {}) {
    QMetaObject::invokeMethod(root_.get(), "open", Q_ARG(QVariant, kind), Q_ARG(QVariant, props));
  }
  // `sheet` is null until the first open, so it is checked before its property is read.
  bool opened() const { return sheet() && sheet()->property("opened").toBool(); }
  QQuickItem* content() const { return find("content"); }
  // Close to the top left corner, which a side sheet leaves free as long as it is narrower than
  // the window: 360 wide in a window of 900, it starts at x = 540.
  void tapScrim() { QTest::mouseClick(view_.get(), Qt::LeftButton, {}, QPoint(2, 2)); }
};

TEST_F(SheetTest, FormAndWidthFollowTheWindowAtTheCall) {
  struct Case {
    int windowWidth;
    const char* kind;
    QVariantMap props;
    const char* form;  // the sheet's class, or "page"
    double width, x;
  } cases[] = {
      {600, "sheet", {{"maxWidth", 500}}, "BottomSheetRoute", 600, 0},
      {600, "extend", {}, "page", 600, 0},
      {601, "sheet", {}, "ModalSideSheetRoute", 360, 241},
      {1000, "sheet", {{"maxWidth", 600}}, "ModalSideSheetRoute", 600, 400},
      {800, "extend", {{"maxWidth", 900}}, "ModalSideSheetRoute", 800, 0},
      {1200, "extend", {{"forcePage", true}}, "page", 1200, 0},
  };
  // The form changes between 600 and 601. A bottom sheet takes the full 600 despite a maxWidth of
  // 500. A side sheet sits at the right edge, so x is the window's width less its own: 601 - 360 =
  // 241. A maxWidth of 900 in a window of 800 is cut to 800. forcePage gives a page even at 1200.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.windowWidth) + " " + c.kind);
    load(kSheetPage, {c.windowWidth, 500});
    open(c.kind, c.props);
    ASSERT_TRUE(waitFor([&] { return content() != nullptr; }));
    if (QByteArray(c.form) == "page") {
      // Depth does not count the first page, so 1 means that one page was pushed on it.
      EXPECT_EQ(root_->property("depth").toInt(), 1);
    } else {
      ASSERT_TRUE(waitFor([&] { return opened(); }));
      // Only the beginning is compared because the QML engine adds a suffix of its own to the
      // class names of types written in QML.
      EXPECT_TRUE(QByteArray(sheet()->metaObject()->className()).startsWith(c.form));
      EXPECT_EQ(sheet()->property("width").toDouble(), c.width);
      EXPECT_EQ(sheet()->property("x").toDouble(), c.x);
    }
  }
}

TEST_F(SheetTest, SideSheetAnswersItsResultOrNothingFromTheScrim) {
  load(kSheetPage, {900, 500});
  open("sheet");
  ASSERT_TRUE(waitFor([&] { return opened(); }));
  EXPECT_EQ(sheet()->property("height").toDouble(), 500);  // content without a height of its own
  tapScrim();
  ASSERT_TRUE(waitFor([&] { return !results().isEmpty(); }));
  // Closing from the scrim passes no value, which the page notes as "undefined".
  EXPECT_EQ(results(), QStringList{"undefined"});

  open("sheet");
  ASSERT_TRUE(waitFor([&] { return opened(); }));
  // Pops from within the sheet's content with a value; the page notes it as JSON, so 7 comes back
  // as "7".
  QMetaObject::invokeMethod(root_.get(), "closeWith", Q_ARG(QVariant, 7));
  ASSERT_TRUE(waitFor([&] { return results().size() == 2; }));
  EXPECT_EQ(results().last(), "7");
}

// Back to the first page: the sheets over the page and the pages pushed on
// the navigator all close, each answering nothing.
TEST_F(SheetTest, CloseAllAndPopToFirstLeaveOnlyTheFirstPage) {
  // One pushed page with one sheet over it makes two callbacks, so two answers are expected from
  // the single backToFirst call.
  load(kSheetPage, {900, 500});
  open("extend", {{"forcePage", true}});
  ASSERT_TRUE(waitFor([&] { return root_->property("depth").toInt() == 1; }));
  open("sheet");
  ASSERT_TRUE(waitFor([&] { return opened(); }));
  QMetaObject::invokeMethod(root_.get(), "backToFirst");
  ASSERT_TRUE(waitFor([&] { return results().size() == 2; }));
  EXPECT_EQ(results(), (QStringList{"undefined", "undefined"}));
  EXPECT_TRUE(waitFor([&] { return root_->property("depth").toInt() == 0; }));
}

TEST_F(SheetTest, ResizingKeepsTheSideSheetClampedToTheWindow) {
  load(kSheetPage, {900, 500});
  open("sheet", {{"maxWidth", 500}});
  ASSERT_TRUE(waitFor([&] { return opened(); }));
  // The page and the window both shrink to 400, below the sheet's 500, so its width must be cut
  // and its left edge land on 0.
  root_->setWidth(400);
  view_->resize(400, 500);
  EXPECT_TRUE(waitFor([&] { return sheet()->property("width").toDouble() == 400; }));
  // 400 would call for a bottom sheet if it were opened now, but an open sheet keeps the form it
  // was given. The prefix compared is the 19 letters of the name.
  EXPECT_EQ(QByteArray(sheet()->metaObject()->className()).left(19), "ModalSideSheetRoute");
  EXPECT_EQ(sheet()->property("x").toDouble(), 0);
}

TEST_F(SheetTest, ReducedMotionOpensAndClosesAtOnce) {
  for (bool reduced : {false, true}) {
    Kit::instance()->setReducedMotion(reduced);
    load(kSheetPage, {900, 500});
    open("sheet");
    // Long enough for a sheet without animation to be fully open, yet short enough to catch an
    // animated one still on its way.
    QTest::qWait(60);
    const double progress = sheet()->property("progress").toDouble();
    if (reduced)
      EXPECT_EQ(progress, 1);
    else
      EXPECT_LT(progress, 1);
  }
}

TEST_F(SheetTest, BlurCoversThePageBehindOnlyWhileTheSheetIsOpen) {
  load(kSheetPage, {900, 500});
  open("extend", {{"blur", true}});
  ASSERT_TRUE(waitFor([&] { return opened(); }));
  QQuickItem* blur = nullptr;
  // The blur item and its picture may come later than the sheet, so the lookup is repeated until
  // the item exists and reports ready.
  ASSERT_TRUE(waitFor([&] {
    const auto found = findItems(view_->contentItem(), "blurBehind");
    blur = found.isEmpty() ? nullptr : found[0];
    return blur && blur->property("ready").toBool();
  }));
  // The black edge at x = 200 bleeds into the orange beside it.
  const QImage frame = view_->grabWindow();
  // Red tells the colours apart: black has none and orange has it in full. At x = 202 the blur
  // mixes in some of the black strip, while x = 400 is far from the edge. Without blur both would
  // be the same orange, so a difference of more than 20 is required.
  EXPECT_LT(frame.pixelColor(202, 250).red() + 20, frame.pixelColor(400, 250).red());
  tapScrim();
  ASSERT_TRUE(waitFor([&] { return !results().isEmpty(); }));
  EXPECT_TRUE(findItems(view_->contentItem(), "blurBehind").isEmpty());

  // Without blur no picture is taken.
  open("extend", {});
  ASSERT_TRUE(waitFor([&] { return opened(); }));
  // An item may exist here, but it must not be active.
  for (auto* b : findItems(view_->contentItem(), "blurBehind")) EXPECT_FALSE(b->property("active").toBool());
}

// An AdaptiveSheetScaffold shown as `type`, with or without an action.
QByteArray scaffoldSheet(bool withAction) {
  // The page is put together around an optional `actions` line. The backslash of the glyph is
  // doubled so that the escape reaches the QML parser instead of being resolved by C++.
  return QByteArray(R"(
PageNavigator {
  id: page
  property var sheet: null
  function open(kind) {
    sheet = kind === "sheet" ? Sheets.showSheet(content, page, {}, null) : Sheets.showExtend(page, content, {}, null)
  }
  property Component content: Component {
    AdaptiveSheetScaffold {
      title: "Details"
      )") +
         (withAction ? "actions: [CommonIconButton { objectName: \"action\"; glyph: \"\\ue3c9\" }]" : "") +
         R"(
      Rectangle { objectName: "content"; anchors.fill: parent; color: "teal" }
    }
  }
}
)";
}

TEST_F(SheetTest, AdaptiveScaffoldShowsCloseOrBackByFormAndActions) {
  struct Case {
    int width;
    bool withAction;
    bool close, back;
    int titleAlignment;
  } cases[] = {
      {900, false, true, false, Qt::AlignLeft},
      {900, true, false, true, Qt::AlignLeft},
      {500, false, false, false, Qt::AlignHCenter},
      {500, true, false, false, Qt::AlignLeft},
  };
  // In a side sheet an action replaces the close button with the back button. A bottom sheet shows
  // neither, and an action there moves the title from the centre to the left.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + (c.withAction ? " with action" : ""));
    load(scaffoldSheet(c.withAction), {c.width, 600});
    QMetaObject::invokeMethod(root_.get(), "open", Q_ARG(QVariant, "sheet"));
    ASSERT_TRUE(waitFor([&] { return opened(); }));
    EXPECT_EQ(find("sheetCloseButton")->isVisible(), c.close);
    EXPECT_EQ(find("sheetBackButton")->isVisible(), c.back);
    EXPECT_EQ(find("sheetTitle")->property("horizontalAlignment").toInt(), c.titleAlignment);
    EXPECT_EQ(find("sheetTitle")->window(), view_.get()) << "the bar stays in the sheet";
    // The drag handle belongs to the bottom sheet, which windows up to 600 wide get.
    EXPECT_EQ(find("dragHandle")->isVisible(), c.width <= 600);
    if (c.close) {
      click(find("sheetCloseButton"));
      // Only the close button is pressed; the content must then disappear from the page.
      EXPECT_TRUE(waitFor([&] { return !find("content"); }));
    }
  }
}

// A bottom sheet whose body scrolls (a list with no height of its own) is
// as high as the list's content, at most the window, with the rows shown.
TEST_F(SheetTest, BottomSheetGrowsToAScrollingBodysContent) {
  const struct {
    int rows;
    double bodyHeight;  // the list's content: 16 + rows of 40 with gaps of 8 + 16
  } cases[] = {{3, 16 + 3 * 40 + 2 * 8 + 16}, {40, -1}};
  // Three rows need 16 + 120 + 16 + 16 = 168, which is the column's height plus the 32 in
  // contentHeight. Forty rows need 1600 + 312 + 32 = 1944, more than the window's 700, so -1 marks
  // the case where the sheet is capped instead.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rows);
    load(QByteArray(R"(
PageNavigator {
  id: page
  property var sheet: null
  function open() { sheet = Sheets.showSheet(content, page, {}, null) }
  property Component content: Component {
    AdaptiveSheetScaffold {
      title: "Groups"
      Flickable {
        objectName: "list"
        anchors.fill: parent
        contentHeight: column.height + 32
        Column {
          id: column
          y: 16
          spacing: 8
          Repeater {
            model: )") +
             QByteArray::number(c.rows) + R"(
            Rectangle { objectName: "row"; width: 200; height: 40; color: "teal" }
          }
        }
      }
    }
  }
}
)",
         {400, 700});
    QMetaObject::invokeMethod(root_.get(), "open");
    ASSERT_TRUE(waitFor([&] { return opened(); }));
    QQuickItem* list = find("list");
    ASSERT_TRUE(list);
    if (c.bodyHeight > 0) {
      EXPECT_TRUE(waitFor([&] { return std::abs(list->height() - c.bodyHeight) <= 1; })) << list->height();
      // The sheet also holds the title, so it must be higher than the list alone.
      EXPECT_GT(sheet()->property("height").toDouble(), c.bodyHeight);
    } else {
      EXPECT_EQ(sheet()->property("height").toDouble(), 700) << "at most the window";
      EXPECT_GT(list->height(), 400);
    }
    const QList<QQuickItem*> rows = findItems(view_->contentItem(), QStringLiteral("row"));
    ASSERT_FALSE(rows.isEmpty());
    // The point (0, 40) is the bottom edge of the first row. In a list that has not been scrolled
    // it lies at 16 + 40 = 56, and it must fall within the list's height.
    EXPECT_GT(rows.first()->mapToItem(list, QPointF(0, 40)).y(), 0);
    EXPECT_LE(rows.first()->mapToItem(list, QPointF(0, 40)).y(), list->height()) << "the first row is in view";
  }
}

// A sheet asks the kit for the window it opens in. Handing the window to
// script must not hand it over to the script's garbage collector: once the
// sheet is gone, a collection would otherwise delete the window under the
// page that still lives in it.
TEST_F(SheetTest, TheWindowOutlivesTheSheetsThatAskedForIt) {
  load(kSheetPage, {1000, 700});
  // A QPointer turns null when its object is deleted, so the check after the loop can detect a
  // lost window without touching freed memory.
  QPointer<QQuickWindow> window = view_.get();
  open("sheet");
  ASSERT_TRUE(waitFor([&] { return opened(); }));
  tapScrim();
  ASSERT_TRUE(waitFor([&] { return results().size() == 1; }));
  // Drops the page's own reference to the sheet, which would otherwise keep it from being
  // collected.
  root_->setProperty("sheet", QVariant::fromValue<QObject*>(nullptr));
  // Each round collects, runs the deletions that were put off to the event loop, and lets the loop
  // turn, so that objects released by one round can go in the next.
  for (int i = 0; i < 3; ++i) {
    view_->engine()->collectGarbage();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QTest::qWait(20);
  }
  ASSERT_TRUE(window) << "the window was deleted";
  // Objects under C++ ownership are not deleted by the QML engine, so this checks the cause
  // directly, not just that the window survived these rounds.
  EXPECT_EQ(QQmlEngine::objectOwnership(window), QQmlEngine::CppOwnership);
  // Draws once more to show that the surviving window still works.
  view_->grabWindow();
}

}  // namespace
}  // namespace norvane::widgets
