// Connections and the live streams (traffic, memory, logs): each stream is
// a message source that the server writes as WebSocket frames or as
// flushed lines of a never-ending answer.
#include <charconv>
#include <ctime>

#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/runtime/sync.h"
#include "Harlix/common/runtime/task_group.h"
#include "Harlix/constant/engine_services.h"
#include "Harlix/hub/route/answer.h"
#include "Harlix/hub/route/handlers.h"
#include "Harlix/log/log.h"
#include "Harlix/tunnel/statistic/manager.h"

namespace harlix::hub::route {
namespace {

namespace statistic = tunnel::statistic;

// Sends a message every `interval`; `first_now` sends one at once.
class TickSource : public MessageSource {
 public:
  using Make = std::function<std::string(int n)>;
  // A message's due time comes from the previous due time, not from the moment it was sent, so the
  // time spent making messages does not add up. With one second and `first_now` false, a first
  // call at 10.0 is due at 11.0 and the next at 12.0, even if it is asked for at 11.3.
  TickSource(Duration interval, bool first_now, Make make)
      : interval_(interval), first_now_(first_now), make_(std::move(make)) {}
  Task<std::optional<std::string>> Next(const Context& gone) override {
    if (count_ > 0 || !first_now_) {
      // An epoch `next_` means no tick has been planned yet, so the schedule starts from the
      // current time.
      next_ = (next_ == TimePoint{} ? Clock::now() : next_) + interval_;
      Event never;
      // Nothing ever sets this event, so the wait ends only at the due time or when the client
      // goes away.
      co_await never.Wait(next_, &gone);
    } else {
      next_ = Clock::now();
    }
    // The wait does not say which of the two ended it, so a client that has left is checked for
    // before a message is made.
    if (gone.Done()) co_return std::nullopt;
    // The maker gets 0 for the first message; the raised count also sends all later calls through
    // the wait.
    co_return make_(count_++);
  }

 private:
  Duration interval_;
  bool first_now_;
  Make make_;
  int count_ = 0;
  TimePoint next_{};
};

class EndedSource : public MessageSource {
 public:
  Task<std::optional<std::string>> Next(const Context&) override { co_return std::nullopt; }
};

// The message source is the same for both transports; only the plain HTTP answer needs a content
// type.
Response Stream(const Request& r, std::shared_ptr<MessageSource> source) {
  Response out;
  out.websocket = r.IsWebSocket();
  if (!out.websocket) out.SetHeader("Content-Type", "application/json");
  out.stream = std::move(source);
  return out;
}

std::string Line(const Json& v) { return EncodeJSON(v) + "\n"; }

// The log stream of one client: a forwarding task moves the events of the
// subscription into a queue of 1024 without ever waiting; events beyond it
// are dropped for this client only.
class LogSource : public MessageSource {
 public:
  LogSource(common::observable::Subscription<log::Event> sub, log::LogLevel level, bool structured)
      : sub_(std::move(sub)), queue_(std::make_shared<Chan<log::Event>>(1024)), level_(level), structured_(structured) {
    // The forwarder gets its own copies of the subscription and the queue, so its coroutine never
    // reaches back into this object.
    forwarder_.Spawn(Forward(sub_, queue_), "log stream");
  }
  // Ending the subscription ends the forwarder.
  ~LogSource() override { log::UnSubscribe(sub_); }

  Task<std::optional<std::string>> Next(const Context& gone) override {
    while (true) {
      auto ev = co_await queue_->Recv(kNoDeadline, &gone);
      // Nothing comes back once the forwarder has closed the queue or the client is gone, and
      // either one ends the stream.
      if (!ev) co_return std::nullopt;
      // Filtering happens after the queue, so events below the level still take up places among
      // the 1024.
      if (ev->log_level < level_) continue;
      Json out = Json::object();
      if (structured_) {
        // The time is that of formatting the line, not of the log event itself.
        std::time_t now = std::time(nullptr);
        std::tm local{};
        ::localtime_r(&now, &local);
        // "23:59:59" needs eight characters and the terminator, so 16 bytes are enough.
        char clock[16];
        std::strftime(clock, sizeof clock, "%H:%M:%S", &local);
        const std::string name = ev->Type();
        out["time"] = clock;
        // The structured format shortens only this one level name; the plain format keeps
        // "warning".
        out["level"] = name == "warning" ? "warn" : name;
        out["message"] = ev->payload;
        out["fields"] = Json::array();
      } else {
        out["type"] = ev->Type();
        out["payload"] = ev->payload;
      }
      co_return Line(out);
    }
  }

