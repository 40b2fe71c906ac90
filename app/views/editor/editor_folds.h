// The editor's folding: the document's lines as the editor shows them, with
// the lines of each folded chunk left out. A chunk is found by indentation:
// a line folds the lines after it that are indented deeper, up to the last
// such line before one that is not (blank lines in between go with it).
// Folds follow the lines they start on when lines are added or removed
// above them, and go when their first line goes.
#pragma once

#include <QtQml/qqmlregistration.h>

#include <QPointer>
#include <QSortFilterProxyModel>
#include <set>
#include <vector>

#include "app/views/editor/editor_document.h"

namespace norvane::editor {

class EditorFolds : public QSortFilterProxyModel {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(norvane::editor::EditorDocument* document READ document WRITE setDocument NOTIFY documentChanged)
  // Counts every change of the lines or the folds, so the rows' bindings
  // that ask the functions below follow them.
  Q_PROPERTY(int revision READ revision NOTIFY revisionChanged)

 public:
  explicit EditorFolds(QObject* parent = nullptr);

  EditorDocument* document() const { return document_; }
  void setDocument(EditorDocument* document);
  int revision() const { return revision_; }

  // Whether the document line `row` starts a chunk it can fold.
  Q_INVOKABLE bool foldable(int row) const;
  Q_INVOKABLE bool folded(int row) const { return starts_.contains(row); }
  // Folds the chunk of `row`, or unfolds it when folded.
  Q_INVOKABLE void toggle(int row);
  // The document line shown at the view's row `viewRow`; -1 for none.
  Q_INVOKABLE int sourceRow(int viewRow) const;
  // The view's row of the document line `row`; -1 while it is folded away.
  Q_INVOKABLE int viewRow(int row) const;
  // Unfolds whatever hides the document line `row`; answers its view row.
  Q_INVOKABLE int reveal(int row);

  // The last line of the chunk `row` starts (`row` itself when it starts none).
  int chunkEnd(int row) const;

 signals:
  void documentChanged();
  void revisionChanged();

 protected:
  bool filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const override;

 private:
  void linesInserted(int first, int last);
  void linesRemoved(int first, int last);
  // Works out which lines the folds hide; true when that changed.
  bool recompute();
  void bump();

  QPointer<EditorDocument> document_;
  std::set<int> starts_;
  std::vector<bool> hidden_;
  int revision_ = 0;
};

}  // namespace norvane::editor
