// The editor's folding over a document: which lines start a chunk, what a
// fold leaves out of the view, and folds following their lines through
// edits above and inside them.
#include "app/views/editor/editor_folds.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

namespace norvane::editor {
namespace {

class EditorFoldsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    document_.setOriginal(QStringLiteral("a:\n  b: 1\n\n  c:\n    d: 2\ne: 3\nf:\n- x"));
    folds_.setDocument(&document_);
  }
  // The document lines in view, in order.
  std::vector<int> shown() {
    QCoreApplication::processEvents();  // changes filed after an edit
    std::vector<int> rows;
    for (int i = 0; i < folds_.rowCount(); ++i) rows.push_back(folds_.sourceRow(i));
    return rows;
  }

  EditorDocument document_;
  EditorFolds folds_;
};

TEST_F(EditorFoldsTest, ChunksByIndentation) {
  const struct {
    int row;
    bool foldable;
    int end;
  } cases[] = {
      {0, true, 4},                                 // its chunk takes the blank line and the deeper chunk
      {1, false, 1},                                // the next line is not deeper
      {2, false, 2},                                // blank
      {3, true, 4},  {5, false, 5}, {6, false, 6},  // a list at the same indentation does not fold
      {7, false, 7},                                // the last line
      {8, false, 8},                                // none
  };
  for (const auto& c : cases) {
    EXPECT_EQ(folds_.foldable(c.row), c.foldable) << c.row;
    EXPECT_EQ(folds_.chunkEnd(c.row), c.end) << c.row;
  }
}

TEST_F(EditorFoldsTest, FoldsHideTheirChunkNestedOnesTooAndUnfoldBack) {
  folds_.toggle(3);
  EXPECT_EQ(shown(), (std::vector<int>{0, 1, 2, 3, 5, 6, 7}));
  folds_.toggle(0);
  EXPECT_EQ(shown(), (std::vector<int>{0, 5, 6, 7}));
  EXPECT_EQ(folds_.viewRow(4), -1);
  EXPECT_EQ(folds_.viewRow(5), 1);
  folds_.toggle(6);  // not foldable: nothing
  EXPECT_FALSE(folds_.folded(6));
  folds_.toggle(0);  // the inner fold stays
  EXPECT_EQ(shown(), (std::vector<int>{0, 1, 2, 3, 5, 6, 7}));

  // Revealing a hidden line opens every fold over it.
  folds_.toggle(0);
  EXPECT_EQ(folds_.reveal(4), 4);
  EXPECT_FALSE(folds_.folded(0));
  EXPECT_FALSE(folds_.folded(3));
  EXPECT_EQ(shown().size(), 8u);
}

TEST_F(EditorFoldsTest, FoldsFollowTheirLinesThroughEdits) {
  folds_.toggle(3);
  document_.splitLine(0, 0);  // a line above: the fold moves down with "  c:"
  EXPECT_TRUE(folds_.folded(4));
  EXPECT_EQ(shown(), (std::vector<int>{0, 1, 2, 3, 4, 6, 7, 8}));

  // A line added inside the folded chunk, deeper: hidden with it.
  document_.splitLine(5, 8);  // an empty line after "    d: 2"
  document_.setLine(6, QStringLiteral("    e: 9"));
  EXPECT_EQ(shown(), (std::vector<int>{0, 1, 2, 3, 4, 7, 8, 9}));

  // The chunk's line dedented: it leaves the chunk and shows.
  document_.setLine(6, QStringLiteral("e: 9"));
  EXPECT_EQ(shown(), (std::vector<int>{0, 1, 2, 3, 4, 6, 7, 8, 9}));

  // The fold's own line joined into the one above: the fold goes.
  document_.joinWithPrevious(4);
  EXPECT_FALSE(folds_.folded(3));
  EXPECT_FALSE(folds_.folded(4));
  EXPECT_EQ(shown().size(), static_cast<std::size_t>(document_.lineCount()));

  // A new text drops every fold.
  folds_.toggle(1);
  document_.setOriginal(QStringLiteral("x:\n  y"));
  EXPECT_FALSE(folds_.folded(1));
  EXPECT_EQ(shown(), (std::vector<int>{0, 1}));
}

}  // namespace
}  // namespace norvane::editor
