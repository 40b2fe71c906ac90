/*
 * Keeps the engine's clock offset current by querying an NTP server from a background task.
 * ReCreateNTPService stops the old Service, takes a new generation number and starts the next one,
 * whose Loop calls Update; that runs Exchange over the chosen dialer and stores the result in the
 * engine settings. An old loop may still be finishing when its successor starts, so the generation
 * numbers, guarded by g_offset_mu, decide whose store or clear counts.
 */
#include "Harlix/ntp/service/service.h"

#include <sys/time.h>

#include <cerrno>
#include <ctime>
#include <mutex>
#include <vector>

#include "Harlix/common/errors/format.h"
#include "Harlix/common/runtime/runtime.h"
#include "Harlix/component/dialer/dialer.h"
#include "Harlix/component/proxydialer/proxydialer.h"
#include "Harlix/component/settings/settings.h"
#include "Harlix/log/log.h"
#include "Harlix/ntp/clock.h"

namespace harlix::ntp::service {

namespace {

constexpr auto kExchangeTimeout = std::chrono::seconds(5);
constexpr int kAttempts = 3;

// Offsets are stored only by the newest service, and a stopping service
// clears the offset only while it is the last one that stored it: a
// successor's first measurement is never overwritten.
std::mutex g_offset_mu;
std::uint64_t g_newest_generation = 0;
// 0 means that no stored offset is in force; real generations start at 1 because the counter is
// incremented before use.
std::uint64_t g_offset_owner = 0;

void StoreOffsetFor(std::uint64_t generation, std::chrono::nanoseconds offset) {
  std::lock_guard lk(g_offset_mu);
  if (generation != g_newest_generation) return;
  g_offset_owner = generation;
  component::settings::Engine().SetOffset(offset);
}

void ClearOffsetFor(std::uint64_t generation) {
  std::lock_guard lk(g_offset_mu);
  // If generation 2 has already stored, the late clear of generation 1 stops here. If nobody owns
  // the offset, writing 0 again changes nothing.
  if (g_offset_owner != generation && g_offset_owner != 0) return;
  g_offset_owner = 0;
  component::settings::Engine().SetOffset(std::chrono::nanoseconds(0));
}

}  // namespace

Error WriteSystemClock(SysTime t) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  // settimeofday wants whole seconds and the microseconds left over: 1'500'000 us becomes {1,
  // 500'000}.
  timeval tv{static_cast<time_t>(us / 1'000'000), static_cast<suseconds_t>(us % 1'000'000)};
  if (::settimeofday(&tv, nullptr) != 0) return Error::FromErrno(errno);
  return {};
}

namespace {

// "2024-05-01 13:45:12 +0800" in local time.
std::string LocalTimeText(SysTime t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %z", &tm);
  return buf;
}

DialFunc MakeDialer(std::string proxy_name) {
  if (proxy_name.empty()) {
    return [](ContextPtr ctx, std::string address) -> Task<Result<net::NetConnPtr>> {
      co_return co_await component::dialer::DialContext(std::move(ctx), "udp", std::move(address));
    };
  }
  // The proxy is looked up at every dial, so a replaced proxy is noticed.
  return [proxy_name](ContextPtr ctx, std::string address) -> Task<Result<net::NetConnPtr>> {
    auto through = component::proxydialer::NewByName(proxy_name, std::make_shared<component::dialer::Dialer>());
    if (!through.has_value()) co_return Fail(through.error());
    co_return co_await (*through)->DialContext(std::move(ctx), "udp", std::move(address));
  };
}

std::mutex g_service_mu;
std::shared_ptr<Service> g_service;

}  // namespace

// The dialer is taken by value so that it lives in this coroutine's frame: the coroutine it
// returns reads its captured proxy name from the closure while it is awaited.
Task<Result<Response>> Exchange(ContextPtr ctx, DialFunc dial, std::string address) {
  auto [ex_ctx, cancel] = Context::WithTimeout(ctx, kExchangeTimeout);
  auto conn = co_await dial(ex_ctx, address);
  if (!conn) {
    cancel();
    co_return Fail(conn.error());
  }
  net::NetConnPtr c = *conn;
  // Closing the connection ends a read that the context's end interrupts.
  auto reg = ex_ctx->AfterFunc([c] { c->Close(); });
  c->SetDeadline(Clock::now() + kExchangeTimeout);
  // Read once and used for both the request and the check of the answer; a second clock reading
  // would not match the echoed stamp.
  SysTime sent = std::chrono::system_clock::now();
  auto request = MakeRequest(sent);
  Result<Response> out = Fail(Error());
  auto n = co_await c->Write(request);
  if (!n) {
    out = Fail(n.error());
  } else {
    // On the heap: a large array in the coroutine frame trips a false
    // -Wmismatched-new-delete in GCC 12.
    std::vector<std::byte> buf(512);
    auto got = co_await c->Read(buf);
    // Taken straight after the read, before any other work, because a delay here would count as
    // travel time and shift the offset.
    SysTime received = std::chrono::system_clock::now();
    if (!got) {
      // If the caller's context has ended, its reason is reported instead of the read error that
      // closing the connection caused. A plain timeout of this exchange keeps the read error.
      out = Fail(ex_ctx->Done() && ctx->Done() ? ctx->Err() : got.error());
    } else {
      out = ParseResponse(std::span<const std::byte>(buf.data(), *got), sent, received);
    }
  }
  // Stop comes before cancel, since cancel ends ex_ctx, the very event the callback is registered
  // for.
  reg.Stop();
  c->Close();
  cancel();
  co_return out;
}

