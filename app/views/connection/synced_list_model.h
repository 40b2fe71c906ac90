// The base of the live pages' list models: the page's search text and
// keyword chips, whether the page can be seen (`active`), and rows brought to
// a new list with the fewest model changes (removed and inserted runs,
// changed rows reported in place), so a view keeps its position and its
// delegates across live updates.
#pragma once

#include <QtQml/qqml.h>
#include <QtQml/qqmlregistration.h>

#include <QAbstractListModel>
#include <QStringList>
#include <algorithm>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace norvane::connection {

class SyncedListModel : public QAbstractListModel {
  Q_OBJECT
  QML_ANONYMOUS
  Q_PROPERTY(QString query READ query WRITE setQuery NOTIFY queryChanged)
  Q_PROPERTY(QStringList keywords READ keywords WRITE setKeywords NOTIFY keywordsChanged)
  Q_PROPERTY(int count READ count NOTIFY countChanged)
  // Changes each time the rows change in content.
  Q_PROPERTY(int revision READ revision NOTIFY revisionChanged)
  // The gate's result: whether the page can be seen.
  Q_PROPERTY(bool active READ active WRITE setActive NOTIFY activeChanged)

 public:
  using QAbstractListModel::QAbstractListModel;

  QString query() const { return QString::fromStdString(query_); }
  void setQuery(const QString& query);
  QStringList keywords() const;
  void setKeywords(const QStringList& keywords);
  int count() const { return rowCount(); }
  int revision() const { return revision_; }
  bool active() const { return active_; }
  void setActive(bool active);

 signals:
  void queryChanged();
  void keywordsChanged();
  void countChanged();
  void revisionChanged();
  void activeChanged();

 protected:
  const std::string& queryText() const { return query_; }
  const std::vector<std::string>& keywordList() const { return keywords_; }
  // The query or the keywords changed: bring the rows to the filter.
  virtual void refilter() = 0;
  virtual void onActiveChanged() {}
  // After the rows were brought to a new list: tells a new count and, when
  // `changed`, a new revision.
  void rowsSettled(int countBefore, bool changed);

  // Rows known by a unique key (`keyOf`): rows whose key left go, rows with
  // new keys come in at their places, rows that changed are reported. When
  // the kept rows changed their order the model is reset. Answers whether
  // anything changed.
  template <class T, class KeyOf>
  bool syncByKey(std::vector<T>& rows, std::vector<T> next, KeyOf keyOf) {
    bool any = false;
    using Key = std::decay_t<decltype(keyOf(next.front()))>;
    std::unordered_set<Key> nextKeys;
    for (const T& item : next) nextKeys.insert(keyOf(item));
    for (int end = static_cast<int>(rows.size()) - 1; end >= 0; --end) {
      if (nextKeys.contains(keyOf(rows[end]))) continue;
      int start = end;
      while (start > 0 && !nextKeys.contains(keyOf(rows[start - 1]))) --start;
      beginRemoveRows({}, start, end);
      rows.erase(rows.begin() + start, rows.begin() + end + 1);
      endRemoveRows();
      any = true;
      end = start;
    }
    std::unordered_set<Key> kept;
    for (const T& item : rows) kept.insert(keyOf(item));
    int changedFrom = -1;
    auto flushChanged = [&](int upTo) {
      if (changedFrom < 0) return;
      emit dataChanged(index(changedFrom), index(upTo - 1));
      any = true;
      changedFrom = -1;
    };
    for (int i = 0; i < static_cast<int>(next.size());) {
      if (i < static_cast<int>(rows.size()) && keyOf(rows[i]) == keyOf(next[i])) {
        if (!(rows[i] == next[i])) {
          rows[i] = std::move(next[i]);
          if (changedFrom < 0) changedFrom = i;
        } else {
          flushChanged(i);
        }
        ++i;
        continue;
      }
      flushChanged(i);
      if (kept.contains(keyOf(next[i]))) {
        // The rows moved out of `next` so far are already in `rows`.
        for (int k = 0; k < i; ++k) next[k] = rows[k];
        beginResetModel();
        rows = std::move(next);
        endResetModel();
        return true;
      }
      int end = i;
      while (end + 1 < static_cast<int>(next.size()) && !kept.contains(keyOf(next[end + 1]))) ++end;
      beginInsertRows({}, i, end);
      rows.insert(rows.begin() + i, std::make_move_iterator(next.begin() + i),
                  std::make_move_iterator(next.begin() + end + 1));
      endInsertRows();
      any = true;
      for (int k = i; k <= end; ++k) kept.insert(keyOf(rows[k]));
      i = end + 1;
    }
    flushChanged(static_cast<int>(rows.size()));
    return any;
  }

  // Rows without a key, where new rows come in at the start and old ones
  // leave at the end (a live log, newest first): the rows still shown are
  // found in `next` and the runs before and after them change; anything
  // else (a narrower filter, more new rows than the list holds) resets the
  // model.
  template <class T>
  bool syncShifted(std::vector<T>& rows, const std::vector<T>& next) {
    if (rows == next) return false;
    if (rows.empty() || next.empty()) {
      if (!rows.empty()) {
        beginRemoveRows({}, 0, static_cast<int>(rows.size()) - 1);
        rows.clear();
        endRemoveRows();
      }
      if (!next.empty()) {
        beginInsertRows({}, 0, static_cast<int>(next.size()) - 1);
        rows = next;
        endInsertRows();
      }
      return true;
    }
    const auto found = rows.empty() ? next.end() : std::find(next.begin(), next.end(), rows.front());
    const auto shift = static_cast<std::size_t>(found - next.begin());
    const std::size_t keep = found == next.end() ? 0 : std::min(rows.size(), next.size() - shift);
    if (keep == 0 || !std::equal(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(keep), found)) {
      beginResetModel();
      rows = next;
      endResetModel();
      return true;
    }
    if (keep < rows.size()) {
      beginRemoveRows({}, static_cast<int>(keep), static_cast<int>(rows.size()) - 1);
      rows.resize(keep);
      endRemoveRows();
    }
    if (shift > 0) {
      beginInsertRows({}, 0, static_cast<int>(shift) - 1);
      rows.insert(rows.begin(), next.begin(), found);
      endInsertRows();
    }
    // A wider filter brings rows back below the kept ones too.
    if (next.size() > rows.size()) {
      beginInsertRows({}, static_cast<int>(rows.size()), static_cast<int>(next.size()) - 1);
      rows.insert(rows.end(), next.begin() + static_cast<std::ptrdiff_t>(rows.size()), next.end());
      endInsertRows();
    }
    return true;
  }

 private:
  std::string query_;
  std::vector<std::string> keywords_;
  int revision_ = 0;
  bool active_ = false;
};

}  // namespace norvane::connection
