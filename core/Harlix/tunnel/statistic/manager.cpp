/*
 * Counts the traffic of connections and keeps a list of the live ones, both split into shards so
 * that workers need not all share one lock or counter. A connection enters through Join and goes
 * out through Leave, while pushes add bytes to the shard of the calling thread. Once a second the
 * ticker turns the bytes gathered since the last tick into rates; totals are summed over the
 * shards when asked for. Recorder and hook are told of a new connection before it is listed, the
 * recorder inside Join and the hook through a bounded queue.
 */
#include "Harlix/tunnel/statistic/manager.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>

#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/runtime/worker_shard.h"
#include "Harlix/tunnel/statistic/tracker.h"

namespace harlix::tunnel::statistic {

Manager::Manager(std::int32_t pid, MemoryReader reader)
    : shards_(std::make_unique<Shard[]>(kShards)),
      pid_(pid),
      reader_(std::move(reader)),
      stop_(std::make_shared<Event>()) {}

size_t Manager::UUIDHash::operator()(const common::utils::UUID& u) const {
  // A random UUID's first eight bytes are random already.
  size_t h;
  std::memcpy(&h, u.bytes.data(), sizeof h);
  return h;
}

std::int64_t Manager::TotalOf(Counts Shard::*field) const {
  std::int64_t sum = 0;
  for (unsigned i = 0; i < kShards; ++i) sum += (shards_[i].*field).total.load(std::memory_order_relaxed);
  return sum;
}

// The exchange reads and clears in one step, so bytes pushed meanwhile fall into this second or
// the next and are not lost. Shards holding 100 and 50 give 150 and start again from 0.
std::int64_t Manager::TakeSecondOf(Counts Shard::*field) {
  std::int64_t sum = 0;
  for (unsigned i = 0; i < kShards; ++i) sum += (shards_[i].*field).temp.exchange(0, std::memory_order_relaxed);
  return sum;
}

Manager::~Manager() {
  stop_->Set();
  std::lock_guard lk(hook_mu_);
  if (hook_queue_) hook_queue_->Close();
}

void Manager::StartTicker() {
  std::call_once(ticker_once_, [this] {
    std::weak_ptr<Manager> weak = weak_from_this();
    auto stop = stop_;
    // The lambda captures nothing and takes both pointers as parameters, which are kept in the
    // coroutine's frame. Captures would sit in the lambda object, which is gone once this
    // statement ends.
    tasks_.Spawn(
        [](std::weak_ptr<Manager> weak, std::shared_ptr<Event> stop) -> Task<void> {
          auto next = Clock::now();
          for (;;) {
            // Counts from the last deadline and not from now, so delays do not add up: a tick run
            // at 1.02 s is still followed by one due at 2 s.
            next += std::chrono::seconds(1);
            if (co_await stop->Wait(next)) co_return;
            auto m = weak.lock();
            if (!m) co_return;
            m->Tick();
          }
        }(std::move(weak), std::move(stop)),
        "statistic ticker");
  });
}

void Manager::Tick() {
  rates_.upload.store(TakeSecondOf(&Shard::upload), std::memory_order_relaxed);
  rates_.download.store(TakeSecondOf(&Shard::download), std::memory_order_relaxed);
  rates_.proxy_upload.store(TakeSecondOf(&Shard::proxy_upload), std::memory_order_relaxed);
  rates_.proxy_download.store(TakeSecondOf(&Shard::proxy_download), std::memory_order_relaxed);
}

void Manager::SetNewConnectionHook(NewConnectionHook hook) {
  std::lock_guard lk(hook_mu_);
  // The old delivery task owns its queue and hook, so closing the queue is enough: it ends by
  // itself when Recv gives nothing.
  if (hook_queue_) hook_queue_->Close();
  hook_queue_.reset();
  has_hook_.store(false, std::memory_order_release);
  if (!hook) return;
  hook_queue_ = std::make_shared<Chan<HookRecord>>(kHookQueueSize);
  tasks_.Spawn(DeliverHooks(hook_queue_, std::make_shared<NewConnectionHook>(std::move(hook))), "connection hook");
  has_hook_.store(true, std::memory_order_release);
}

void Manager::SetNewConnectionRecorder(NewConnectionRecorder recorder) {
  std::lock_guard lk(hook_mu_);
  recorder_ = recorder ? std::make_shared<const NewConnectionRecorder>(std::move(recorder)) : nullptr;
  has_recorder_.store(recorder_ != nullptr, std::memory_order_release);
}

Task<void> Manager::DeliverHooks(std::shared_ptr<Chan<HookRecord>> queue, std::shared_ptr<NewConnectionHook> hook) {
  for (;;) {
    std::optional<HookRecord> rec = co_await queue->Recv();
    if (!rec) co_return;
    (*hook)(rec->tracker, rec->info);
  }
}

void Manager::Join(const TrackerPtr& tracker) {
  if (has_recorder_.load(std::memory_order_acquire)) {
    // Copied under the lock and called outside it, so a recorder can take its time or replace
    // itself without blocking others here.
    std::shared_ptr<const NewConnectionRecorder> recorder;
    {
      std::lock_guard lk(hook_mu_);
      recorder = recorder_;
    }
    if (recorder) (*recorder)(tracker->Info());
  }
  if (has_hook_.load(std::memory_order_acquire)) {
    std::shared_ptr<Chan<HookRecord>> queue;
    {
      std::lock_guard lk(hook_mu_);
      queue = hook_queue_;
    }
    // Does not wait: when the record cannot be queued, the notice is dropped and counted, and the
    // connection is listed all the same.
    if (queue && !queue->TrySend(HookRecord{tracker, tracker->Info()})) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
    }
  }
  const unsigned shard = WorkerShard(kShards);
  // Set before listing, since the tracker can be found and closed as soon as it is in the map.
  // Leave needs the number because it may run on a thread with another shard.
  tracker->shard_ = shard;
  Shard& sh = shards_[shard];
  std::lock_guard lk(sh.mu);
  sh.live.emplace(tracker->Info().uuid, tracker);
}

