/*
 * Tests how a navigator opens, asks and closes its pages. Pushes and back requests go in by name
 * through the root item, which is the navigator itself, and the tests watch its depth, the
 * collected results and the count of questions asked. Transitions and promises finish later, so a
 * change that must come is waited for, while one that must not come is checked after a fixed
 * pause.
 */
#include <QQuickItem>

#include "app/widgets/qml_test_fixture.h"

namespace norvane::widgets {
namespace {

// A navigator whose `open()` pushes a page; `results` collects what the
// pushes answer. The page's back action asks `answer()` for the decision.
constexpr char kNavigatorPage[] = R"(
PageNavigator {
  id: nav
  property var results: []
  property var answer: () => true
  property int asked: 0
  function open() {
    BaseNavigator.push(nav, page, v => results = results.concat([v === undefined ? "undefined" : String(v)]))
  }
  property Component page: Component {
    CommonPopScope {
      objectName: "scope"
      popHandler: context => { nav.asked++; return nav.answer(context) }
      Rectangle { objectName: "pushed"; width: 100; height: 100; color: "teal" }
    }
  }
}
)";

class RouteTest : public QmlTest {
 protected:
  QStringList results() const { return root_->property("results").toStringList(); }
  int depth() const { return root_->property("depth").toInt(); }
  // Read anew at each call, so after another push or a pop it gives a different route.
  QQuickItem* route() const { return root_->property("currentRoute").value<QQuickItem*>(); }
  void push() { QMetaObject::invokeMethod(root_.get(), "open"); }
  // This is the polite way out, which asks the page's scope first; calling finish on the route
  // skips the question.
  void back() { QMetaObject::invokeMethod(root_.get(), "maybePop"); }
  QQuickItem* pageOf(QQuickItem* r) const { return r->findChild<QQuickItem*>("routePage"); }
};

TEST_F(RouteTest, MobileSlidesInOver300AndWiderFadesInOver200) {
  // The two widths sit on either side of the switch: 600 still slides, 601 fades.
  struct Case {
    int width;
    bool slides;
    int duration;
  } cases[] = {{600, true, 300}, {601, false, 200}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    // From the second round on, load() replaces the whole window, so no route is left from the
    // previous case.
    load(kNavigatorPage, {c.width, 400});
    push();
    ASSERT_EQ(depth(), 1);
    QQuickItem* r = route();
    EXPECT_EQ(r->property("duration").toInt(), c.duration);
    // Half-way through, a slide shows as an offset page at full opacity and a fade as a page in
    // place but partly transparent. Each check also rules out the other effect.
    QTest::qWait(c.duration / 2);
    EXPECT_EQ(pageOf(r)->x() > 0, c.slides) << pageOf(r)->x();
    EXPECT_EQ(r->opacity() < 1, !c.slides) << r->opacity();
    EXPECT_TRUE(waitFor([&] { return r->property("progress").toDouble() == 1; }, c.duration * 2));
    EXPECT_EQ(pageOf(r)->x(), 0);
    EXPECT_EQ(r->opacity(), 1);
  }
}

TEST_F(RouteTest, BackWaitsForTheScopesLaterAnswer) {
  load(kNavigatorPage, {800, 400});
  view_->engine()->evaluate("var release;");
  // The promise's function runs as soon as the promise is made, so the global `release` is set
  // once the scope has asked. The outer parentheses make evaluate() answer the function itself.
  QJSValue pending = view_->engine()->evaluate("(function() { return new Promise(r => release = r); })");
  root_->setProperty("answer", QVariant::fromValue(pending));
  push();
  back();
  QTest::qWait(300);
  EXPECT_EQ(root_->property("asked").toInt(), 1);
  EXPECT_EQ(depth(), 1);  // still asking
  view_->engine()->evaluate("release(true)");
  ASSERT_TRUE(waitFor([&] { return depth() == 0; }));
  // A page left by going back carries no value, which the page's callback records as "undefined".
  EXPECT_EQ(results(), QStringList{"undefined"});
}

TEST_F(RouteTest, ARefusingScopeKeepsThePageAndClosingFromCodeDoesNotAsk) {
  load(kNavigatorPage, {800, 400});
  root_->setProperty("answer", QVariant::fromValue(view_->engine()->evaluate("(() => false)")));
  push();
  back();
  QTest::qWait(300);
  // The pause gives a wrong pop time to show; an immediate check could pass too early.
  EXPECT_EQ(depth(), 1);
  EXPECT_EQ(root_->property("asked").toInt(), 1);

  // Closing with a value from code must leave the count at 1, the one question from back(), and
  // hand 5 to the push's callback.
  route()->metaObject()->invokeMethod(route(), "finish", Q_ARG(QVariant, 5));
  ASSERT_TRUE(waitFor([&] { return depth() == 0; }));
  EXPECT_EQ(root_->property("asked").toInt(), 1);
  EXPECT_EQ(results(), QStringList{"5"});
}

TEST_F(RouteTest, APageGoneBeforeTheAnswerPopsNothingMore) {
  load(kNavigatorPage, {800, 400});
  view_->engine()->evaluate("var release;");
  root_->setProperty(
      "answer",
      QVariant::fromValue(view_->engine()->evaluate("(function() { return new Promise(r => release = r); })")));
  push();  // the page below
  root_->setProperty(
      "answer",
      QVariant::fromValue(view_->engine()->evaluate("(function() { return new Promise(r => release = r); })")));
  push();  // the page that asks
  ASSERT_EQ(depth(), 2);
  back();
  // The top page closes while its question is still open, taking the depth from 2 to 1.
  route()->metaObject()->invokeMethod(route(), "finish", Q_ARG(QVariant, 1));  // gone meanwhile
  ASSERT_TRUE(waitFor([&] { return depth() == 1; }));
  // The late yes belongs to a page that is already gone. If it popped whatever is on top, the page
  // below would go and the depth would reach 0.
  view_->engine()->evaluate("release(true)");
  QTest::qWait(300);
  EXPECT_EQ(depth(), 1);
}

TEST_F(RouteTest, ARowGrowsIntoItsPageAndShrinksBackIntoItsPlace) {
  load(R"(
PageNavigator {
  id: nav
  property var results: []
  Column {
    y: 100
    Rectangle { width: 400; height: 50 }
    ListItem {
      objectName: "row"; width: 400; title: "Advanced"
      delegate: ({ kind: "open", page: nav.page, onChanged: v => nav.results = nav.results.concat([String(v)]) })
    }
    Rectangle { objectName: "below"; width: 400; height: 50 }
  }
  property Component page: Component {
    Rectangle { objectName: "pushed"; color: "teal"
      MouseArea { objectName: "closeArea"; anchors.fill: parent; onClicked: BaseNavigator.pop(parent, 42) } }
  }
}
)",
       {500, 600});
  QQuickItem* row = find("row");
  // Taken before the row opens, to prove later that the layout below it hasn't moved.
  const double belowY = find("below")->mapToScene({0, 0}).y();
  click(row);
  ASSERT_EQ(depth(), 1);
  QQuickItem* r = route();
  EXPECT_TRUE(r->property("container").toBool());
  QQuickItem* box = r->findChild<QQuickItem*>("openContainer");
  // Long enough for the container to have grown, short enough that it hasn't filled the
  // navigator's 600 yet.
  QTest::qWait(150);
  // Mid-way the container lies between the row and the whole navigator; the
  // row's place stays reserved, the row itself hidden.
  EXPECT_GT(box->height(), row->height());
  EXPECT_LT(box->height(), 600);
  EXPECT_EQ(row->opacity(), 0);
  EXPECT_EQ(find("below")->mapToScene({0, 0}).y(), belowY);
  ASSERT_TRUE(waitFor([&] { return r->property("progress").toDouble() == 1; }));
  EXPECT_EQ(box->height(), 600);

  // The area fills the page, so a click on its middle pops with 42, which reaches the row's
  // onChanged as text.
  click(find("closeArea"));
  // Waits for the answer rather than the depth. Once it has come, the route must already be gone
  // and the row visible again, with no further waiting.
  ASSERT_TRUE(waitFor([&] { return !results().isEmpty(); }));
  EXPECT_EQ(results(), QStringList{"42"});
  EXPECT_EQ(depth(), 0);
  EXPECT_EQ(row->opacity(), 1);
}

}  // namespace
}  // namespace norvane::widgets
