/*
 * Measures how long an outbound takes to answer a HEAD request, keeps the results, and reports
 * them as JSON next to the adapter's own data. URLTest drives a test: RunTest resolves the
 * destination, dials through the wrapped adapter and hands the open connection to Exchange for
 * timing, then Record files the outcome. Record writes two sets of state, one for the outbound as
 * a whole and one for the tested URL, and the query methods and MarshalJSON read from these. The
 * dialing and listening methods pass straight through to the adapter and leave that state alone.
 */
#include "Harlix/adapter/adapter/adapter.h"

#include <algorithm>
#include <ctime>
#include <nlohmann/json.hpp>

#include "Harlix/common/atomic/shared_value.h"
#include "Harlix/common/errors/format.h"
#include "Harlix/component/ca/config.h"
#include "Harlix/component/http/client.h"
#include "Harlix/component/settings/settings.h"
#include "Harlix/constant/engine_services.h"
#include "Harlix/log/log.h"

namespace harlix::adapter::adapter {

namespace {

// Whole milliseconds since `start`, saturated to what 16 bits hold.
std::uint16_t MillisSince(TimePoint start) {
  // A test of 70 seconds gives 70000, which is cut to 65535. That equals kNoUsableDelay, so
  // LastDelayForTestUrl reports such a result as unusable.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  return static_cast<std::uint16_t>(std::clamp<std::int64_t>(ms, 0, 0xffff));
}

nlohmann::json HistoryJSON(const std::vector<constant::DelayHistory>& history) {
  // Starting from an explicit array makes an empty history print as [] and not as null.
  auto out = nlohmann::json::array();
  for (const auto& h : history) out.push_back({{"time", FormatTime(h.time)}, {"delay", h.delay}});
  return out;
}

// A second request of a unified-delay test over plain HTTP failed.
void LogSecondFailure(const std::string& name, const std::string& url, const Error& err) {
  log::Errorln("%s failed to get the second response from %s: %v", name, url, err);
  log::Warnln(
      "It is recommended to use HTTPS for provider.health-check.url and group.url to ensure better reliability. "
      "Due to some proxy providers hijacking test addresses and not being compatible with repeated HEAD "
      "requests, using HTTP may result in failed tests.");
}

}  // namespace

std::string FormatTime(std::chrono::system_clock::time_point t) {
  // Rounding down, not toward zero, keeps the nanoseconds from 0 to 999999999 even for times
  // before 1970.
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  std::time_t tt = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = date;
  if (nanos != 0) {
    // Padding to nine digits keeps the leading zeros: 50000000 ns becomes "050000000" and then
    // ".05". The trimming loop is bound to stop, since a nonzero count has a nonzero digit.
    std::string frac = Sprintf("%09d", nanos);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  long offset = tm.tm_gmtoff;
  if (offset == 0) return out + "Z";
  char sign = offset < 0 ? '-' : '+';
  // The sign is taken off first so that both divisions work on a positive number: -12600 seconds
  // gives '-', 3 hours and 30 minutes, printed as -03:30.
  offset = std::labs(offset);
  return out + Sprintf("%c%02d:%02d", sign, offset / 3600, offset / 60 % 60);
}

Proxy::Proxy(constant::ProxyAdapterPtr adapter) : AdapterForwarder(std::move(adapter)) {}

std::shared_ptr<Proxy> NewProxy(constant::ProxyAdapterPtr adapter) {
  return std::make_shared<Proxy>(std::move(adapter));
}

// The metadata is held by reference across the suspension, so the caller must keep it alive until
// the task finishes. The same goes for the reference parameters of the other forwarding
// coroutines.
Task<Result<constant::ConnPtr>> Proxy::DialContext(ContextPtr ctx, const constant::MetadataPtr& metadata) {
  co_return co_await adapter_->DialContext(std::move(ctx), metadata);
}

Task<Result<constant::ConnPtr>> Proxy::DialContextWithDialer(ContextPtr ctx, constant::Dialer& dialer,
                                                             const constant::MetadataPtr& metadata) {
  co_return co_await adapter_->DialContextWithDialer(std::move(ctx), dialer, metadata);
}

Task<Result<constant::PacketConnPtr>> Proxy::ListenPacketContext(ContextPtr ctx,
                                                                 const constant::MetadataPtr& metadata) {
  co_return co_await adapter_->ListenPacketContext(std::move(ctx), metadata);
}

Task<Result<constant::PacketConnPtr>> Proxy::ListenPacketWithDialer(ContextPtr ctx, constant::Dialer& dialer,
                                                                    const constant::MetadataPtr& metadata) {
  co_return co_await adapter_->ListenPacketWithDialer(std::move(ctx), dialer, metadata);
}

Task<Result<net::NetConnPtr>> Proxy::StreamConnContext(ContextPtr ctx, net::NetConnPtr c,
                                                       const constant::MetadataPtr& metadata) {
  co_return co_await adapter_->StreamConnContext(std::move(ctx), std::move(c), metadata);
}

bool Proxy::AliveForTestUrl(const std::string& url) const {
  auto [state, ok] = extra_.Load(url);
  return ok ? state->alive.load() : alive_.load();
}

std::vector<constant::DelayHistory> Proxy::DelayHistory() const { return history_.Copy(); }

std::map<std::string, constant::ProxyState> Proxy::ExtraDelayHistories() const {
  std::map<std::string, constant::ProxyState> out;
  extra_.Range([&out](const std::string& url, const std::shared_ptr<State>& state) {
    out[url] = constant::ProxyState{state->alive.load(), state->history.Copy()};
    return true;
  });
  return out;
}

std::uint16_t Proxy::LastDelayForTestUrl(const std::string& url) const {
  auto [state, ok] = extra_.Load(url);
  if (!ok || !state->alive.load()) return kNoUsableDelay;
  std::uint16_t delay = state->history.Last().delay;
  // Record marks a state alive before it adds the new delay, so a reader in between can find it
  // alive with the 0 of an earlier failure as its newest entry. The zero test keeps that from
  // passing as the fastest outbound.
  return delay == 0 ? kNoUsableDelay : delay;
}

Task<Result<std::uint16_t>> Proxy::URLTest(ContextPtr ctx, const std::string& url,
                                           const constant::StatusRanges& expected) {
  Outcome outcome = co_await RunTest(std::move(ctx), url, expected);
  // Recording comes before the error check so that failed tests reach the histories too.
  Record(url, outcome);
  if (outcome.err) co_return Fail(outcome.err);
  co_return outcome.delay;
}

namespace {

// The destination of a test URL: its host with its port, or the scheme's.
Result<constant::MetadataPtr> DestinationOf(const std::string& url, const component::http::URL& parsed) {
  std::string port = parsed.Port();
  if (port.empty()) {
    if (parsed.scheme == "http") {
      port = "80";
    } else if (parsed.scheme == "https") {
      port = "443";
    } else {
      return Fail(Errorf("%s scheme not Support", url));
    }
  }
  std::string host = parsed.Hostname();
  auto metadata = std::make_shared<constant::Metadata>();
  // An IPv6 host needs brackets to keep its colons apart from the port: ::1 with 443 becomes
  // [::1]:443.
  if (Error err = metadata->SetRemoteAddress(host.find(':') != std::string::npos ? "[" + host + "]:" + port
                                                                                 : host + ":" + port)) {
    return Fail(err);
  }
  return metadata;
}

}  // namespace

Task<Proxy::Outcome> Proxy::RunTest(ContextPtr ctx, const std::string& url,
                                    const constant::StatusRanges& expected) const {
  // Read once at the start, so a settings change during the test cannot alter how it is timed.
  const bool unified = component::settings::Current()->UnifiedDelay;
  Outcome out;
  auto parsed = component::http::ParseURL(url);
  if (!parsed) {
    out.err = parsed.error();
    co_return out;
  }
  auto metadata = DestinationOf(url, *parsed);
  if (!metadata) {
    out.err = metadata.error();
    co_return out;
  }
  // The clock starts before the dial, so without unified delay the figure includes connection
  // setup.
  TimePoint start = Clock::now();
  auto conn = co_await adapter_->DialContext(ctx, *metadata);
  if (!conn) {
    out.err = conn.error();
    co_return out;
  }
  auto tls = component::ca::GetTLSConfig(component::ca::Option{});
  if (!tls) {
    (*conn)->Close();
    out.err = tls.error();
    co_return out;
  }
  auto client = component::http::ClientConn::New(*conn, *parsed, *tls);
  if (!client) {
    (*conn)->Close();
    out.err = client.error();
    co_return out;
  }
  // Exchange fills in the delay and status verdict only on success; after an error they keep their
  // defaults of 0 and false.
  out.err = co_await Exchange(ctx, url, *parsed, **client, unified, start, expected, out);
  (*client)->Close();
  co_return out;
}

Task<Error> Proxy::Exchange(ContextPtr ctx, const std::string& url, const component::http::URL& target,
                            component::http::ClientConn& client, bool unified, TimePoint start,
                            const constant::StatusRanges& expected, Outcome& out) const {
  component::http::Request req;
  req.method = "HEAD";
  req.url = target;
  auto resp = co_await client.RoundTrip(ctx, req);
  if (!resp) co_return resp.error();
  if (unified) {
    TimePoint second_start = Clock::now();
    auto second = co_await client.RoundTrip(ctx, req);
    // With the first request sent at 0 ms, the second at 180 and its answer at 230, the delay is
    // 50 ms. If the second request fails, the first response and the original start still stand,
    // so the test succeeds with the longer figure.
    if (second) {
      resp = std::move(second);
      start = second_start;
    } else if (url.starts_with("http://")) {
      LogSecondFailure(adapter_->Name(), url, second.error());
    }
  }
  out.satisfied = expected.Check(static_cast<std::uint16_t>(resp->status_code));
  out.delay = MillisSince(start);
  co_return Error{};
}

void Proxy::Record(const std::string& url, const Outcome& outcome) {
  if (const constant::EngineServicesPtr services = constant::Services(); services->url_tested) {
    services->url_tested(url, adapter_->Name(), outcome.delay);
  }

  // The overall state looks at errors alone, while the URL's state also needs an expected status.
  // A 404 after 80 ms where 204 was expected leaves the outbound alive with 80, but the URL not
  // alive with 0.
  constant::DelayHistory record{std::chrono::system_clock::now(), outcome.err ? std::uint16_t{0} : outcome.delay};
  alive_.store(!outcome.err);
  history_.PutBounded(record, kMaxHistory);

  auto [state, loaded] = extra_.LoadOrStoreFn(url, [] { return std::make_shared<State>(); });
  (void)loaded;
  bool satisfied = !outcome.err && outcome.satisfied;
  // This must follow the overall history's entry, which keeps the measured delay.
  if (!satisfied) record.delay = 0;
  state->alive.store(satisfied);
  state->history.PutBounded(record, kMaxHistory);
}

Result<std::string> Proxy::MarshalJSON() const {
  auto inner = adapter_->MarshalJSON();
  if (!inner) return Fail(inner.error());
  // Parsing without exceptions turns malformed text into a discarded value, which the next check
  // replaces with an empty object. Keys set below overwrite the adapter's own of the same name.
  nlohmann::json j = nlohmann::json::parse(*inner, nullptr, false);
  if (!j.is_object()) j = nlohmann::json::object();

  auto extra = nlohmann::json::object();
  for (const auto& [url, state] : ExtraDelayHistories()) {
    extra[url] = {{"alive", state.alive}, {"history", HistoryJSON(state.history)}};
  }
  constant::ProxyInfo info = adapter_->ProxyInfo();
  j["history"] = HistoryJSON(DelayHistory());
  j["extra"] = std::move(extra);
  j["alive"] = alive_.load();
  j["name"] = adapter_->Name();
  j["udp"] = adapter_->SupportUDP();
  j["uot"] = adapter_->SupportUOT();
  j["xudp"] = info.xudp;
  j["tfo"] = info.tfo;
  j["mptcp"] = info.mptcp;
  j["smux"] = info.smux;
  j["interface"] = info.interface_name;
  j["dialer-proxy"] = info.dialer_proxy;
  j["routing-mark"] = info.routing_mark;
  return j.dump();
}

}  // namespace harlix::adapter::adapter
