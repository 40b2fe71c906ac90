// A list that keeps only its newest `maxLength` items (0: no limit): the
// history behind the log, request and traffic-sample views.
#pragma once

#include <QList>
#include <memory>

namespace norvane {

template <typename T>
class FixedList {
 public:
  explicit FixedList(qsizetype maxLength, QList<T> list = {}) : maxLength_(maxLength), items_(std::move(list)) {
    trim();
  }

  qsizetype maxLength() const { return maxLength_; }
  qsizetype size() const { return items_.size(); }

  // Appends, then drops the oldest items beyond the bound.
  void add(T item) {
    items_.append(std::move(item));
    trim();
    snapshot_.reset();
  }

  void clear() {
    items_.clear();
    snapshot_.reset();
  }

  // 0 is the oldest kept item.
  const T& operator[](qsizetype index) const { return items_.at(index); }

  // An independent list with the same bound and items: published lists are
  // never changed, their copies are.
  FixedList copyWith() const { return FixedList(maxLength_, items_); }

  // A read-only snapshot of the items, made once per change and shared.
  std::shared_ptr<const QList<T>> list() const {
    if (!snapshot_) snapshot_ = std::make_shared<const QList<T>>(items_);
    return snapshot_;
  }

 private:
  void trim() {
    if (maxLength_ > 0 && items_.size() > maxLength_) items_.remove(0, items_.size() - maxLength_);
  }

  qsizetype maxLength_;
  QList<T> items_;
  mutable std::shared_ptr<const QList<T>> snapshot_;
};

}  // namespace norvane
