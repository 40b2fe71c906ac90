// The statistics manager: the live connections of the process and its
// traffic totals and per-second rates, all traffic and proxied traffic apart.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Harlix/common/errors/error.h"
#include "Harlix/common/runtime/sync.h"
#include "Harlix/common/runtime/task_group.h"
#include "Harlix/component/memory/memory.h"
#include "Harlix/constant/adapters.h"
#include "Harlix/tunnel/statistic/tracker_info.h"

namespace harlix::tunnel::statistic {

// One tracked connection as the manager and the control plane see it.
class Tracker {
 public:
  virtual ~Tracker() = default;
  // The record's UUID in text form, made on the first call (most
  // connections are never looked at by the control plane).
  virtual const std::string& ID() const = 0;
  virtual TrackerInfo& Info() = 0;
  // Leaves the manager, then closes the wrapped connection.
  virtual Error Close() = 0;
  virtual const constant::Chain& Chains() const = 0;
  virtual void AppendToChains(const constant::ProxyAdapter& adapter) = 0;
  virtual std::string RemoteDestination() const = 0;

 private:
  friend class Manager;
  // The manager's shard the tracker is listed in (that of the thread that
  // made it), so that a Close on another thread finds it there.
  unsigned shard_ = 0;
};
using TrackerPtr = std::shared_ptr<Tracker>;

struct Snapshot {
  std::int64_t download_total = 0;
  std::int64_t upload_total = 0;
  std::vector<TrackerInfo> connections;  // "null" in JSON when empty
  std::uint64_t memory = 0;
};
// Keys "downloadTotal", "uploadTotal", "connections", "memory".
void to_json(nlohmann::ordered_json& j, const Snapshot& s);

// Receives each new connection with its record as it was when made.
using NewConnectionHook = std::function<void(const TrackerPtr& tracker, const TrackerInfo& at_creation)>;
// Receives each new connection's record as it was when made, at once on the
// thread that made the connection; it must not block (it hands the record on).
using NewConnectionRecorder = std::function<void(const TrackerInfo& at_creation)>;

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  using MemoryReader = std::function<Result<component::memory::MemoryInfoStat>(std::int32_t pid)>;

  // `pid` is the process whose memory Memory reads through `reader`.
  Manager(std::int32_t pid, MemoryReader reader);
  // Stops the manager's tasks (the ticker, the hook's delivery).
  ~Manager();

  // Starts the task that turns the counts of each second into the rates.
  void StartTicker();
  // The manager's tasks still running.
  int RunningTasks() const { return tasks_.Running(); }
  // Moves every temp counter into its rate counter (what the ticker does each second).
  void Tick();

  // Hands the tracker to the new-connection hook, then lists it.
  void Join(const TrackerPtr& tracker);
  // Takes the tracker off the list; returns the list's reference, which the
  // caller lets go once it no longer touches the tracker.
  TrackerPtr Leave(Tracker& tracker);
  TrackerPtr Get(const std::string& id) const;
  // Visits the live trackers until `visit` returns false.
  void Range(const std::function<bool(const std::string& id, const TrackerPtr& tracker)>& visit) const;

  std::pair<std::int64_t, std::int64_t> Now() const;
  std::pair<std::int64_t, std::int64_t> Current(bool only_proxy) const;
  std::pair<std::int64_t, std::int64_t> Total(bool only_proxy) const;
  void PushUploaded(std::int64_t n, bool proxied);
  void PushDownloaded(std::int64_t n, bool proxied);
  Snapshot GetSnapshot() const;
  void ResetStatistic();
  // Reads the memory anew; the previous reading when that fails.
  std::uint64_t Memory();

  // Sets or clears the hook. The hook runs in the manager's own delivery
  // task, fed by a bounded queue: a slow hook never holds up a new
  // connection; records that find the queue full are dropped.
  void SetNewConnectionHook(NewConnectionHook hook);
  // Sets or clears the recorder: called inside Join, before the connection
  // is listed, with no task or queue between (no wake-up of another worker
  // per connection).
  void SetNewConnectionRecorder(NewConnectionRecorder recorder);
  // The number of records dropped because the queue was full.
  std::uint64_t DroppedHookRecords() const { return dropped_.load(std::memory_order_relaxed); }

  static constexpr size_t kHookQueueSize = 1024;

 private:
  struct HookRecord {
    TrackerPtr tracker;
    TrackerInfo info;
  };
  static Task<void> DeliverHooks(std::shared_ptr<Chan<HookRecord>> queue, std::shared_ptr<NewConnectionHook> hook);

  // The live connections and the byte counts made on one thread: a shard
  // per worker (and one for every other thread), so that connections on
  // different workers never meet at a lock or a cache line; the control
  // plane's reads visit every shard and add the counts up. A worker takes
  // its own shard's lock only to list or unlist a connection, so the lock is
  // free whenever no reader is walking the list at that moment.
  struct Counts {
    std::atomic<std::int64_t> temp{0}, total{0};
    void Push(std::int64_t n) {
      temp.fetch_add(n, std::memory_order_relaxed);
      total.fetch_add(n, std::memory_order_relaxed);
    }
  };
  struct UUIDHash {
    size_t operator()(const common::utils::UUID& u) const;
  };
  struct alignas(64) Shard {
    mutable std::mutex mu;
    std::unordered_map<common::utils::UUID, TrackerPtr, UUIDHash> live;
    Counts upload, download, proxy_upload, proxy_download;
  };
  // Rates of the last whole second, written by Tick.
  struct Rates {
    std::atomic<std::int64_t> upload{0}, download{0}, proxy_upload{0}, proxy_download{0};
  };
  static constexpr unsigned kShards = 64;
  // Sums `field` of every shard.
  std::int64_t TotalOf(Counts Shard::*field) const;
  // Empties every shard's second of `field` into one sum.
  std::int64_t TakeSecondOf(Counts Shard::*field);

  std::unique_ptr<Shard[]> shards_;
  Rates rates_;
  const std::int32_t pid_;
  std::atomic<std::uint64_t> memory_{0};
  MemoryReader reader_;

  mutable std::mutex hook_mu_;
  std::shared_ptr<Chan<HookRecord>> hook_queue_;  // null while no hook is set
  std::atomic<bool> has_hook_{false};
  std::shared_ptr<const NewConnectionRecorder> recorder_;  // under hook_mu_; null while none is set
  std::atomic<bool> has_recorder_{false};
  std::atomic<std::uint64_t> dropped_{0};
  std::once_flag ticker_once_;
  std::shared_ptr<Event> stop_;
  TaskGroup tasks_;
};
using ManagerPtr = std::shared_ptr<Manager>;

// A new manager of this process (its own pid, the system's memory reader),
// with its ticker running: the engine makes one for its connections, and a
// test program makes its own.
ManagerPtr NewProcessManager();

// Closes every live connection of `manager` whose chain holds one of
// `names` (a refreshed provider's own proxies).
void CloseConnectionsThrough(Manager& manager, const std::set<std::string>& names);

// True when the connection's carrier is a proxy: the first name of the
// chain is not exactly "DIRECT".
bool IsProxied(const constant::Chain& chain);

}  // namespace harlix::tunnel::statistic
