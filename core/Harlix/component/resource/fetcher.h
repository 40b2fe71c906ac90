// Keeps a provider's content current: loads the local copy first, pulls
// from the vehicle on an interval (sooner after failures), watches a local
// file for edits, skips content whose MD5 has not changed, and hands new
// content to the provider's parser and then to its update callback.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>

#include "Harlix/common/runtime/sync.h"
#include "Harlix/common/runtime/task_group.h"
#include "Harlix/component/slowdown/backoff.h"
#include "Harlix/constant/provider/interface.h"

namespace harlix::component::resource {

// Parsed content, opaque here (a proxy list, a rule set).
using Contents = std::shared_ptr<const void>;
using ParserFunc = std::function<Result<Contents>(std::span<const std::uint8_t> bytes)>;
using UpdateFunc = std::function<void(const Contents&)>;

class Fetcher : public std::enable_shared_from_this<Fetcher> {
 public:
  struct Outcome {
    Contents contents;  // null when unchanged
    bool same = false;
  };

  // Where new content is hashed, parsed and stored: on the calling worker,
  // or on the blocking pool for content whose parse takes long (a rule set
  // of a million entries takes seconds), so no worker stops meanwhile. The
  // update callback runs on the calling worker either way.
  enum class ParseOn { kWorker, kBlockingPool };

  // `interval` 0 or less: no periodic pulls.
  static std::shared_ptr<Fetcher> New(std::string name, Duration interval,
                                      std::shared_ptr<constant::provider::Vehicle> vehicle, ParserFunc parser,
                                      UpdateFunc on_update, ParseOn parse_on = ParseOn::kWorker);
  ~Fetcher();

  // The first load (the local copy, else a pull), then the pull loop or
  // the file watcher.
  Task<Result<Contents>> Initial();
  // One pull from the vehicle.
  Task<Result<Outcome>> Update();
  // Loads `bytes` as if pulled, writing them to the vehicle's file when new.
  Result<Outcome> SideUpdate(std::span<const std::uint8_t> bytes);
  // Ends the pull loop and the watcher; a closed fetcher is not restarted.
  Error Close();

  const std::string& Name() const { return name_; }
  constant::provider::VehicleType VehicleType() const { return vehicle_->Type(); }
  std::chrono::system_clock::time_point UpdatedAt() const;
  const std::shared_ptr<constant::provider::Vehicle>& Vehicle() const { return vehicle_; }
  // Failed attempts since the last success.
  int Attempts() const { return static_cast<int>(backoff_.Attempt()); }
  // The owner of the fetcher's tasks and of what its provider starts on an
  // update; stopped by Close.
  TaskGroup& Tasks() { return tasks_; }

 private:
  Fetcher(std::string name, Duration interval, std::shared_ptr<constant::provider::Vehicle> vehicle, ParserFunc parser,
          UpdateFunc on_update, ParseOn parse_on);
  // A load's result with its place in the order of loads, so that a slow
  // parse finishing after a newer one does not replace it.
  struct Loaded {
    Result<Outcome> outcome;
    std::uint64_t seq = 0;
  };
  // Hashes (when `hash` is null), parses and stores `bytes`; blocking work.
  Loaded LoadBuf(std::span<const std::uint8_t> bytes, const common::utils::HashType* hash, bool update_file);
  // LoadBuf where parse_on_ says, then the update callback for new content.
  Task<Result<Outcome>> Load(std::span<const std::uint8_t> bytes, const common::utils::HashType* hash,
                             bool update_file);
  void Publish(const Loaded& loaded);
  Error StartPullLoop(bool force);
  Task<void> PullLoop(bool force);
  Task<void> UpdateWithLog();
  Error StartWatcher();
  void WatchLoop(int inotify_fd, int wake_fd, std::string dir, std::string file);

  std::pair<ContextPtr, CancelFunc> ctx_;
  const std::string name_;
  std::shared_ptr<constant::provider::Vehicle> vehicle_;
  mutable std::mutex load_mu_;  // serialises loads; guards hash_ and updated_at_
  std::chrono::system_clock::time_point updated_at_{};
  common::utils::HashType hash_;
  ParserFunc parser_;
  const Duration interval_;
  UpdateFunc on_update_;
  const ParseOn parse_on_;
  std::uint64_t loads_ = 0;      // under load_mu_
  std::mutex publish_mu_;        // orders the update callbacks
  std::uint64_t published_ = 0;  // under publish_mu_: the newest load handed to on_update_
  slowdown::Backoff backoff_;
  Event closed_;
  TaskGroup tasks_;
  std::thread watcher_;
  int wake_fd_ = -1;
};

}  // namespace harlix::component::resource
