// A thread's own reference to a published immutable value whose
// publications are counted. Taking the shared box (a SharedValue) locks its
// mutex and counts a reference on the box itself, both shared by every
// thread; values read on every connection's path made that a point all
// workers met at. A ThreadCopy takes the box again only when the count has
// moved, and hands out references counted on a holder of the thread's own.
// A thread's copy keeps an old box alive until that thread reads again, so
// it suits values that own nothing but memory (the settings snapshot), not
// ones whose release closes something.
#pragma once

#include <cstdint>
#include <memory>

namespace harlix::common::atomic {

template <class T>
class ThreadCopy {
 public:
  // The value of publication `publication` or a newer one. `load` takes the
  // shared box; the publisher raises the count after storing the box (with
  // release order, read here with acquire), so the box loaded is at least as
  // new as the count says. The copy keeps the box alive until the thread
  // takes the next one.
  template <class Load>
  const std::shared_ptr<const T>& Get(std::uint64_t publication, Load&& load) {
    if (publication != publication_ || !value_) {
      auto holder = std::make_shared<const std::shared_ptr<const T>>(load());
      value_ = std::shared_ptr<const T>(holder, holder->get());
      publication_ = publication;
    }
    return value_;
  }

 private:
  std::uint64_t publication_ = 0;
  std::shared_ptr<const T> value_;
};

}  // namespace harlix::common::atomic
