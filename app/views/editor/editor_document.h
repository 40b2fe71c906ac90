// The text of the editor page as a list of lines, so the page draws only the
// lines in view however long the text is (a multi-megabyte profile opens at
// once); line edits, splits and joins with an undo history, and whether the
// text still equals the one it was opened with.
#pragma once

#include <QtQml/qqmlregistration.h>

#include <QAbstractListModel>
#include <QString>
#include <QStringList>
#include <vector>

namespace norvane::editor {

class EditorDocument : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
  // The text the page was opened with; setting it resets the lines and the history.
  Q_PROPERTY(QString original READ original WRITE setOriginal NOTIFY originalChanged)
  Q_PROPERTY(int lineCount READ lineCount NOTIFY textChanged)
  // The length of the longest line, in characters (the editor's scroll width).
  Q_PROPERTY(int longestLine READ longestLine NOTIFY textChanged)
  // Whether the text differs from `original`.
  Q_PROPERTY(bool modified READ modified NOTIFY textChanged)
  Q_PROPERTY(bool canUndo READ canUndo NOTIFY historyChanged)
  Q_PROPERTY(bool canRedo READ canRedo NOTIFY historyChanged)

 public:
  enum Role { LineTextRole = Qt::UserRole + 1 };

  explicit EditorDocument(QObject* parent = nullptr);
  // Keeps the module's type registration in a program linking it statically.
  static void registerQmlTypes();

  QString original() const { return original_; }
  void setOriginal(const QString& text);
  int lineCount() const { return static_cast<int>(lines_.size()); }
  int longestLine() const { return longest_; }
  bool modified() const { return modified_; }
  bool canUndo() const { return !undo_.empty(); }
  bool canRedo() const { return !redo_.empty(); }

  // The whole text, lines joined by "\n" (line ends kept as they were).
  Q_INVOKABLE QString text() const { return lines_.join(QLatin1Char('\n')); }
  Q_INVOKABLE QString line(int row) const;
  // Typing on one line; consecutive changes of the same line make one undo step.
  Q_INVOKABLE void setLine(int row, const QString& text);
  // Enter: the line is cut at `column`, the rest becomes the next line.
  Q_INVOKABLE void splitLine(int row, int column);
  // Backspace at a line's start: the line is appended to the one before; the
  // column of the join in that line, or -1 for the first line.
  Q_INVOKABLE int joinWithPrevious(int row);
  // The whole text replaced as one undoable step (an import).
  Q_INVOKABLE void replaceAll(const QString& text);
  // Undo and redo one step; the first line the step touched, or -1 when
  // there was none.
  Q_INVOKABLE int undo();
  Q_INVOKABLE int redo();

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  const QStringList& lines() const { return lines_; }

 signals:
  void originalChanged();
  void textChanged();
  void historyChanged();

 private:
  // One step: the lines from `row` on that were `removed` and became `inserted`.
  struct Step {
    int row = 0;
    QStringList removed;
    QStringList inserted;
    bool typing = false;
    bool whole = false;  // the whole text replaced
  };

  void record(Step step);
  // Replaces `count` lines at `row` with `with`, telling the views.
  void replaceLines(int row, int count, const QStringList& with);
  void textEdited();
  int apply(std::vector<Step>& from, std::vector<Step>& to, bool forward);

  QString original_;
  QStringList originalLines_;
  QStringList lines_{QString()};
  std::vector<Step> undo_;
  std::vector<Step> redo_;
  int longest_ = 0;
  bool modified_ = false;
};

}  // namespace norvane::editor
