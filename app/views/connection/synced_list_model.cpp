/*
 * Keeps the filter inputs and the active flag of a list model: a new value is stored, signalled
 * and then handed to the subclass, while an equal one stops early.
 */
#include "app/views/connection/synced_list_model.h"

namespace norvane::connection {

void SyncedListModel::setQuery(const QString& query) {
  if (query.toStdString() == query_) return;
  query_ = query.toStdString();
  emit queryChanged();
  refilter();
}

QStringList SyncedListModel::keywords() const {
  QStringList out;
  for (const auto& keyword : keywords_) out.append(QString::fromStdString(keyword));
  return out;
}

void SyncedListModel::setKeywords(const QStringList& keywords) {
  std::vector<std::string> next;
  for (const QString& keyword : keywords) next.push_back(keyword.toStdString());
  if (next == keywords_) return;
  keywords_ = std::move(next);
  emit keywordsChanged();
  refilter();
}

void SyncedListModel::setActive(bool active) {
  if (active == active_) return;
  active_ = active;
  emit activeChanged();
  onActiveChanged();
}

void SyncedListModel::rowsSettled(int countBefore, bool changed) {
  // The caller must take `countBefore` before it touches the rows. Swapping one row for another
  // leaves the count silent and moves only the revision.
  if (rowCount() != countBefore) emit countChanged();
  if (!changed) return;
  ++revision_;
  emit revisionChanged();
}

}  // namespace norvane::connection
