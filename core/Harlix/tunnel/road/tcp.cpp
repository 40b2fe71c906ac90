#include "Harlix/tunnel/road/tcp.h"

#include <chrono>

#include "Harlix/common/net/decorator.h"
#include "Harlix/common/net/late_answer.h"
#include "Harlix/common/net/relay.h"
#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/runtime/sync.h"
#include "Harlix/component/resolver/resolver.h"
#include "Harlix/log/log.h"
#include "Harlix/tunnel/road/match.h"
#include "Harlix/tunnel/road/metadata.h"
#include "Harlix/tunnel/road/retry.h"
#include "Harlix/tunnel/road/tunnel.h"
#include "Harlix/tunnel/statistic/tracker.h"

namespace harlix::tunnel::road {
namespace {

using namespace std::chrono_literals;
namespace resolver = component::resolver;

constexpr Duration kPeekWait = 200ms;

// Closes a connection when the road ends, whatever the way out.
class CloseOnExit {
 public:
  explicit CloseOnExit(net::NetConnPtr c) : c_(std::move(c)) {}
  ~CloseOnExit() {
    if (c_) c_->Close();
  }
  void Reset(net::NetConnPtr c) { c_ = std::move(c); }
  CloseOnExit(const CloseOnExit&) = delete;
  CloseOnExit& operator=(const CloseOnExit&) = delete;

