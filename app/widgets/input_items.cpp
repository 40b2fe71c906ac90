/*
 * Keeps a working copy of the items beside the copy taken at the start, and signals one common
 * change after an edit. start() fills both copies with the same ids, edits touch the working copy,
 * and modified() compares the two. The selection is a set of keys, not positions, so it survives a
 * reorder, and items with equal keys are selected together.
 */
#include "app/widgets/input_items.h"

#include <QVariantMap>
#include <algorithm>

namespace norvane::widgets {

InputItems::InputItems(QObject* parent) : QObject(parent) {}

void InputItems::setIsMap(bool on) {
  // Switches how result() and modified() read the items; the items themselves are not converted.
  if (on == isMap_) return;
  isMap_ = on;
  emit changed();
}

void InputItems::start(const QVariantList& items) {
  items_.clear();
  for (const QVariant& item : items) {
    if (item.typeId() == QMetaType::QVariantMap) {
      const QVariantMap m = item.toMap();
      items_.push_back(
          {m.value(QStringLiteral("key")).toString(), m.value(QStringLiteral("value")).toString(), nextId_++});
    } else {
      items_.push_back({item.toString(), {}, nextId_++});
    }
  }
  // Copied with the ids, so a map just opened compares as unmodified.
  origin_ = items_;
  selection_.clear();
  emit changed();
}

QVariantList InputItems::entries() const {
  QVariantList out;
  for (const Entry& e : items_)
    out.append(QVariantMap{{QStringLiteral("key"), e.key}, {QStringLiteral("value"), e.value}});
  return out;
}

QVariantList InputItems::result() const {
  if (isMap_) return entries();
  QVariantList out;
  for (const Entry& e : items_) out.append(e.key);
  return out;
}

QStringList InputItems::selection() const {
  // A set has no stable order; sorting gives the page the same list each time.
  QStringList out(selection_.cbegin(), selection_.cend());
  out.sort();
  return out;
}

bool InputItems::modified() const {
  // A map entry is the same only when it is the unchanged entry of the
  // opening; list texts compare by content.
  return !std::equal(items_.begin(), items_.end(), origin_.begin(), origin_.end(),
                     [this](const Entry& a, const Entry& b) { return isMap_ ? a.id == b.id : a.key == b.key; });
}

void InputItems::toggleSelected(const QString& key) {
  if (!selection_.remove(key)) selection_.insert(key);
  emit changed();
}

void InputItems::selectAll() {
  QSet<QString> all;
  for (const Entry& e : items_) all.insert(e.key);
  // Tests for a superset: with a, b, c and only a, c selected, all three become selected; the next
  // call empties the set. With no items the selection is emptied.
  selection_ = selection_.contains(all) ? QSet<QString>() : all;
  emit changed();
}

void InputItems::clearSelection() {
  selection_.clear();
  emit changed();
}

void InputItems::reorder(int from, int to) {
  const int n = static_cast<int>(items_.size());
  // Also returns for an empty list, where the clamp below would have an upper bound of -1.
  if (from < 0 || from >= n) return;
  // Removal shifts later items down by one: moving 0 to 3 in a, b, c inserts at 2 and gives b, c,
  // a.
  if (from < to) --to;
  to = std::clamp(to, 0, n - 1);
  // A copy, since erasing shifts the elements a reference would point to.
  const Entry moved = items_[static_cast<std::size_t>(from)];
  items_.erase(items_.begin() + from);
  items_.insert(items_.begin() + to, moved);
  emit changed();
}

void InputItems::deleteSelected() {
  std::erase_if(items_, [this](const Entry& e) { return selection_.contains(e.key); });
  selection_.clear();
  emit changed();
}

void InputItems::reset() {
  items_ = origin_;
  emit changed();
}

void InputItems::addOrEdit(const QString& key, const QString& value, const QVariant& editedKey) {
  // An invalid or null key means adding; an empty string still means editing the item with an
  // empty key.
  if (!editedKey.isValid() || editedKey.isNull()) {
    items_.push_back({key, value, nextId_++});
  } else {
    const QString edited = editedKey.toString();
    auto it = std::find_if(items_.begin(), items_.end(), [&](const Entry& e) { return e.key == edited; });
    if (it == items_.end()) return;
    *it = {key, value, nextId_++};
  }
  emit changed();
}

bool InputItems::exists(const QString& key, const QVariant& editedKey) const {
  // Keeping its own key is allowed for the edited item.
  if (editedKey.isValid() && !editedKey.isNull() && editedKey.toString() == key) return false;
  return std::any_of(items_.begin(), items_.end(), [&](const Entry& e) { return e.key == key; });
}

}  // namespace norvane::widgets
