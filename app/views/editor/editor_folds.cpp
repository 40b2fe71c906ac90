/*
 * Hides folded lines by filtering the document's model through one flag per line. The set of fold
 * starts is what gets edited; recompute() derives the flags from it, and the filter reads only the
 * flags, so a changed set needs recompute() before invalidateFilter(). Line insertions and
 * removals first shift the starts to their new rows, then refilter from the event loop. bump()
 * raises the revision so that bindings ask again.
 */
#include "app/views/editor/editor_folds.h"

#include <algorithm>

namespace norvane::editor {
namespace {

bool blank(const QString& line) {
  return std::all_of(line.begin(), line.end(), [](QChar c) { return c.isSpace(); });
}

// A tab counts as one character, just like a space, so depth is the number of leading characters
// and not the width on screen.
int indentOf(const QString& line) {
  int count = 0;
  while (count < line.size() && (line.at(count) == QLatin1Char(' ') || line.at(count) == QLatin1Char('\t'))) ++count;
  return count;
}

}  // namespace

EditorFolds::EditorFolds(QObject* parent) : QSortFilterProxyModel(parent) {
  // The rows' bindings follow once this model has taken a change in.
  connect(this, &QAbstractItemModel::modelReset, this, &EditorFolds::bump);
  connect(this, &QAbstractItemModel::layoutChanged, this, &EditorFolds::bump);
  connect(this, &QAbstractItemModel::rowsInserted, this, &EditorFolds::bump);
  connect(this, &QAbstractItemModel::rowsRemoved, this, &EditorFolds::bump);
  connect(this, &QAbstractItemModel::dataChanged, this, &EditorFolds::bump);
}

void EditorFolds::setDocument(EditorDocument* document) {
  if (document == document_) return;
  if (document_) disconnect(document_, nullptr, this, nullptr);
  document_ = document;
  starts_.clear();
  hidden_.clear();
  if (document_) {
    // Connected before the source is set, so the folds have moved with the
    // lines when this model files the change.
    connect(document_, &QAbstractItemModel::rowsInserted, this,
            [this](const QModelIndex&, int first, int last) { linesInserted(first, last); });
    connect(document_, &QAbstractItemModel::rowsRemoved, this,
            [this](const QModelIndex&, int first, int last) { linesRemoved(first, last); });
    connect(document_, &QAbstractItemModel::modelReset, this, [this] {
      starts_.clear();
      hidden_.clear();
    });
    connect(document_, &QAbstractItemModel::dataChanged, this, [this] {
      // A line's new indentation can end a folded chunk elsewhere.
      if (!starts_.empty() && recompute()) invalidateFilter();
    });
  }
  setSourceModel(document_);
  emit documentChanged();
  bump();
}

bool EditorFolds::foldable(int row) const {
  if (!document_) return false;
  const QStringList& lines = document_->lines();
  if (row < 0 || row >= lines.size() || blank(lines.at(row))) return false;
  for (qsizetype next = row + 1; next < lines.size(); ++next)
    if (!blank(lines.at(next))) return indentOf(lines.at(next)) > indentOf(lines.at(row));
  return false;
}

int EditorFolds::chunkEnd(int row) const {
  if (!foldable(row)) return row;
  const QStringList& lines = document_->lines();
  const int base = indentOf(lines.at(row));
  int end = row;
  for (int next = row + 1; next < lines.size(); ++next) {
    // Blank lines do not move the end, so those trailing a chunk stay in view: for "a:", "  b",
    // "", "c:" the chunk of row 0 ends at row 1.
    if (blank(lines.at(next))) continue;
    if (indentOf(lines.at(next)) <= base) break;
    end = next;
  }
  return end;
}

void EditorFolds::toggle(int row) {
  // Erasing comes before the foldable check, so a fold can still be undone after its line has
  // stopped being foldable.
  if (!starts_.erase(row)) {
    if (!foldable(row)) return;
    starts_.insert(row);
  }
  recompute();
  invalidateFilter();
  bump();
}

int EditorFolds::sourceRow(int viewRow) const {
  if (viewRow < 0 || viewRow >= rowCount()) return -1;
  return mapToSource(index(viewRow, 0)).row();
}

int EditorFolds::viewRow(int row) const {
  if (!document_ || row < 0 || row >= document_->lineCount()) return -1;
  return mapFromSource(document_->index(row)).row();
}

int EditorFolds::reveal(int row) {
  const auto before = starts_.size();
  // A fold starting on `row` itself is kept, since it hides only the lines below it.
  std::erase_if(starts_, [&](int start) { return start < row && chunkEnd(start) >= row; });
  if (starts_.size() != before) {
    recompute();
    invalidateFilter();
    bump();
  }
  return viewRow(row);
}

bool EditorFolds::filterAcceptsRow(int sourceRow, const QModelIndex&) const {
  // Rows past the end of the flags are accepted; without folds the flags are empty and every line
  // shows.
  return sourceRow < 0 || static_cast<std::size_t>(sourceRow) >= hidden_.size() || !hidden_[sourceRow];
}

void EditorFolds::linesInserted(int first, int last) {
  if (starts_.empty()) return;
  const int count = last - first + 1;
  std::set<int> moved;
  // A fold on the insertion row moves too: one line inserted at 2 takes a fold from 2 to 3 and
  // leaves one at 1.
  for (const int start : starts_) moved.insert(start >= first ? start + count : start);
  starts_ = std::move(moved);
  recompute();
  // The new lines are filed by this model next; lines already shown that a
  // chunk now takes in (or lets go) are filed after that.
  QMetaObject::invokeMethod(
      this, [this] { invalidateFilter(); }, Qt::QueuedConnection);
}

void EditorFolds::linesRemoved(int first, int last) {
  if (starts_.empty()) return;
  const int count = last - first + 1;
  std::set<int> moved;
  for (const int start : starts_) {
    // Starts inside the removed range match neither test and are dropped. Removing rows 2 to 3
    // turns a fold at 5 into 3, keeps one at 1 and loses one at 3.
    if (start > last) moved.insert(start - count);
    if (start < first) moved.insert(start);
  }
  starts_ = std::move(moved);
  recompute();
  QMetaObject::invokeMethod(
      this, [this] { invalidateFilter(); }, Qt::QueuedConnection);
}

bool EditorFolds::recompute() {
  std::vector<bool> hidden(document_ ? static_cast<std::size_t>(document_->lineCount()) : 0, false);
  // The last row handled so far. The set is walked in ascending order, so with folds at 0 and 3
  // that both end at 4, the second is skipped.
  int covered = -1;
  for (const int start : starts_) {
    const int end = chunkEnd(start);
    // A fold inside a folded chunk hides nothing more.
    if (end <= covered) continue;
    for (int row = std::max(start, covered) + 1; row <= end; ++row) hidden[row] = true;
    covered = end;
  }
  if (starts_.empty()) hidden.clear();
  const bool changed = hidden != hidden_;
  hidden_ = std::move(hidden);
  return changed;
}

void EditorFolds::bump() {
  ++revision_;
  emit revisionChanged();
}

}  // namespace norvane::editor