 private:
  static Task<void> Forward(common::observable::Subscription<log::Event> sub, std::shared_ptr<Chan<log::Event>> queue) {
    while (auto ev = co_await sub->Recv()) queue->TrySend(std::move(*ev));
    queue->Close();
  }

  common::observable::Subscription<log::Event> sub_;
  std::shared_ptr<Chan<log::Event>> queue_;
  log::LogLevel level_;
  bool structured_;
  TaskGroup forwarder_;
};

// The whole text must be a number: "250" gives 250, while "250ms" stops early and gives nothing,
// as do empty text and values beyond 64 bits. A minus sign is accepted, so callers check the range
// themselves.
std::optional<std::int64_t> Decimal(const std::string& text) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

}  // namespace

Task<Response> getConnections(Request& r) {
  if (!r.IsWebSocket()) co_return JSONAnswer(Json(constant::Statistics()->GetSnapshot()));
  const std::string text = r.QueryOr("interval");
  // Milliseconds; a missing parameter means 1000, while unreadable text leaves the optional empty.
  std::optional<std::int64_t> interval = text.empty() ? std::optional<std::int64_t>(1000) : Decimal(text);
  // An interval that cannot drive a timer ends the stream at once.
  if (!interval || *interval <= 0) co_return Stream(r, std::make_shared<EndedSource>());
  auto make = [](int) { return Line(Json(constant::Statistics()->GetSnapshot())); };
  co_return Stream(r, std::make_shared<TickSource>(std::chrono::milliseconds(*interval), true, make));
}

Task<Response> closeAllConnections(Request&) {
  constant::Statistics()->Range([](const std::string&, const statistic::TrackerPtr& t) {
    (void)t->Close();
    return true;
  });
  co_return NoContent();
}

Task<Response> closeConnection(Request& r) {
  // An unknown id gets the same empty answer as a connection that was closed.
  if (auto t = constant::Statistics()->Get(r.params["id"])) (void)t->Close();
  co_return NoContent();
}

Task<Response> traffic(Request& r) {
  auto make = [](int) {
    auto [up, down] = constant::Statistics()->Now();
    Json v = Json::object();
    v["up"] = up;
    v["down"] = down;
    return Line(v);
  };
  co_return Stream(r, std::make_shared<TickSource>(std::chrono::seconds(1), false, make));
}

Task<Response> memory(Request& r) {
  auto make = [](int n) {
    Json v = Json::object();
    // The first message always reports 0 and does not ask the statistics; real figures start with
    // the second.
    v["inuse"] = n == 0 ? std::uint64_t{0} : constant::Statistics()->Memory();
    v["oslimit"] = std::uint64_t{0};
    return Line(v);
  };
  co_return Stream(r, std::make_shared<TickSource>(std::chrono::seconds(1), false, make));
}

Task<Response> getLogs(Request& r) {
  std::string name = r.QueryOr("level");
  if (name.empty()) name = "info";
  static const std::vector<std::string> names = {"debug", "info", "warning", "error", "silent"};
  auto it = std::find(names.begin(), names.end(), name);
  if (it == names.end()) co_return ErrorAnswer(400, kErrBadRequest);
  // The position in `names` is used as the enum value, so "warning" becomes 2. The list must keep
  // the order of LogLevel::Value.
  const log::LogLevel level(static_cast<log::LogLevel::Value>(it - names.begin()));
  const bool structured = r.QueryOr("format") == "structured";
  auto sub = log::Subscribe();
  if (!sub) co_return ErrorAnswer(500, sub.error().Text());
  // From here the source owns the subscription and ends it in its destructor, when the answer
  // drops the stream.
  co_return Stream(r, std::make_shared<LogSource>(*sub, level, structured));
}

}  // namespace harlix::hub::route