// Returns null when the tracker is not listed, such as on a second call. Handing the reference out
// lets a last release, and the destructor with it, happen after the shard's lock is gone.
TrackerPtr Manager::Leave(Tracker& tracker) {
  Shard& sh = shards_[tracker.shard_];
  std::lock_guard lk(sh.mu);
  auto node = sh.live.extract(tracker.Info().uuid);
  // The node is freed here; the tracker goes with the caller's reference.
  return node ? std::move(node.mapped()) : nullptr;
}

TrackerPtr Manager::Get(const std::string& id) const {
  auto uuid = common::utils::ParseUUID(id);
  if (!uuid || uuid->String() != id) return nullptr;  // listed only by their own text form
  for (unsigned i = 0; i < kShards; ++i) {
    std::lock_guard lk(shards_[i].mu);
    auto it = shards_[i].live.find(*uuid);
    if (it != shards_[i].live.end()) return it->second;
  }
  return nullptr;
}

void Manager::Range(const std::function<bool(const std::string&, const TrackerPtr&)>& visit) const {
  // Each shard's trackers are copied out under its lock and visited after
  // it, so a visitor may close them (which unlists them) or look again.
  std::vector<TrackerPtr> batch;
  for (unsigned i = 0; i < kShards; ++i) {
    // Drops the previous shard's references before the next lock is taken, so a tracker that dies
    // here does so with no shard locked.
    batch.clear();
    {
      std::lock_guard lk(shards_[i].mu);
      batch.reserve(shards_[i].live.size());
      for (const auto& [uuid, t] : shards_[i].live) batch.push_back(t);
    }
    for (const TrackerPtr& t : batch) {
      if (!visit(t->ID(), t)) return;
    }
  }
}

std::pair<std::int64_t, std::int64_t> Manager::Now() const {
  return {rates_.upload.load(std::memory_order_relaxed), rates_.download.load(std::memory_order_relaxed)};
}

