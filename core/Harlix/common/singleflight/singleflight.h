// Group runs one function per key at a time: callers asking for a key whose
// call is in flight wait for it and share its value and error. With
// StoreResult set, a finished call stays the key's answer until forgotten.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "Harlix/common/errors/error.h"
#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/runtime/sync.h"
#include "Harlix/common/runtime/task_group.h"
#include "Harlix/common/singleflight/panic_error.h"

namespace harlix::common::singleflight {

// What a caller receives: the value, the error and whether others shared it.
template <class T>
struct Result {
  T val{};
  Error err;
  bool shared = false;
};

template <class T>
class Group {
 public:
  // The work of one call; a failed call returns its error (value empty).
  using Func = std::function<Task<harlix::Result<T>>()>;
  using ResultChan = std::shared_ptr<Chan<Result<T>>>;

  // Keep finished calls as the answer of their key. Set before first use.
  bool store_result = false;

  // Runs `fn` for `key` in this task unless a call for the key is in flight
  // (or kept); then waits for that call. An exception inside `fn` comes back
  // to every caller as a panic error; it never ends the process.
  Task<Result<T>> Do(std::string key, Func fn) {
    std::shared_ptr<Call> c;
    {
      std::unique_lock lk(mu_);
      if (auto it = m_.find(key); it != m_.end()) {
        c = it->second;
        ++c->dups;
        lk.unlock();
        co_await c->done.Wait();
        co_return Result<T>{c->val, c->err, true};
      }
      c = std::make_shared<Call>();
      m_[key] = c;
    }
    co_await DoCall(c, key, std::move(fn));
    std::lock_guard lk(mu_);
    co_return Result<T>{c->val, c->err, c->dups > 0};
  }

  // Like Do but returns at once a queue that receives the one result; a new
  // call runs in a task of `owner`. When `owner` is stopped the call never
  // runs and its callers receive "context canceled".
  ResultChan DoChan(TaskGroup& owner, std::string key, Func fn) {
    auto ch = std::make_shared<Chan<Result<T>>>(1);
    std::shared_ptr<Call> c;
    bool fresh = false;
    {
      std::lock_guard lk(mu_);
      if (auto it = m_.find(key); it != m_.end()) {
        c = it->second;
        ++c->dups;
        if (!c->finished) {
          c->chans.push_back(ch);
          return ch;
        }
      } else {
        c = std::make_shared<Call>();
        c->chans.push_back(ch);
        m_[key] = c;
        fresh = true;
      }
    }
    if (fresh) {
      // Outside the lock: the call may start on this thread and finish at once.
      if (!owner.Spawn(DoCall(c, key, std::move(fn)), "singleflight")) {
        Finisher fin{this, c, &key};
        c->err = errors::Canceled();
        fin.returned = true;
      }
      return ch;
    }
    // A kept call that already finished answers at once.
    ch->TrySend(Result<T>{c->val, c->err, true});
    return ch;
  }

  // Drops the key: the next call for it starts afresh; a running call still
  // answers the callers that joined it.
  void Forget(const std::string& key) {
    std::lock_guard lk(mu_);
    m_.erase(key);
  }

  // How many callers wait on the key's call beside the one that started it;
  // 0 when no call for the key is in flight.
  int Joined(const std::string& key) {
    std::lock_guard lk(mu_);
    auto it = m_.find(key);
    return it == m_.end() || it->second->finished ? 0 : it->second->dups;
  }

  // Forgets every key.
  void Reset() {
    std::lock_guard lk(mu_);
    m_.clear();
  }

 private:
  struct Call {
    Event done;
    T val{};
    Error err;
    int dups = 0;
    bool finished = false;
    std::vector<ResultChan> chans;
  };

  // Ends the call on every way out, including the destruction of the task
  // that runs it before the function returned.
  struct Finisher {
    Group* g;
    std::shared_ptr<Call> c;
    const std::string* key;
    bool returned = false;
    ~Finisher() {
      std::vector<ResultChan> chans;
      Result<T> r;
      {
        std::lock_guard lk(g->mu_);
        if (!returned) c->err = ErrForcedEnd();
        c->finished = true;
        if (auto it = g->m_.find(*key); it != g->m_.end() && it->second == c && !g->store_result) g->m_.erase(it);
        chans.swap(c->chans);
        r = Result<T>{c->val, c->err, c->dups > 0};
      }
      c->done.Set();
      for (auto& ch : chans) ch->TrySend(r);
    }
  };

  Task<void> DoCall(std::shared_ptr<Call> c, std::string key, Func fn) {
    Finisher fin{this, c, &key};
    auto r = co_await RunCatching<T>(fn);
    if (r) {
      c->val = std::move(*r);
    } else {
      c->err = r.error();
    }
    fin.returned = true;
  }

  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Call>> m_;
};

}  // namespace harlix::common::singleflight
