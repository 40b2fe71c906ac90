// A registry of callbacks that Emit fires in the background, one task per
// callback, without waiting for them.
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "Harlix/common/errors/error.h"
#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/runtime/task_group.h"

namespace harlix::common::utils {

template <class T>
class Callback {
  struct Registry {
    std::shared_mutex mutex;
    std::list<std::shared_ptr<std::function<void(T)>>> list;
  };

 public:
  // Removes its callback from the registry; only the first Close acts.
  class Closer {
   public:
    Error Close() {
      std::call_once(once_, [this] {
        std::unique_lock lk(registry_->mutex);
        auto& list = registry_->list;
        for (auto it = list.begin(); it != list.end(); ++it) {
          if (*it == entry_) {
            list.erase(it);
            break;
          }
        }
      });
      return {};
    }

   private:
    friend class Callback;
    Closer(std::shared_ptr<Registry> registry, std::shared_ptr<std::function<void(T)>> entry)
        : registry_(std::move(registry)), entry_(std::move(entry)) {}
    std::shared_ptr<Registry> registry_;
    std::shared_ptr<std::function<void(T)>> entry_;
    std::once_flag once_;
  };

  // Appends `f`; the closer removes it again.
  std::unique_ptr<Closer> Register(std::function<void(T)> f) {
    auto entry = std::make_shared<std::function<void(T)>>(std::move(f));
    {
      std::unique_lock lk(registry_->mutex);
      registry_->list.push_back(entry);
    }
    return std::unique_ptr<Closer>(new Closer(registry_, std::move(entry)));
  }

  // Starts one task of `owner` per registered callback, in registration
  // order, each called with a copy of `v`; none once `owner` is stopped.
  void Emit(TaskGroup& owner, const T& v) {
    std::shared_lock lk(registry_->mutex);
    for (const auto& entry : registry_->list) {
      owner.Spawn(
          [](std::shared_ptr<std::function<void(T)>> f, T value) -> Task<void> {
            (*f)(std::move(value));
            co_return;
          }(entry, v),
          "callback");
    }
  }

 private:
  std::shared_ptr<Registry> registry_ = std::make_shared<Registry>();
};

}  // namespace harlix::common::utils
