#include "Harlix/tunnel/statistic/manager.h"

#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "Harlix/common/runtime/runtime.h"
#include "Harlix/tunnel/statistic/tracker.h"

namespace harlix::tunnel::statistic {

Manager::Manager(std::int32_t pid, MemoryReader reader)
    : pid_(pid), reader_(std::move(reader)), stop_(std::make_shared<Event>()) {}

Manager::~Manager() {
  stop_->Set();
  std::lock_guard lk(hook_mu_);
  if (hook_queue_) hook_queue_->Close();
}

void Manager::StartTicker() {
  std::call_once(ticker_once_, [this] {
    std::weak_ptr<Manager> weak = weak_from_this();
    auto stop = stop_;
    tasks_.Spawn(
        [](std::weak_ptr<Manager> weak, std::shared_ptr<Event> stop) -> Task<void> {
          auto next = Clock::now();
          for (;;) {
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
  upload_.Tick();
  download_.Tick();
  proxy_upload_.Tick();
  proxy_download_.Tick();
}

void Manager::SetNewConnectionHook(NewConnectionHook hook) {
  std::lock_guard lk(hook_mu_);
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
    if (queue && !queue->TrySend(HookRecord{tracker, tracker->Info()})) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
    }
  }
  connections_.Store(tracker->ID(), std::make_shared<Slot>(tracker));
}

void Manager::Leave(const Tracker& tracker) {
  auto [slot, ok] = connections_.LoadAndDelete(tracker.ID());
  if (ok && slot) slot->Clear();
}

TrackerPtr Manager::Get(const std::string& id) const {
  auto [slot, ok] = connections_.Load(id);
  return ok && slot ? slot->Load() : nullptr;
}

void Manager::Range(const std::function<bool(const std::string&, const TrackerPtr&)>& visit) const {
  connections_.Range([&](const std::string& id, const std::shared_ptr<Slot>& slot) {
    TrackerPtr t = slot->Load();
    return !t || visit(id, t);
  });
}

std::pair<std::int64_t, std::int64_t> Manager::Now() const {
  return {upload_.blip.load(std::memory_order_relaxed), download_.blip.load(std::memory_order_relaxed)};
}

std::pair<std::int64_t, std::int64_t> Manager::Current(bool only_proxy) const {
  if (only_proxy) {
    return {proxy_upload_.blip.load(std::memory_order_relaxed), proxy_download_.blip.load(std::memory_order_relaxed)};
  }
  return Now();
}

std::pair<std::int64_t, std::int64_t> Manager::Total(bool only_proxy) const {
  const Pair& up = only_proxy ? proxy_upload_ : upload_;
  const Pair& down = only_proxy ? proxy_download_ : download_;
  return {up.total.load(std::memory_order_relaxed), down.total.load(std::memory_order_relaxed)};
}

void Manager::PushUploaded(std::int64_t n, bool proxied) {
  upload_.Push(n);
  if (proxied) proxy_upload_.Push(n);
}

void Manager::PushDownloaded(std::int64_t n, bool proxied) {
  download_.Push(n);
  if (proxied) proxy_download_.Push(n);
}

Snapshot Manager::GetSnapshot() const {
  Snapshot s;
  s.upload_total = upload_.total.load(std::memory_order_relaxed);
  s.download_total = download_.total.load(std::memory_order_relaxed);
  Range([&](const std::string&, const TrackerPtr& t) {
    s.connections.push_back(t->Info());
    return true;
  });
  s.memory = memory_.load(std::memory_order_relaxed);
  return s;
}

void Manager::ResetStatistic() {
  upload_.Reset();
  download_.Reset();
  proxy_upload_.Reset();
  proxy_download_.Reset();
}

std::uint64_t Manager::Memory() {
  if (reader_) {
    auto stat = reader_(pid_);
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
  m->StartTicker();
  return m;
}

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
