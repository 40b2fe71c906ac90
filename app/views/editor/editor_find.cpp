/*
 * Scans a document's lines for a query and keeps the matches with a cursor into them. A new
 * document, a text change, another query or a flipped option ends in search(), which rebuilds the
 * whole list, places the cursor and emits resultChanged; stepping moves only the cursor. The list
 * is ordered by row and column, which both binary searches here depend on. The cursor is -1
 * exactly when the list is empty.
 */
#include "app/views/editor/editor_find.h"

#include <QRegularExpression>
#include <algorithm>

namespace norvane::editor {

std::vector<TextMatch> findMatches(const QStringList& lines, const QString& query, bool caseSensitive, bool regExp) {
  std::vector<TextMatch> found;
  if (query.isEmpty()) return found;
  if (regExp) {
    QRegularExpression pattern(
        query, caseSensitive ? QRegularExpression::NoPatternOption : QRegularExpression::CaseInsensitiveOption);
    if (!pattern.isValid()) return found;
    pattern.optimize();
    for (int row = 0; row < lines.size(); ++row) {
      auto it = pattern.globalMatch(lines.at(row));
      while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        if (match.capturedLength() > 0)
          found.push_back({row, static_cast<int>(match.capturedStart()), static_cast<int>(match.capturedLength())});
      }
    }
    return found;
  }
  const Qt::CaseSensitivity cs = caseSensitive ? Qt::CaseSensitive : Qt::CaseInsensitive;
  const int length = static_cast<int>(query.size());
  for (int row = 0; row < lines.size(); ++row) {
    const QString& line = lines.at(row);
    // Resumes after the whole hit, so matches never overlap: "aa" in "aaaa" is found at columns 0
    // and 2. The empty-query return above is needed here, since a length of 0 would never move on.
    for (qsizetype at = line.indexOf(query, 0, cs); at >= 0; at = line.indexOf(query, at + length, cs))
      found.push_back({row, static_cast<int>(at), length});
  }
  return found;
}

EditorFind::EditorFind(QObject* parent) : QObject(parent) {}

void EditorFind::setDocument(EditorDocument* document) {
  if (document_ == document) return;
  if (document_) disconnect(document_, nullptr, this, nullptr);
  document_ = document;
  if (document_) connect(document_, &EditorDocument::textChanged, this, &EditorFind::search);
  emit documentChanged();
  search();
}

void EditorFind::setQuery(const QString& query) {
  if (query_ == query) return;
  query_ = query;
  emit queryChanged();
  search();
}

void EditorFind::open(const QString& query) {
  if (!active_) {
    active_ = true;
    caseSensitive_ = false;
    regExp_ = false;
    emit optionsChanged();
    emit activeChanged();
  }
  if (!query.isEmpty()) setQuery(query);
  // setQuery returns early for an unchanged text, so this call is what refills the matches when
  // the search reopens with its old query.
  search();
}

void EditorFind::close() {
  if (!active_) return;
  active_ = false;
  caseSensitive_ = false;
  regExp_ = false;
  emit optionsChanged();
  emit activeChanged();
  search();
}

void EditorFind::next() {
  if (matches_.empty()) return;
  current_ = (current_ + 1) % count();
  emit resultChanged();
}

void EditorFind::previous() {
  if (matches_.empty()) return;
  // Adding count() first keeps the left side from going negative: from match 0 of 3, (0 + 3 - 1) %
  // 3 gives 2, the last.
  current_ = (current_ + count() - 1) % count();
  emit resultChanged();
}

void EditorFind::toggleCaseSensitive() {
  caseSensitive_ = !caseSensitive_;
  emit optionsChanged();
  search();
}

void EditorFind::toggleRegExp() {
  regExp_ = !regExp_;
  emit optionsChanged();
  search();
}

QVariantList EditorFind::matchesOnLine(int row) const {
  QVariantList onLine;
  auto it = std::lower_bound(matches_.begin(), matches_.end(), row,
                             [](const TextMatch& match, int r) { return match.row < r; });
  for (; it != matches_.end() && it->row == row; ++it)
    onLine.append(QVariant(QVariantList{it->column, it->length, it - matches_.begin() == current_}));
  return onLine;
}

void EditorFind::search() {
  // Copied before the list is cleared. Without a current match it is row 0, column 0, so the first
  // match gets chosen.
  const TextMatch previousCurrent = current_ >= 0 ? matches_[current_] : TextMatch{};
  matches_.clear();
  current_ = -1;
  if (active_ && document_) {
    matches_ = findMatches(document_->lines(), query_, caseSensitive_, regExp_);
    if (!matches_.empty()) {
      // The match at or after the former current one stays current, so an
      // edit elsewhere does not move the reader.
      auto at = std::lower_bound(matches_.begin(), matches_.end(), previousCurrent, [](const auto& a, const auto& b) {
        return std::tie(a.row, a.column) < std::tie(b.row, b.column);
      });
      // With nothing at or after the old place, the cursor wraps to the first match.
      current_ = at == matches_.end() ? 0 : static_cast<int>(at - matches_.begin());
    }
  }
  emit resultChanged();
}

}  // namespace norvane::editor
