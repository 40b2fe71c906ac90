/*
 * Keeps the engine's settings as immutable snapshots that are replaced whole. Each setter goes
 * through Update, which copies the current snapshot under the writers' lock, changes the copy,
 * normalizes it, stores it and then raises two publication counters. Readers call Current, which
 * prefers a snapshot carried by the context, then the thread's own scope, then Published.
 * Published keeps a copy per thread and uses the global counter to tell when that copy is out of
 * date.
 */
#include "Harlix/component/settings/settings.h"

#include <atomic>
#include <cstdint>
#include <utility>

#include "Harlix/common/atomic/thread_copy.h"
#include "Harlix/component/settings/published.h"

namespace harlix::component::settings {
namespace {

// Counts publications into any EngineSettings, so that a thread's copy of
// the engine's snapshot (see Current) knows when it is out of date.
std::atomic<std::uint64_t> g_publications{1};

}  // namespace

// Matcher names other than "mph" and "hybrid", the empty one included, become "succinct", while an
// unknown loader name is kept as given. Normalizing a second time changes nothing, so copies of
// stored snapshots can pass through again.
Snapshot Normalized(Snapshot s) {
  if (s.GeodataLoader == "memc") s.GeodataLoader = "memconservative";
  s.GeositeMatcher = s.GeositeMatcher == "mph" || s.GeositeMatcher == "hybrid" ? "mph" : "succinct";
  return s;
}

EngineSettings::EngineSettings() : current_(std::make_shared<const Snapshot>()) {}

void EngineSettings::Publish(Snapshot next) {
  std::lock_guard lk(writers_);
  current_.StoreBox(std::make_shared<const Snapshot>(Normalized(std::move(next))));
  // The count rises only after the new box is stored, and the release pairs with the acquire in
  // Published, so a thread that sees the new count also finds the new box. In the other order a
  // thread could file the old box under the new count and keep it until the next publication.
  g_publications.fetch_add(1, std::memory_order_release);
  publications_.fetch_add(1, std::memory_order_release);
}

// Single-setting changes come from one caller at a time (the control plane,
// or a test); the copy is taken and published whole.
template <class Change>
void EngineSettings::Update(Change change) {
  // The lock is held while `change` runs and is not recursive, so `change` must not call a setter,
  // Apply or Publish on the same holder. If `change` throws, nothing is stored or counted.
  std::lock_guard lk(writers_);
  Snapshot next = *Load();
  change(next);
  current_.StoreBox(std::make_shared<const Snapshot>(Normalized(std::move(next))));
  g_publications.fetch_add(1, std::memory_order_release);
  publications_.fetch_add(1, std::memory_order_release);
}

// Several fields changed in one call reach readers together, as one publication; separate setters
// would let them see the states in between.
void EngineSettings::Apply(const std::function<void(Snapshot&)>& change) { Update(change); }

void EngineSettings::SetGeodataMode(bool on) {
  Update([&](Snapshot& s) { s.GeodataMode = on; });
}
void EngineSettings::SetLoader(std::string_view name) {
  Update([&](Snapshot& s) { s.GeodataLoader = name; });
}
void EngineSettings::SetSiteMatcher(std::string_view name) {
  Update([&](Snapshot& s) { s.GeositeMatcher = name; });
}
void EngineSettings::SetGeoIpUrl(std::string_view url) {
  Update([&](Snapshot& s) { s.Urls.GeoIp = url; });
}
void EngineSettings::SetGeoSiteUrl(std::string_view url) {
  Update([&](Snapshot& s) { s.Urls.GeoSite = url; });
}
void EngineSettings::SetMmdbUrl(std::string_view url) {
  Update([&](Snapshot& s) { s.Urls.Mmdb = url; });
}
void EngineSettings::SetASNUrl(std::string_view url) {
  Update([&](Snapshot& s) { s.Urls.ASN = url; });
}
void EngineSettings::SetUA(std::string_view ua) {
  Update([&](Snapshot& s) { s.GlobalUA = ua; });
}
void EngineSettings::SetETag(bool on) {
  Update([&](Snapshot& s) { s.ETagSupport = on; });
}
void EngineSettings::SetGlobalFingerprint(std::string_view name) {
  Update([&](Snapshot& s) { s.GlobalClientFingerprint = name; });
}

void EngineSettings::SetKeepAliveIdle(std::chrono::nanoseconds d) {
  Update([&](Snapshot& s) { s.KeepAliveIdle = d; });
}
void EngineSettings::SetKeepAliveInterval(std::chrono::nanoseconds d) {
  Update([&](Snapshot& s) { s.KeepAliveInterval = d; });
}
void EngineSettings::SetDisableKeepAlive(bool disabled) {
  Update([&](Snapshot& s) { s.DisableKeepAlive = disabled; });
}
void EngineSettings::SetTcpConcurrent(bool concurrent) {
  Update([&](Snapshot& s) { s.TCPConcurrent = concurrent; });
}
void EngineSettings::SetDefaultInterfaceName(std::string_view name) {
  Update([&](Snapshot& s) { s.Interface = name; });
}
void EngineSettings::SetTfo(bool on) {
  Update([&](Snapshot& s) { s.InboundTfo = on; });
}
void EngineSettings::SetMPTCP(bool on) {
  Update([&](Snapshot& s) { s.InboundMPTCP = on; });
}

void EngineSettings::SetMode(tunnel::mode::TunnelMode m) {
  Update([&](Snapshot& s) { s.Mode = m; });
}
void EngineSettings::SetFindProcessMode(process::FindProcessMode m) {
  Update([&](Snapshot& s) { s.FindProcessMode = m; });
}
void EngineSettings::SetDisableIPv6(bool disabled) {
  Update([&](Snapshot& s) { s.DisableIPv6 = disabled; });
}
void EngineSettings::SetUnifiedDelay(bool on) {
  Update([&](Snapshot& s) { s.UnifiedDelay = on; });
}
void EngineSettings::SetDefaultRoutingMark(std::int32_t mark) {
  Update([&](Snapshot& s) { s.RoutingMark = mark; });
}
// The comparison runs inside Update, under the writers' lock, so no other writer can come between
// the test and the change. With the mark at 0, a call (0, 5) returns true and stores 5; a second
// call (0, 7) returns false and leaves 5. The failed call still publishes an unchanged copy and
// raises both counters.
bool EngineSettings::CompareAndSwapRoutingMark(std::int32_t expected, std::int32_t next) {
  bool swapped = false;
  Update([&](Snapshot& s) {
    swapped = s.RoutingMark == expected;
    if (swapped) s.RoutingMark = next;
  });
  return swapped;
}

void EngineSettings::SetIP4PEnable(bool on) {
  Update([&](Snapshot& s) { s.IP4PEnable = on; });
}
void EngineSettings::SetUseSystemHosts(bool on) {
  Update([&](Snapshot& s) { s.UseSystemHosts = on; });
}
void EngineSettings::SetStoreSelected(bool on) {
  Update([&](Snapshot& s) { s.StoreSelected = on; });
}
void EngineSettings::SetDefaultDelayTestURL(std::string_view url) {
  Update([&](Snapshot& s) { s.DefaultDelayTestURL = url; });
}

void EngineSettings::SetAllowLan(bool allow) {
  Update([&](Snapshot& s) { s.AllowLan = allow; });
}
void EngineSettings::SetBindAddress(std::string_view address) {
  Update([&](Snapshot& s) { s.BindAddress = address; });
}
// Moving the list out of the capture is sound because Update calls the change exactly once.
void EngineSettings::SetAllowedIPs(std::vector<netip::Prefix> prefixes) {
  Update([&](Snapshot& s) { s.LanAllowedIPs = std::move(prefixes); });
}
void EngineSettings::SetDisAllowedIPs(std::vector<netip::Prefix> prefixes) {
  Update([&](Snapshot& s) { s.LanDisAllowedIPs = std::move(prefixes); });
}
void EngineSettings::SetSkipAuthPrefixes(std::vector<netip::Prefix> prefixes) {
  Update([&](Snapshot& s) { s.SkipAuthPrefixes = std::move(prefixes); });
}
void EngineSettings::SetSniffing(bool enable) {
  Update([&](Snapshot& s) { s.Sniffing = enable; });
}
void EngineSettings::SetUDPTimeout(std::chrono::nanoseconds d) {
  Update([&](Snapshot& s) { s.UDPTimeout = d; });
}
void EngineSettings::SetDropHold(std::chrono::nanoseconds d) {
  Update([&](Snapshot& s) { s.DropHold = d; });
}
void EngineSettings::SetUIPath(std::string_view path) {
  Update([&](Snapshot& s) { s.ExternalUIPath = path; });
}

void EngineSettings::SetLevel(constant::LogLevel level) {
  Update([&](Snapshot& s) { s.LogLevel = level; });
}
void EngineSettings::SetOffset(std::chrono::nanoseconds offset) {
  Update([&](Snapshot& s) { s.ClockOffset = offset; });
}

// Made on the first call, which the language keeps thread-safe, so use during static
// initialization does not depend on the order of source files.
EngineSettings& Engine() {
  static EngineSettings engine;
  return engine;
}

namespace {
// Null while the thread has no scope open.
thread_local SnapshotPtr t_scoped;
// The key of the snapshot a context carries (compared by address).
constexpr char kContextKey = 0;
}  // namespace

// The outer scope's snapshot is moved into previous_ before the body installs the new one. With
// scope B opened inside A, ending B puts A's snapshot back and ending A restores null, so scopes
// must end in reverse order.
ThreadScope::ThreadScope(Snapshot s) : previous_(std::move(t_scoped)) {
  t_scoped = std::make_shared<const Snapshot>(Normalized(std::move(s)));
}
ThreadScope::~ThreadScope() { t_scoped = std::move(previous_); }

// Every connection reads the settings several times on its worker.
SnapshotPtr Published() {
  thread_local common::atomic::ThreadCopy<Snapshot> copy;
  // The count is read before the box is loaded, so a publication landing in between costs one more
  // load on the next call instead of leaving a stale copy. The counter covers every
  // EngineSettings, so publishing into another holder also causes a reload here, with the same
  // result.
  return copy.Get(g_publications.load(std::memory_order_acquire), [] { return Engine().Load(); });
}

SnapshotPtr Current() { return t_scoped ? t_scoped : Published(); }

SnapshotPtr Current(const ContextPtr& ctx) {
  if (ctx) {
    // What the context carries wins even over a scope open on the calling thread.
    if (auto carried = ctx->ValueAs<Snapshot>(&kContextKey)) return carried;
  }
  return Current();
}

// The snapshot is fixed at this call: work that reads through the returned context does not see
// later publications.
ContextPtr WithCurrent(ContextPtr ctx) { return Context::WithValue(std::move(ctx), &kContextKey, Current()); }

}  // namespace harlix::component::settings
