/*
 * Checks the editor's document, its search and its line colouring without any page or view. The
 * document tests run edits and follow them through undo and redo, comparing whole texts and the
 * signals a view would receive. The search tests cover the plain matching function first and then
 * `EditorFind` attached to a live document, where edits shift the matches. The last test looks at
 * colours by column, so it does not depend on how the spans are divided.
 */
#include "app/views/editor/editor_document.h"

#include <gtest/gtest.h>

#include <QSignalSpy>
#include <functional>

#include "app/views/editor/editor_find.h"
#include "app/views/editor/line_highlighter.h"

namespace norvane::editor {
namespace {

// Splitting at "\n" alone leaves each "\r" at the end of its line, so joining restores it. The
// five line ends here give six lines, the last one empty.
TEST(EditorDocumentTest, TextComesBackByteForByte) {
  // Carriage returns, a trailing line end, empty lines and non-Latin text.
  const QString text = QStringLiteral("a: 1\r\n\r\nb: \u00e9\u4e2d\n\n  - c\n");
  EditorDocument document;
  document.setOriginal(text);
  EXPECT_EQ(document.lineCount(), 6);
  EXPECT_EQ(document.text(), text);
  EXPECT_FALSE(document.modified());
}

// `after` is the expected text once `edit` has run on a fresh three-line document; `modified` is
// separate because an edit can end at the original text.
struct EditCase {
  const char* name;
  std::function<void(EditorDocument&)> edit;
  QString after;
  bool modified;
};

TEST(EditorDocumentTest, EditsAndTheirUndo) {
  const QString original = QStringLiteral("one\ntwo\nthree");
  const std::vector<EditCase> cases{
      {"typing on a line", [](EditorDocument& d) { d.setLine(1, QStringLiteral("tw0")); }, "one\ntw0\nthree", true},
      {"enter in the middle", [](EditorDocument& d) { d.splitLine(0, 2); }, "on\ne\ntwo\nthree", true},
      {"enter at the end of the last line", [](EditorDocument& d) { d.splitLine(2, 99); }, "one\ntwo\nthree\n", true},
      {"backspace at a line's start", [](EditorDocument& d) { EXPECT_EQ(d.joinWithPrevious(2), 3); }, "one\ntwothree",
       true},
      {"backspace on the first line does nothing", [](EditorDocument& d) { EXPECT_EQ(d.joinWithPrevious(0), -1); },
       "one\ntwo\nthree", false},
      {"pasted lines become lines", [](EditorDocument& d) { d.setLine(0, QStringLiteral("o\nn\ne")); },
       "o\nn\ne\ntwo\nthree", true},
      {"typed back to the original",
       [](EditorDocument& d) {
         // Both changes merge into one step from "one" to "one": the text is unmodified, yet there
         // is still something to undo.
         d.setLine(0, QStringLiteral("on"));
         d.setLine(0, QStringLiteral("one"));
       },
       "one\ntwo\nthree", false},
      {"an import", [](EditorDocument& d) { d.replaceAll(QStringLiteral("x: 1")); }, "x: 1", true},
  };
  for (const EditCase& c : cases) {
    SCOPED_TRACE(c.name);
    EditorDocument document;
    document.setOriginal(original);
    c.edit(document);
    EXPECT_EQ(document.text(), c.after);
    EXPECT_EQ(document.modified(), c.modified);
    // A text with n line ends has n + 1 lines, so the import "x: 1" leaves one.
    EXPECT_EQ(document.lineCount(), c.after.count(QLatin1Char('\n')) + 1);
    // One undo brings the text back, one redo the edit.
    if (!document.canUndo()) continue;
    document.undo();
    EXPECT_EQ(document.text(), original);
    EXPECT_FALSE(document.modified());
    // One undo must empty the history, which proves that every edit in the table, including the
    // two-call one, made a single step.
    EXPECT_FALSE(document.canUndo());
    document.redo();
    EXPECT_EQ(document.text(), c.after);
  }
}

TEST(EditorDocumentTest, TypingOnOneLineIsOneStepAndANewEditDropsTheRedo) {
  EditorDocument document;
  document.setOriginal(QStringLiteral("ab\ncd"));
  document.setLine(0, QStringLiteral("abc"));
  document.setLine(0, QStringLiteral("abcd"));
  // Another row closes the typing step on row 0, so the history now holds two steps.
  document.setLine(1, QStringLiteral("c"));
  // The return value is the row of the undone step: first 1, then 0.
  EXPECT_EQ(document.undo(), 1);
  EXPECT_EQ(document.text(), QStringLiteral("abcd\ncd"));
  EXPECT_EQ(document.undo(), 0);
  EXPECT_EQ(document.text(), QStringLiteral("ab\ncd"));
  EXPECT_TRUE(document.canRedo());
  // The redo stack holds two undone steps here, so this typing is recorded as a new step and
  // clears them.
  document.setLine(1, QStringLiteral("x"));
  EXPECT_FALSE(document.canRedo());
  // A step that came back by redo is not extended by typing after it.
  document.undo();
  document.redo();
  // The redone step is closed, so "x" to "xy" is a step of its own and the undo below stops at "x"
  // instead of "cd".
  document.setLine(1, QStringLiteral("xy"));
  document.undo();
  EXPECT_EQ(document.text(), QStringLiteral("ab\nx"));
}

TEST(EditorDocumentTest, ViewsHearRowsInsertedAndRemovedNotAReset) {
  EditorDocument document;
  document.setOriginal(QStringLiteral("a\nb\nc"));
  // The spies are attached after `setOriginal`, whose own reset would otherwise be counted.
  QSignalSpy inserted(&document, &QAbstractItemModel::rowsInserted);
  QSignalSpy removed(&document, &QAbstractItemModel::rowsRemoved);
  QSignalSpy reset(&document, &QAbstractItemModel::modelReset);
  // Splitting "b" at column 0 empties row 1 and inserts "b" as row 2; the join then rewrites row 1
  // as "b" and removes row 2. That makes one insertion and one removal.
  document.splitLine(1, 0);
  document.joinWithPrevious(2);
  EXPECT_EQ(inserted.size(), 1);
  EXPECT_EQ(removed.size(), 1);
  EXPECT_EQ(reset.size(), 0);
  EXPECT_EQ(document.data(document.index(1), EditorDocument::LineTextRole).toString(), QStringLiteral("b"));
}

struct FindCase {
  const char* query;
  bool caseSensitive;
  bool regExp;
  // Each expected match is row, start column and length: {0, 7, 5} is the second "proxy" on the
  // first line.
  std::vector<TextMatch> matches;
};

TEST(FindMatchesTest, PlainAndRegularExpressionSearch) {
  const QStringList lines{QStringLiteral("Proxy: proxy-a"), QStringLiteral("aaa"), QStringLiteral("port: 7890")};
  const std::vector<FindCase> cases{
      {"proxy", false, false, {{0, 0, 5}, {0, 7, 5}}},
      {"proxy", true, false, {{0, 7, 5}}},
      {"aa", false, false, {{1, 0, 2}}},  // matches do not overlap
      {"\\d+", false, true, {{2, 6, 4}}},
      {"P.*?:", true, true, {{0, 0, 6}}},
      {"x*", false, true, {{0, 3, 1}, {0, 10, 1}}},  // empty matches skipped
      {"(", false, true, {}},                        // does not compile
      {"(", false, false, {}},
      {"", false, false, {}},
  };
  for (const FindCase& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(findMatches(lines, QString::fromLatin1(c.query), c.caseSensitive, c.regExp), c.matches);
  }
}

TEST(EditorFindTest, OpenStepCloseAndEdits) {
  EditorDocument document;
  document.setOriginal(QStringLiteral("a x\nb x\nc x"));
  EditorFind find;
  find.setDocument(&document);
  find.setQuery(QStringLiteral("x"));
  EXPECT_EQ(find.count(), 0) << "no result while closed";
  find.open();
  EXPECT_EQ(find.count(), 3);
  EXPECT_EQ(find.currentIndex(), 0);
  // Stepping back from index 0 of three matches lands on 2, and the next step forward returns to
  // 0.
  find.previous();
  EXPECT_EQ(find.currentIndex(), 2) << "wraps to the last";
  find.next();
  EXPECT_EQ(find.currentIndex(), 0);
  find.next();
  EXPECT_EQ(find.currentRow(), 1);
  // An edit before the current match keeps the reader on it.
  document.setLine(0, QStringLiteral("a"));
  // The match on row 0 is gone, leaving rows 1 and 2. The current match is followed by its place
  // in the text, so row 1 stays current.
  EXPECT_EQ(find.count(), 2);
  EXPECT_EQ(find.currentRow(), 1);
  // In "b x" the match starts at column 2 and is 1 long; the last value marks it as the current
  // one.
  EXPECT_EQ(find.matchesOnLine(1), (QVariantList{QVariantList{2, 1, true}}));
  // Both options are switched on before closing, so the checks after reopening can tell a reset
  // from a value that never changed.
  find.toggleCaseSensitive();
  find.toggleRegExp();
  find.close();
  EXPECT_EQ(find.count(), 0);
  EXPECT_EQ(find.currentIndex(), -1);
  find.open();
  EXPECT_FALSE(find.caseSensitive()) << "options start off again";
  EXPECT_FALSE(find.regExp());
  EXPECT_EQ(find.query(), QStringLiteral("x")) << "the input keeps its text";
}

TEST(TokenSpansTest, YamlKeysNumbersStringsAndComments) {
  const QString line = QStringLiteral("  - port: 7890 # \"not a string\"");
  const auto spans = tokenSpans(line, QStringLiteral("yaml"));
  // Gives the colour of the first span covering the column, or an empty string when none does.
  auto colourAt = [&](int column) {
    for (const TokenSpan& span : spans)
      if (column >= span.start && column < span.start + span.length) return span.color.name();
    return QString();
  };
  EXPECT_EQ(colourAt(line.indexOf(QStringLiteral("port"))), QStringLiteral("#e45649"));
  EXPECT_EQ(colourAt(line.indexOf(QStringLiteral("7890"))), QStringLiteral("#986801"));
  EXPECT_EQ(colourAt(line.indexOf(QStringLiteral("not"))), QStringLiteral("#a0a1a7")) << "the comment wins";
  EXPECT_EQ(colourAt(line.indexOf(QLatin1Char(':'))), QString()) << "punctuation keeps the root colour";
  const QString quoted = QStringLiteral("name: \"a # b\" # c");
  const auto quotedSpans = tokenSpans(quoted, QStringLiteral("yaml"));
  // Stops the test before `size() - 2` could wrap around on a shorter list.
  ASSERT_GE(quotedSpans.size(), 2u);
  EXPECT_EQ(quotedSpans[quotedSpans.size() - 2].color.name(), QStringLiteral("#50a14f"))
      << "a hash inside a string is no comment";
  // The comment must begin at the second hash, column 14, and not at the one inside the quotes,
  // column 9.
  EXPECT_EQ(quotedSpans.back().start, quoted.lastIndexOf(QLatin1Char('#')));
  EXPECT_TRUE(tokenSpans(line, QStringLiteral("plain")).empty());
}

}  // namespace
}  // namespace norvane::editor
