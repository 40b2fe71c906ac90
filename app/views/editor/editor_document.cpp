/*
 * Keeps the text as lines and turns each edit into a `Step` holding the lines before and after.
 * Line edits go through `record`, which changes the rows, stores the step and drops the redo
 * history; `apply` moves a step between the two stacks and plays it backwards or forwards.
 * `replaceLines` reports exact row changes to the views, while whole-text changes use a model
 * reset. Splitting text always yields at least one line, so even an empty document has a row.
 */
#include "app/views/editor/editor_document.h"

#include <algorithm>

void qml_register_types_Norvane_Editor();

namespace norvane::editor {
namespace {

int longestOf(const QStringList& lines) {
  qsizetype longest = 0;
  for (const QString& line : lines) longest = std::max(longest, line.size());
  return static_cast<int>(longest);
}

}  // namespace

EditorDocument::EditorDocument(QObject* parent) : QAbstractListModel(parent) {}

void EditorDocument::registerQmlTypes() {
  // The volatile pointer makes the compiler keep this reference, so a static link pulls in the
  // registration function.
  static void (*const volatile keep)() = &qml_register_types_Norvane_Editor;
  (void)keep;
}

void EditorDocument::setOriginal(const QString& text) {
  beginResetModel();
  original_ = text;
  originalLines_ = text.split(QLatin1Char('\n'));
  // `originalLines_` stays untouched by edits and is what `textEdited` compares against.
  lines_ = originalLines_;
  longest_ = longestOf(lines_);
  modified_ = false;
  undo_.clear();
  redo_.clear();
  endResetModel();
  emit originalChanged();
  emit textChanged();
  emit historyChanged();
}

QString EditorDocument::line(int row) const { return row >= 0 && row < lines_.size() ? lines_.at(row) : QString(); }

void EditorDocument::setLine(int row, const QString& text) {
  if (row < 0 || row >= lines_.size() || lines_.at(row) == text) return;
  if (text.contains(QLatin1Char('\n'))) {
    // Pasted lines become lines of their own.
    record({row, {lines_.at(row)}, text.split(QLatin1Char('\n'))});
    return;
  }
  // An empty redo stack is required: after an undo, typing must go through `record` so that the
  // redo history is dropped.
  if (!undo_.empty() && redo_.empty() && undo_.back().typing && undo_.back().row == row) {
    // Still typing on the same line: the open step takes the new text.
    undo_.back().inserted = QStringList{text};
    replaceLines(row, 1, {text});
    textEdited();
    return;
  }
  record({row, {lines_.at(row)}, {text}, true});
}

void EditorDocument::splitLine(int row, int column) {
  if (row < 0 || row >= lines_.size()) return;
  const QString& line = lines_.at(row);
  // A column past the end splits at the end: 99 on "three" becomes 5 and adds an empty line.
  column = std::clamp(column, 0, static_cast<int>(line.size()));
  record({row, {line}, {line.left(column), line.mid(column)}});
}

int EditorDocument::joinWithPrevious(int row) {
  if (row <= 0 || row >= lines_.size()) return -1;
  const int column = static_cast<int>(lines_.at(row - 1).size());
  record({row - 1, {lines_.at(row - 1), lines_.at(row)}, {lines_.at(row - 1) + lines_.at(row)}});
  return column;
}

void EditorDocument::replaceAll(const QString& text) {
  // The old lines are copied into the step before `lines_` is overwritten; undo restores them from
  // there.
  Step step{0, lines_, text.split(QLatin1Char('\n')), false, true};
  beginResetModel();
  lines_ = step.inserted;
  endResetModel();
  undo_.push_back(std::move(step));
  redo_.clear();
  longest_ = longestOf(lines_);
  textEdited();
  emit historyChanged();
}

int EditorDocument::undo() { return apply(undo_, redo_, false); }
int EditorDocument::redo() { return apply(redo_, undo_, true); }

int EditorDocument::apply(std::vector<Step>& from, std::vector<Step>& to, bool forward) {
  if (from.empty()) return -1;
  Step step = std::move(from.back());
  from.pop_back();
  step.typing = false;  // a step that came back is closed to further typing
  // `now` is what the document holds at this moment and gives the number of rows to replace;
  // `then` is what it will hold. Undo swaps the two roles.
  const QStringList& now = forward ? step.removed : step.inserted;
  const QStringList& then = forward ? step.inserted : step.removed;
  if (step.whole) {
    // One reset instead of per-row signals.
    beginResetModel();
    lines_ = then;
    endResetModel();
    longest_ = longestOf(lines_);
  } else {
    replaceLines(step.row, static_cast<int>(now.size()), then);
  }
  const int row = step.row;
  to.push_back(std::move(step));
  textEdited();
  emit historyChanged();
  return row;
}

void EditorDocument::record(Step step) {
  // Must come before the move below, which hands the step's lists over to the history.
  replaceLines(step.row, static_cast<int>(step.removed.size()), step.inserted);
  undo_.push_back(std::move(step));
  redo_.clear();
  textEdited();
  emit historyChanged();
}

void EditorDocument::replaceLines(int row, int count, const QStringList& with) {
  // Rows present on both sides are overwritten, and just the difference is removed or inserted.
  // Splitting "one" at 2 rewrites row 0 as "on" and inserts "e" at row 1; joining "two" and
  // "three" rewrites the first row and removes the second.
  const int common = std::min(count, static_cast<int>(with.size()));
  for (int i = 0; i < common; ++i) {
    lines_[row + i] = with.at(i);
    longest_ = std::max(longest_, static_cast<int>(with.at(i).size()));
  }
  if (common > 0) emit dataChanged(index(row), index(row + common - 1), {LineTextRole});
  if (count > common) {
    // The model requires removals and insertions to sit between their begin and end calls, with
    // inclusive row numbers, so views stay in step with `lines_`.
    beginRemoveRows({}, row + common, row + count - 1);
    lines_.remove(row + common, count - common);
    endRemoveRows();
  } else if (with.size() > common) {
    beginInsertRows({}, row + common, row + static_cast<int>(with.size()) - 1);
    for (qsizetype i = common; i < with.size(); ++i) {
      lines_.insert(row + i, with.at(i));
      longest_ = std::max(longest_, static_cast<int>(with.at(i).size()));
    }
    endInsertRows();
  }
}

void EditorDocument::textEdited() {
  // Compares content instead of counting edits, so typing back to the original clears the flag.
  modified_ = lines_ != originalLines_;
  emit textChanged();
}

int EditorDocument::rowCount(const QModelIndex& parent) const {
  // A flat list: rows have no children, so a valid parent reports 0.
  return parent.isValid() ? 0 : static_cast<int>(lines_.size());
}

QVariant EditorDocument::data(const QModelIndex& index, int role) const {
  if (role != LineTextRole || !index.isValid() || index.row() >= lines_.size()) return {};
  return lines_.at(index.row());
}

QHash<int, QByteArray> EditorDocument::roleNames() const { return {{LineTextRole, "lineText"}}; }

}  // namespace norvane::editor
