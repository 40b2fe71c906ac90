// The editor's search: the matches of the find input in the document (plain
// or regular-expression, with or without case), the current match, and
// stepping through them. Matches lie within one line.
#pragma once

#include <QtQml/qqmlregistration.h>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <vector>

#include "app/views/editor/editor_document.h"

namespace norvane::editor {

struct TextMatch {
  int row = 0;
  int column = 0;
  int length = 0;
  bool operator==(const TextMatch&) const = default;
};

// The matches of `query` in `lines`; none for an empty query or a regular
// expression that does not compile. Empty regular-expression matches are skipped.
std::vector<TextMatch> findMatches(const QStringList& lines, const QString& query, bool caseSensitive, bool regExp);

class EditorFind : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(norvane::editor::EditorDocument* document READ document WRITE setDocument NOTIFY documentChanged)
  // Whether the search is open (the find panel shown).
  Q_PROPERTY(bool active READ active NOTIFY activeChanged)
  Q_PROPERTY(QString query READ query WRITE setQuery NOTIFY queryChanged)
  Q_PROPERTY(bool caseSensitive READ caseSensitive NOTIFY optionsChanged)
  Q_PROPERTY(bool regExp READ regExp NOTIFY optionsChanged)
  Q_PROPERTY(int count READ count NOTIFY resultChanged)
  // The current match, from 0; -1 without a result.
  Q_PROPERTY(int currentIndex READ currentIndex NOTIFY resultChanged)
  Q_PROPERTY(int currentRow READ currentRow NOTIFY resultChanged)
  Q_PROPERTY(int currentColumn READ currentColumn NOTIFY resultChanged)

 public:
  explicit EditorFind(QObject* parent = nullptr);

  EditorDocument* document() const { return document_; }
  void setDocument(EditorDocument* document);
  bool active() const { return active_; }
  QString query() const { return query_; }
  void setQuery(const QString& query);
  bool caseSensitive() const { return caseSensitive_; }
  bool regExp() const { return regExp_; }
  int count() const { return static_cast<int>(matches_.size()); }
  int currentIndex() const { return current_; }
  int currentRow() const { return current_ < 0 ? -1 : matches_[current_].row; }
  int currentColumn() const { return current_ < 0 ? -1 : matches_[current_].column; }
  const std::vector<TextMatch>& matches() const { return matches_; }

  // Opens the search (the options start off when it was closed); a non-empty
  // `query` replaces the input's text.
  Q_INVOKABLE void open(const QString& query = {});
  Q_INVOKABLE void close();
  Q_INVOKABLE void next();
  Q_INVOKABLE void previous();
  Q_INVOKABLE void toggleCaseSensitive();
  Q_INVOKABLE void toggleRegExp();
  // The matches on one line as [column, length, isCurrent] triples.
  Q_INVOKABLE QVariantList matchesOnLine(int row) const;

 signals:
  void documentChanged();
  void activeChanged();
  void queryChanged();
  void optionsChanged();
  void resultChanged();

 private:
  void search();

  QPointer<EditorDocument> document_;
  bool active_ = false;
  QString query_;
  bool caseSensitive_ = false;
  bool regExp_ = false;
  std::vector<TextMatch> matches_;
  int current_ = -1;
};

}  // namespace norvane::editor