Service::Service(std::string server, DialFunc dial, std::chrono::minutes interval, bool sync_system_time,
                 std::uint64_t generation, SystemClockSetter write_clock)
    : server_(std::move(server)),
      dial_(std::move(dial)),
      interval_(interval),
      sync_system_time_(sync_system_time),
      generation_(generation),
      write_clock_(std::move(write_clock)) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

void Service::Start() {
  log::Infoln("NTP service start, sync system time is %t", sync_system_time_);
  // The service is passed as a parameter, not captured: parameters are kept in the coroutine
  // frame, whereas captures would die with the temporary lambda. This reference keeps the service
  // alive while the loop runs. shared_from_this also requires that a shared_ptr already owns the
  // service.
  loop_.Spawn([](std::shared_ptr<Service> self) -> Task<void> { co_await self->Loop(); }(shared_from_this()),
              "ntp service");
}

void Service::Stop() {
  log::Infoln("NTP service stop");
  cancel_();
  loop_.Stop();
}

Task<void> Service::Loop() {
  TimePoint next = Clock::now();
  for (;;) {
    if (Error e = co_await Update()) log::Warnln("Sync time failed: %s", e);
    // Ticks are counted from the loop's start, not from the end of an update. With a 30-minute
    // interval and a start at 12:00:00, an update that takes 10 s is still followed by one at
    // 12:30:00.
    next += interval_;
    // Waits for the next tick or the stop signal, whichever comes first.
    auto [tick_ctx, cancel] = Context::WithDeadline(ctx_, next);
    co_await tick_ctx->Wait();
    cancel();
    // The wait ends the same way for a tick and for a stop, so ctx_ itself tells them apart.
    if (ctx_->Done()) break;
  }
  // Runs after the last Update has returned, so this loop cannot store an offset after its own
  // clear.
  ClearOffsetFor(generation_);
}

Task<Error> Service::Update() {
  Result<Response> r = Fail(Error());
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    // A stop between attempts returns an empty error, which Loop does not log as a failure.
    if (attempt > 0 && ctx_->Done()) co_return Error();
    r = co_await Exchange(ctx_, dial_, server_);
    if (r) break;
  }
  if (!r) co_return r.error();
  // A stop may also arrive during a successful exchange; its result is then neither stored nor
  // written to the system clock.
  if (ctx_->Done()) co_return Error();
  auto offset = r->offset;
  if (offset > std::chrono::nanoseconds::zero()) {
    log::Infoln("System clock is behind NTP time by %s", offset);
  } else if (offset < std::chrono::nanoseconds::zero()) {
    log::Infoln("System clock is ahead of NTP time by %s", -offset);
  }
  StoreOffsetFor(generation_, offset);
  if (sync_system_time_) {
    if (Error e = write_clock_(r->time)) {
      log::Errorln("Write time to system: %s", e);
      // One failed write turns off further writes for this service, so the error is not logged at
      // every tick. Measuring and storing the offset go on.
      sync_system_time_ = false;
    } else {
      log::Infoln("Sync system time success: %s", LocalTimeText(r->time));
    }
  }
  co_return Error();
}

void ReCreateNTPService(const std::string& server, int interval_minutes, const std::string& proxy_name,
                        bool sync_system_time, SystemClockSetter write_clock) {
  // Held for the whole replacement, so that concurrent calls cannot interleave their stop and
  // start steps.
  std::lock_guard lk(g_service_mu);
  if (g_service) g_service->Stop();
  if (server.empty() || interval_minutes <= 0) return;
  std::uint64_t generation;
  {
    std::lock_guard olk(g_offset_mu);
    // From here on StoreOffsetFor refuses the old loop's results, even before the new service has
    // measured anything.
    generation = ++g_newest_generation;
  }
  g_service = std::make_shared<Service>(server, MakeDialer(proxy_name), std::chrono::minutes(interval_minutes),
                                        sync_system_time, generation, std::move(write_clock));
  g_service->Start();
}

}  // namespace harlix::ntp::service
