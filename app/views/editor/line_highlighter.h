// Colours one line of the editor: the tokens of its language (YAML,
// JavaScript or JSON) in the Atom One Light palette, and the search's
// matches on the line. Attached to the text document of the line's item.
#pragma once

#include <QtQml/qqmlregistration.h>

#include <QColor>
#include <QObject>
#include <QPointer>
#include <QQuickTextDocument>
#include <QStringList>
#include <QSyntaxHighlighter>
#include <QVariantList>
#include <vector>

namespace norvane::editor {

// A coloured run of a line.
struct TokenSpan {
  int start = 0;
  int length = 0;
  QColor color;
  bool operator==(const TokenSpan&) const = default;
};

// The coloured runs of `line` in `language` ("yaml", "javascript", "json");
// text outside them keeps the root colour. Each line is read on its own.
std::vector<TokenSpan> tokenSpans(const QString& line, const QString& language);

class LineHighlighter : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QQuickTextDocument* document READ document WRITE setDocument NOTIFY documentChanged)
  // The languages to colour; the first is used.
  Q_PROPERTY(QStringList languages READ languages WRITE setLanguages NOTIFY languagesChanged)
  // [column, length, isCurrent] triples of the search's matches on the line.
  Q_PROPERTY(QVariantList matches READ matches WRITE setMatches NOTIFY matchesChanged)

 public:
  explicit LineHighlighter(QObject* parent = nullptr);

  QQuickTextDocument* document() const { return document_; }
  void setDocument(QQuickTextDocument* document);
  QStringList languages() const { return languages_; }
  void setLanguages(const QStringList& languages);
  QVariantList matches() const { return matches_; }
  void setMatches(const QVariantList& matches);

 signals:
  void documentChanged();
  void languagesChanged();
  void matchesChanged();

 private:
  class Highlighter;

  QPointer<QQuickTextDocument> document_;
  QStringList languages_;
  QVariantList matches_;
  // Owned by the text document, which may go first.
  QPointer<QSyntaxHighlighter> highlighter_;
};

}  // namespace norvane::editor