 private:
  net::NetConnPtr c_;
};

// What the peek and the dial attempts share for one connection.
struct Road {
  std::shared_ptr<net::BufferedConn> inbound;
  // Set when the peek has ended (or when none is needed): the handshake
  // write and the relay wait for it, so neither races the peek.
  Event peek_done;
  // The peek is made only for an outbound that sends its handshake with the
  // client's first bytes, by the first dial attempt that gets one, and waits
  // until 200 ms after the connection came, as if it had started then (the
  // bytes wait in the kernel meanwhile). The other outbounds relay at once,
  // without a task or a deadline for the peek.
  bool peek_started = false;
  TimePoint peek_until;
  constant::ProxyPtr proxy;
  constant::RulePtr rule;
  constant::MetadataPtr metadata;       // the connection's record (logged)
  constant::MetadataPtr dial_metadata;  // what the outbound is asked to reach
  std::int64_t early_data = 0;
};

// Waits until `peek_until` for the client's first byte, so an outbound that
// needs its handshake sent with the first data can carry it.
Task<void> PeekFirstByte(std::shared_ptr<Road> road) {
  net::BufferedConn& in = *road->inbound;
  in.SetReadDeadline(road->peek_until);
  co_await in.Peek(1);
  in.SetReadDeadline(kNoDeadline);
  road->peek_done.Set();
}

// One dial attempt: the outbound connection, with the client's buffered
// first bytes already written when the outbound needs them for its handshake.
Task<Result<constant::ConnPtr>> DialAttempt(ContextPtr ctx, std::shared_ptr<Road> road) {
  auto dialed = co_await road->proxy->DialContext(ctx, road->dial_metadata);
  if (!dialed.has_value()) co_return dialed;
  constant::ConnPtr out = std::move(*dialed);
  if (!net::NeedHandshake(*out)) co_return out;

  if (!road->peek_started) {
    road->peek_started = true;
    co_await PeekFirstByte(road);
  } else {
    co_await road->peek_done.Wait();
  }
  net::BufferedConn& in = *road->inbound;
  const size_t buffered = in.Buffered();
  auto early = co_await in.Peek(buffered);  // already buffered: does not wait
  Error write_err;
  if (!early.has_value()) {
    write_err = early.error();
  } else {
    auto written = co_await out->Write(*early);
    if (!written.has_value()) {
      write_err = written.error();
    } else {
      road->early_data = static_cast<std::int64_t>(buffered);
      if (buffered > 0) co_await in.Discard(buffered);
    }
  }
  if (!write_err) co_return out;
  // A rejecting outbound fails its handshake by design; it still counts as
  // dialled so the client sees the rejection rather than retries.
  const constant::Chain& chain = out->Chains();
  if (std::find(chain.begin(), chain.end(), "REJECT") != chain.end()) co_return out;
  out->Close();
  co_return Fail(write_err);
}

}  // namespace

Task<void> HandleTCPConn(std::shared_ptr<context::ConnContext> cc, const statistic::ManagerPtr& statistics,
                         const State& state) {
  auto road = std::make_shared<Road>();
  road->inbound = cc->Buffered();
  road->metadata = cc->Metadata();
  constant::Metadata& metadata = *road->metadata;

  CloseOnExit close_inbound(road->inbound);
  if (!IsHandle(state, metadata.type)) co_return;

  if (!metadata.Valid()) {
    log::Warnln("[Metadata] not valid: %s", DumpMetadata(metadata));
    co_return;
  }
  FixMetadata(metadata);
  Error pre_handle_err = PreHandleMetadata(metadata);
  if (pre_handle_err) log::Debugln("[Metadata PreHandle] error: %s", pre_handle_err.Text());

  road->inbound->ResetPeeked();
  const LiveSetsPtr live = state.Live();
  if (IsSniffing(*live)) {
    if (co_await live->dispatcher->TCPSniff(road->inbound, metadata)) pre_handle_err = Error();
  }
  if (pre_handle_err) {
    log::Debugln("[Metadata PreHandle] failed to sniff a domain for connection %s --> %s, give up",
                 metadata.SourceDetail(), metadata.RemoteAddress());
    co_return;
  }

  if (road->inbound->Peeked()) {
    road->peek_started = true;
    road->peek_done.Set();
  } else {
    road->peek_until = Clock::now() + kPeekWait;
  }

  auto choice = co_await ResolveMetadata(road->metadata, live);
  if (!choice.has_value()) {
    log::Warnln("[Metadata] parse failed: %s", choice.error().Text());
    co_return;
  }
  road->proxy = choice->proxy;
  road->rule = choice->rule;

  road->dial_metadata = road->metadata;
  if (const auto ip = HostsAddress(metadata.host); ip && !resolver::IsFakeIP(*ip)) {
    metadata.dst_ip = *ip;
    metadata.dns_mode = constant::DNSMode::kHosts;
    road->dial_metadata = constant::Pure(road->metadata);
  }

  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kDialTimeout);
  // Both run only within the Retry awaited below, while this frame holds
  // `road`: captured by reference they fit in std::function's own storage
  // instead of allocating.
  std::function<Task<Result<constant::ConnPtr>>(ContextPtr)> dial = [&road](ContextPtr c) {
    return DialAttempt(std::move(c), road);
  };
  std::function<void(const Error&)> on_error = [r = road.get()](const Error& err) {
    LogMetadataErr(*r->metadata, r->rule.get(), *r->proxy, err);
  };
  auto dialed = co_await Retry<constant::ConnPtr>(ctx, std::move(dial), std::move(on_error));
  cancel();
  if (!dialed.has_value()) co_return;

  // An inbound that holds its client's answer back until the dial sends it now.
  Error answered;
  if (net::LateAnswerConn* late = net::FindLateAnswer(*road->inbound)) answered = co_await late->Answer();
  if (answered) {
    (*dialed)->Close();
    co_return;
  }

  LogMetadata(metadata, road->rule.get(), **dialed);
  std::shared_ptr<constant::Conn> tracker = statistic::NewTCPTracker(std::move(*dialed), statistics, road->metadata,
                                                                     road->rule.get(), road->early_data, 0, true);
  CloseOnExit close_tracker(tracker);

  if (road->peek_started) {
    road->inbound->SetReadDeadline(Clock::now());  // wakes a peek still waiting
    co_await road->peek_done.Wait();
    road->inbound->SetReadDeadline(kNoDeadline);
  }

  co_await net::Relay(road->inbound, tracker);
}

}  // namespace harlix::tunnel::road