std::pair<std::int64_t, std::int64_t> Manager::Current(bool only_proxy) const {
  if (only_proxy) {
    return {rates_.proxy_upload.load(std::memory_order_relaxed), rates_.proxy_download.load(std::memory_order_relaxed)};
  }
  return Now();
}

std::pair<std::int64_t, std::int64_t> Manager::Total(bool only_proxy) const {
  if (only_proxy) return {TotalOf(&Shard::proxy_upload), TotalOf(&Shard::proxy_download)};
  return {TotalOf(&Shard::upload), TotalOf(&Shard::download)};
}

// Proxied bytes count in both places: 100 direct and 40 proxied bytes make upload 140 and
// proxy_upload 40.
void Manager::PushUploaded(std::int64_t n, bool proxied) {
  Shard& sh = shards_[WorkerShard(kShards)];
  sh.upload.Push(n);
  if (proxied) sh.proxy_upload.Push(n);
}

void Manager::PushDownloaded(std::int64_t n, bool proxied) {
  Shard& sh = shards_[WorkerShard(kShards)];
  sh.download.Push(n);
  if (proxied) sh.proxy_download.Push(n);
}

Snapshot Manager::GetSnapshot() const {
  Snapshot s;
  s.upload_total = TotalOf(&Shard::upload);
  s.download_total = TotalOf(&Shard::download);
  Range([&](const std::string&, const TrackerPtr& t) {
    s.connections.push_back(t->Info());
    return true;
  });
  s.memory = memory_.load(std::memory_order_relaxed);
  return s;
}

void Manager::ResetStatistic() {
  for (unsigned i = 0; i < kShards; ++i) {
    for (Counts Shard::*field : {&Shard::upload, &Shard::download, &Shard::proxy_upload, &Shard::proxy_download}) {
      (shards_[i].*field).temp.store(0, std::memory_order_relaxed);
      (shards_[i].*field).total.store(0, std::memory_order_relaxed);
    }
  }
  for (auto* rate : {&rates_.upload, &rates_.download, &rates_.proxy_upload, &rates_.proxy_download}) {
    rate->store(0, std::memory_order_relaxed);
  }
}

std::uint64_t Manager::Memory() {
  if (reader_) {
    auto stat = reader_(pid_);
    // A failed reading keeps the previous value.
    if (stat.has_value()) memory_.store(stat->rss, std::memory_order_relaxed);
  }
  return memory_.load(std::memory_order_relaxed);
}

void to_json(nlohmann::ordered_json& j, const Snapshot& s) {
  j = nlohmann::ordered_json::object();
  j["downloadTotal"] = s.download_total;
  j["uploadTotal"] = s.upload_total;
  if (s.connections.empty()) {
    j["connections"] = nullptr;
  } else {
    auto list = nlohmann::ordered_json::array();
    for (const auto& info : s.connections) {
      nlohmann::ordered_json one;
      to_json(one, info);
      list.push_back(std::move(one));
    }
    j["connections"] = std::move(list);
  }
  j["memory"] = s.memory;
}

ManagerPtr NewProcessManager() {
  auto m = std::make_shared<Manager>(static_cast<std::int32_t>(getpid()), &component::memory::GetMemoryInfo);
  // Cannot move into the constructor: weak_from_this is empty until the shared_ptr exists.
  m->StartTicker();
  return m;
}

// Looks at the first hop alone: {"DIRECT", "Auto"} is direct, {"Auto", "DIRECT"} is proxied, and
// so is an empty chain.
bool IsProxied(const constant::Chain& chain) { return chain.empty() || chain.front() != "DIRECT"; }

void CloseConnectionsThrough(Manager& manager, const std::set<std::string>& names) {
  manager.Range([&](const std::string&, const TrackerPtr& tracker) {
    const constant::Chain& chain = tracker->Chains();
    if (std::any_of(chain.begin(), chain.end(), [&](const std::string& hop) { return names.contains(hop); })) {
      tracker->Close();
    }
    return true;
  });
}

}  // namespace harlix::tunnel::statistic
