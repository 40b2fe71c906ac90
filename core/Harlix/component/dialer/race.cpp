#include <atomic>

#include "Harlix/common/errors/format.h"
#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/runtime/sync.h"
#include "Harlix/common/runtime/task_group.h"
#include "Harlix/component/dialer/dialer.h"

namespace harlix::component::dialer {

namespace {

constexpr auto kDualStackFallbackInterval = std::chrono::milliseconds(300);

struct dialResult {
  netip::Addr ip;
  NetConnPtr Conn;
  Error error;
  bool isPrimary = false;
};

// What the dialer shares with the tasks it starts: their owner, whose
// context is the end-of-dial context, and the results queue. When the dialer
// returns it stops the owner (ending attempts still in flight), closes the
// queue and closes every connection that was handed over but not taken.
struct Race {
  explicit Race(const ContextPtr& parent) : tasks(parent), ctx(tasks.Ctx()) {}
  void Finish() {
    tasks.Stop();
    results.Close();
    while (auto r = results.TryRecv()) {
      if (r->Conn) r->Conn->Close();
    }
  }
  // A task's hand-over; closes the connection when the dialer is gone.
  Task<void> Deliver(dialResult r) {
    NetConnPtr conn = r.Conn;
    if (!co_await results.Send(std::move(r)) && conn) conn->Close();
  }

  TaskGroup tasks;
  ContextPtr ctx;
  Chan<dialResult> results{0};
  std::atomic<int> running{0};
};

}  // namespace

const Error& ErrNoIP() {
  static const Error e = Error::New("no ip address", ErrorKind::kNotFound);
  return e;
}

Task<Result<NetConnPtr>> serialDialContext(ContextPtr ctx, std::string network, AddrList ips, std::string port,
                                           option opt) {
  if (ips.empty()) co_return Fail(ErrNoIP());
  std::vector<Error> errs;
  for (const auto& ip : ips) {
    auto r = co_await dialContext(ctx, network, ip, port, opt);
    if (r) co_return r;
    errs.push_back(r.error());
  }
  co_return Fail(Error::Join(std::move(errs)));
}

Task<Result<NetConnPtr>> parallelDialContext(ContextPtr ctx, std::string network, AddrList ips, std::string port,
                                             option opt) {
  if (ips.empty()) co_return Fail(ErrNoIP());
  if (ips.size() == 1) {
    // Nothing to race: dial in this task, sparing a task and its hand-over.
    auto r = co_await dialContext(ctx, network, ips.front(), port, opt);
    if (r) co_return r;
    co_return Fail(Error::Join({r.error()}));
  }
  auto race = std::make_shared<Race>(ctx);
  // The race's owner is stopped only by Finish below, so every attempt starts.
  for (const auto& ip : ips) {
    race->tasks.Spawn(
        [](std::shared_ptr<Race> race, std::string network, netip::Addr ip, std::string port,
           option opt) -> Task<void> {
          auto r = co_await dialContext(race->ctx, network, ip, port, opt);
          dialResult res{.ip = ip, .Conn = r ? *r : nullptr, .error = r ? Error() : r.error(), .isPrimary = false};
          co_await race->Deliver(std::move(res));
        }(race, network, ip, port, opt),
        "parallel dial");
  }
  std::vector<Error> errs;
  Result<NetConnPtr> out = Fail(Error());
  bool won = false;
  for (size_t i = 0; i < ips.size(); ++i) {
    auto r = co_await race->results.Recv();
    if (!r) break;
    if (r->Conn) {
      out = r->Conn;
      won = true;
      break;
    }
    errs.push_back(r->error);
  }
  race->Finish();
  if (won) co_return out;
  co_return Fail(Error::Join(std::move(errs)));
}

Task<Result<NetConnPtr>> dualStackDialContext(DialFunc fn, ContextPtr ctx, std::string network, AddrList ips,
                                              std::string port, option opt) {
  AddrList v4, v6;
  for (const auto& ip : ips) (ip.Unmap().Is4() ? v4 : v6).push_back(ip);
  if (v4.empty() && v6.empty()) co_return Fail(ErrNoIP());
  if (v4.empty() || v6.empty()) {
    // One family only: no race and no fallback timer.
    auto r = co_await fn(ctx, network, v4.empty() ? v6 : v4, port, opt);
    if (r) co_return r;
    co_return Fail(Error::Join({Errorf("connect failed: %w", r.error())}));
  }

  auto race = std::make_shared<Race>(ctx);
  TimePoint next_tick = Clock::now() + kDualStackFallbackInterval;
  struct Family {
    AddrList* list;
    bool primary;
  } families[] = {{&v4, opt.prefer != 6}, {&v6, opt.prefer != 4}};
  for (const auto& f : families) {
    if (!f.list->empty()) race->running.fetch_add(1);
  }
  for (const auto& f : families) {
    if (f.list->empty()) continue;
    race->tasks.Spawn(
        [](std::shared_ptr<Race> race, DialFunc fn, std::string network, AddrList list, std::string port, option opt,
           bool primary) -> Task<void> {
          auto r = co_await fn(race->ctx, network, list, port, opt);
          dialResult res{
              .ip = list.front(), .Conn = r ? *r : nullptr, .error = r ? Error() : r.error(), .isPrimary = primary};
          co_await race->Deliver(std::move(res));
          // The last racer to finish closes the queue.
          if (race->running.fetch_sub(1) == 1) race->results.Close();
        }(race, fn, network, *f.list, port, opt, f.primary),
        "dual-stack racer");
  }

  std::vector<Error> errs;
  NetConnPtr fallback, winner;
  for (;;) {
    auto r = co_await race->results.Recv(next_tick);
    if (!r) {
      if (race->results.closed() && race->results.size() == 0) break;
      // A tick: hand out the fallback once one is held.
      if (Clock::now() >= next_tick) {
        while (next_tick <= Clock::now()) next_tick += kDualStackFallbackInterval;
        if (fallback) {
          winner = std::exchange(fallback, nullptr);
          break;
        }
      }
      continue;
    }
    if (r->Conn) {
      if (r->isPrimary) {
        winner = r->Conn;
        break;
      }
      fallback = r->Conn;
      continue;
    }
    Error wrapped = Errorf("connect failed: %w", r->error);
    if (r->isPrimary) {
      errs.insert(errs.begin(), wrapped);
    } else {
      errs.push_back(wrapped);
    }
  }
  if (!winner && fallback) winner = std::exchange(fallback, nullptr);
  race->Finish();
  if (fallback) fallback->Close();
  if (winner) co_return winner;
  co_return Fail(Error::Join(std::move(errs)));
}

}  // namespace harlix::component::dialer
