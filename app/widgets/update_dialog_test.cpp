/*
 * Checks the update dialog from the outside: a small QML page is built around it, loaded into a
 * window of a given size and driven by real key and mouse events. The page gathers the dialog's
 * answers in a list, which the tests read back as strings. The cases cover its width and button
 * arrangement, a mandatory update that cannot be dismissed, and a missing download that makes even
 * a mandatory one dismissible.
 */
#include <QQuickItem>

#include "app/widgets/kit.h"
#include "app/widgets/qml_test_fixture.h"

namespace norvane::widgets {
namespace {

// A window holding an update dialog with `props`; `answers` collects what it
// answers ("undefined" for none).
QByteArray updatePage(const QByteArray& props) {
  return "Item {\n  property var answers: []\n  property alias dialog: theDialog\n"
         "  UpdateDialog { id: theDialog; tagName: \"v2.0\"; downloadUnavailableText: \"No address\"\n"
         "    downloadUnavailableActionText: \"Download unavailable\"\n    " +
         props +
         "\n    onAnswered: r => answers = answers.concat([r === undefined ? \"undefined\" : String(r)]) }\n}\n";
}

class UpdateDialogTest : public QmlTest {
 protected:
  QObject* dialog() const { return root_->property("dialog").value<QObject*>(); }
  QStringList answers() const { return root_->property("answers").toStringList(); }
  // Opening may take several turns of the event loop, so this waits for "opened"; a test asserts
  // the result before it touches the buttons.
  bool show() {
    QMetaObject::invokeMethod(dialog(), "open");
    return waitFor([&] { return dialog()->property("opened").toBool(); });
  }
};

TEST_F(UpdateDialogTest, WidthAndButtonArrangementFollowTheWindow) {
  // The widths fit 42% of the window held between 360 and 520: 1000 gives 420 and 945 gives 396.9,
  // while 2000 would give 840 and is cut to 520, and 800 would give 336 and is raised to 360.
  struct Case {
    int window;
    double width;
    const char* arrangement;
  } cases[] = {{1000, 420, "bar"}, {945, 396.9, "row"}, {2000, 520, "bar"}, {800, 360, "row"}};
  for (const Case& c : cases) {
    load(updatePage("downloadAvailable: true"), {c.window, 700});
    EXPECT_NEAR(dialog()->property("width").toDouble(), c.width, 1e-9) << c.window;
    EXPECT_EQ(dialog()->property("actionLayout").toString(), c.arrangement) << c.window;
  }
}

TEST_F(UpdateDialogTest, AMandatoryUpdateBlocksWithOneDownloadButton) {
  load(updatePage("downloadAvailable: true; forceUpdate: true"), {1000, 700});
  ASSERT_TRUE(show());
  EXPECT_FALSE(find("dismissButton")->isVisible());
  EXPECT_EQ(dialog()->property("actionLayout").toString(), "single");
  QTest::keyClick(view_.get(), Qt::Key_Escape);
  QTest::mouseClick(view_.get(), Qt::LeftButton, {}, QPoint(3, 3));
  // A close caused by the key or by the click near the window's corner gets time to take effect;
  // checked at once, the dialog could still count as open.
  QTest::qWait(100);
  EXPECT_TRUE(dialog()->property("opened").toBool());
  click(find("downloadButton"));
  ASSERT_TRUE(waitFor([&] { return !answers().isEmpty(); }));
  EXPECT_EQ(answers(), QStringList{"true"});
}

TEST_F(UpdateDialogTest, WithoutAUsableAddressItIsNotBlocking) {
  // downloadAvailable is left out, and that outweighs forceUpdate: the dismiss button works and
  // answers with undefined.
  load(updatePage("forceUpdate: true; isAutoCheck: true"), {1000, 700});
  ASSERT_TRUE(show());
  EXPECT_TRUE(find("downloadUnavailableNotice")->isVisible());
  EXPECT_FALSE(find("downloadButton")->isEnabled());
  EXPECT_EQ(find("downloadButton")->property("text").toString(), "Download unavailable");
  EXPECT_EQ(find("dismissButton")->property("text").toString(), "Don't remind again");
  // An empty body shows the headline text; the tag line names the system.
  EXPECT_EQ(find("updateNotes")->property("text").toString(), "Discover the new version");
  EXPECT_EQ(find("updateTagLine")->property("text").toString(), "v2.0 (" + Kit::instance()->platformName() + ")");
  click(find("dismissButton"));
  ASSERT_TRUE(waitFor([&] { return !answers().isEmpty(); }));
  EXPECT_EQ(answers(), QStringList{"undefined"});
}

}  // namespace
}  // namespace norvane::widgets
