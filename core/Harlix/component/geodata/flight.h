// A blocking single-flight cache for callers outside the event loop (rule
// construction, configuration checks): one caller builds a key while the
// others wait for its result, and a finished build stays the key's answer
// until forgotten. The task-based group in common/singleflight serves
// awaiting callers; these builds run in plain threads and must not await.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "Harlix/common/errors/error.h"

namespace harlix::component::geodata {

template <class T>
class FlightCache {
 public:
  struct Outcome {
    Result<T> value;
    bool shared = false;  // another caller waited for (or reused) this build
  };

  Outcome Do(const std::string& key, const std::function<Result<T>()>& build) {
    std::shared_ptr<Call> c;
    {
      std::unique_lock lk(mu_);
      if (auto it = calls_.find(key); it != calls_.end()) {
        c = it->second;
        ++c->dups;
        c->cv.wait(lk, [&] { return c->done; });
        return Outcome{*c->value, true};
      }
      c = std::make_shared<Call>();
      calls_.emplace(key, c);
    }
    Result<T> value = Fail(Error::New("build did not finish"));
    try {
      value = build();
    } catch (const std::exception& e) {
      value = Fail(Error::New(std::string("build failed: ") + e.what()));
    }
    std::lock_guard lk(mu_);
    c->value = std::make_unique<Result<T>>(std::move(value));
    c->done = true;
    c->cv.notify_all();
    return Outcome{*c->value, c->dups > 0};
  }

  void Forget(const std::string& key) {
    std::lock_guard lk(mu_);
    calls_.erase(key);
  }

  void Reset() {
    std::lock_guard lk(mu_);
    calls_.clear();
  }

 private:
  struct Call {
    std::condition_variable cv;
    bool done = false;
    int dups = 0;
    std::unique_ptr<Result<T>> value;
  };
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Call>> calls_;
};

}  // namespace harlix::component::geodata
