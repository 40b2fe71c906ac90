#include <QQuickItem>

#include "app/widgets/qml_test_fixture.h"

namespace norvane::widgets {
namespace {

// A window holding one dialog, given as its type and properties without the
// closing brace; its answers are collected in `answers`
// ("undefined" for a dismissal, JSON for a value).
QByteArray dialogPage(const QByteArray& dialog) {
  return "Item {\n"
         "  property var answers: []\n"
         "  property alias dialog: theDialog\n"
         "  " +
         dialog +
         "\n"
         "    id: theDialog\n"
         "    onAnswered: result => answers = answers.concat(\n"
         "        [result === undefined ? \"undefined\" : JSON.stringify(result)])\n"
         "  }\n"
         "}\n";
}

class DialogTest : public QmlTest {
 protected:
  QStringList answers() const { return root_->property("answers").toStringList(); }
  QObject* dialog() const { return root_->property("dialog").value<QObject*>(); }
  // Opens the dialog and waits until it is shown.
  bool show() {
    QMetaObject::invokeMethod(dialog(), "open");
    return waitFor([&] { return open(); });
  }
  bool open() const { return dialog()->property("opened").toBool() || dialog()->property("visible").toBool(); }
  QQuickItem* field(const char* name) const { return find(name)->findChild<QQuickItem*>("input"); }
  void setText(const char* fieldName, const QString& text) { field(fieldName)->setProperty("text", text); }
  QString error(const char* fieldName) const {
    auto* e = find(fieldName)->findChild<QQuickItem*>("errorText");
    return e->isVisible() ? e->property("text").toString() : QString();
  }
};

TEST_F(DialogTest, AddDialogRefusesAnEmptyValueAndStaysOpen) {
  load(dialogPage(R"(AddDialog { title: "Add"; valueField: ({ label: "Value", value: "" }))"));
  ASSERT_TRUE(show());
  click(find("confirmButton"));
  EXPECT_EQ(error("valueField"), "Value cannot be empty");
  EXPECT_TRUE(open());
  EXPECT_TRUE(answers().isEmpty());
  setText("valueField", " a ");  // taken as entered, not trimmed
  click(find("confirmButton"));
  ASSERT_TRUE(waitFor([&] { return !answers().isEmpty(); }));
  EXPECT_EQ(answers(), QStringList{"\" a \""});
}

TEST_F(DialogTest, AddDialogWithAKeyAnswersAnEntryAndUsesTheFieldsOwnCheckFirst) {
  load(dialogPage(R"(AddDialog {
    keyField: ({ label: "Key", value: "x", validator: t => t === "x" ? "Current Key already exists" : "" })
    valueField: ({ label: "Value", value: "1" }))"));
  ASSERT_TRUE(show());
  click(find("confirmButton"));
  EXPECT_EQ(error("keyField"), "Current Key already exists");
  setText("keyField", "");
  EXPECT_EQ(error("keyField"), "Key cannot be empty");
  setText("keyField", "y");
  click(find("confirmButton"));
  ASSERT_TRUE(waitFor([&] { return !answers().isEmpty(); }));
  EXPECT_EQ(answers(), QStringList{R"({"key":"y","value":"1"})"});
}

TEST_F(DialogTest, InputDialogResetIsOfferedOnlyWhileTheTextDiffers) {
  load(dialogPage(R"(InputDialog {
    title: "Keep-alive"; value: "30"; resetValue: "30"
    validator: t => /^[0-9]+$/.test(t) ? "" : "Not a number")"));
  ASSERT_TRUE(show());
  EXPECT_FALSE(find("resetButton")->isVisible());
  setText("inputField", "abc");
  EXPECT_TRUE(find("resetButton")->isVisible());
  // Submitting a failing text keeps the dialog open with the error shown.
  click(find("submitButton"));
  EXPECT_EQ(error("inputField"), "Not a number");
  EXPECT_TRUE(answers().isEmpty());
  // Reset answers the reset value without checking the current text.
  click(find("resetButton"));
  ASSERT_TRUE(waitFor([&] { return !answers().isEmpty(); }));
  EXPECT_EQ(answers(), QStringList{"\"30\""});
}

// The text field has the keyboard once the dialog is open: typing replaces
// the shown value and Enter submits it.
TEST_F(DialogTest, InputDialogTakesTheKeyboardWhenItOpens) {
  load(dialogPage(R"(InputDialog { title: "Keep-alive"; value: "30")"));
  ASSERT_TRUE(show());
  ASSERT_TRUE(waitFor([&] { return field("inputField")->hasActiveFocus(); }));
  for (const char key : {'4', '5'}) QTest::keyClick(view_.get(), key);
  EXPECT_EQ(field("inputField")->property("text").toString(), QStringLiteral("45"));
}

TEST_F(DialogTest, InputDialogSubmitsAPassingTextAndDismissalAnswersNothing) {
  load(dialogPage(R"(InputDialog { title: "URL"; value: "http://a")"));
  ASSERT_TRUE(show());
  click(find("submitButton"));
  ASSERT_TRUE(waitFor([&] { return !answers().isEmpty(); }));
  EXPECT_EQ(answers(), QStringList{"\"http://a\""});

  load(dialogPage(R"(InputDialog { title: "URL"; value: "x")"));
  ASSERT_TRUE(show());
  QTest::mouseClick(view_.get(), Qt::LeftButton, {}, QPoint(3, 3));  // outside the dialog
  ASSERT_TRUE(waitFor([&] { return !answers().isEmpty(); }));
  EXPECT_EQ(answers(), QStringList{"undefined"});
}

TEST_F(DialogTest, OptionsDialogAnswersThePickedOption) {
  load(dialogPage(R"(OptionsDialog { title: "Log level"; options: ["debug", "info", "warning"]; value: "info")"));
  ASSERT_TRUE(show());
  const auto rows = findItems(view_->contentItem(), "option");
  ASSERT_EQ(rows.size(), 3);
  EXPECT_FALSE(rows[0]->property("checked").toBool());
  EXPECT_TRUE(rows[1]->property("checked").toBool());
  click(rows[1]);  // the current option again still answers it
  ASSERT_TRUE(waitFor([&] { return !answers().isEmpty(); }));
  EXPECT_EQ(answers(), QStringList{"\"info\""});

  // A value outside the options selects no row.
  load(dialogPage(R"(OptionsDialog { options: ["a", "b"]; value: "z")"));
  ASSERT_TRUE(show());
  for (QQuickItem* row : findItems(view_->contentItem(), "option")) EXPECT_FALSE(row->property("checked").toBool());
}

TEST_F(DialogTest, ContentBoxFollowsTheWindow) {
  load(dialogPage(R"(CommonDialog { title: "T"; Item { implicitHeight: 2000; width: 10 })"), {300, 500});
  ASSERT_TRUE(show());
  auto* content = find("dialogContent");
  ASSERT_TRUE(content);
  EXPECT_EQ(content->implicitWidth(), 260);
  EXPECT_EQ(content->implicitHeight(), 460);
}

}  // namespace
}  // namespace norvane::widgets
