/*
 * Carries datagrams from the inbounds to an outbound and the replies back. A datagram is hashed by
 * its flow key to a worker queue, whose worker checks it and finds or makes the flow's sender in
 * the NAT table. A new entry spawns a task that sniffs, chooses and dials, then runs the sender,
 * while a second task reads replies. Datagrams that arrive during the dial wait in the sender.
 * Whichever task ends the flow closes the sender first and deletes the entry after, so a later
 * datagram can start a new flow.
 */
#include "Harlix/tunnel/road/udp.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <vector>

#include "Harlix/common/maphash/maphash.h"
#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/runtime/sync.h"
#include "Harlix/common/runtime/task_group.h"
#include "Harlix/common/runtime/time_source.h"
#include "Harlix/component/nat/proxy.h"
#include "Harlix/log/log.h"
#include "Harlix/tunnel/road/match.h"
#include "Harlix/tunnel/road/metadata.h"
#include "Harlix/tunnel/road/packet_sender.h"
#include "Harlix/tunnel/road/retry.h"
#include "Harlix/tunnel/road/tunnel.h"
#include "Harlix/tunnel/state.h"
#include "Harlix/tunnel/statistic/tracker.h"

namespace harlix::tunnel::road {
namespace {

using namespace std::chrono_literals;
using Queue = Chan<constant::PacketAdapterPtr>;

// Room in each worker queue, not in all together: four queues hold up to 256 waiting datagrams.
constexpr size_t kWorkerQueueSize = 64;

using NatPtr = std::shared_ptr<constant::NatTable>;

using FlowsPtr = std::shared_ptr<TaskGroup>;
using StatsPtr = statistic::ManagerPtr;

Task<void> HandleUDPConn(FlowsPtr flows, NatPtr nat, const StatsPtr& stats, const StatePtr& state,
                         constant::PacketAdapterPtr packet);

// Handles one datagram at a time, which keeps a flow's datagrams in order. Dialling runs in a task
// of its own, so a slow outbound does not hold up other flows on this queue. The loop ends when
// Recv yields nothing, as it does once the queue is closed.
Task<void> ProcessUDP(FlowsPtr flows, NatPtr nat, StatsPtr stats, StatePtr state, std::shared_ptr<Queue> queue) {
  while (auto packet = co_await queue->Recv()) {
    co_await HandleUDPConn(flows, nat, stats, state, std::move(*packet));
  }
}

// GCC 12 reports a mismatched delete of this coroutine's frame, which Asio
// allocates and frees through its own pair of operators.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// The reply task of a flow: reads replies until the flow is idle for the
// flow timeout, the outbound fails or the client cannot be written to, then
// ends the flow.
Task<void> HandleUDPToLocal(NatPtr nat, constant::WriteBackProxyPtr wb, constant::PacketConnPtr pc,
                            constant::PacketSenderPtr sender, std::string key, net::SocketAddr dial_destination,
                            Duration idle) {
  while (true) {
    // Renewed on each pass, so the time counts from the last reply and not from the start: with
    // 60s, a reply at 50s extends the wait to about 110s.
    pc->SetReadDeadline(RuntimeNow() + idle);
    net::packet::WaitReadResult reply = co_await pc->WaitReadFrom();
    if (reply.err) {
      if (reply.put) reply.put();
      break;
    }
    net::SocketAddr from = reply.addr;
    // The search also accepts names such as udp4 and udp6. A named address has no IP to write
    // back, so it is replaced as well.
    if (from.Network().find("udp") == std::string::npos || from.IsNamed()) {
      log::Warnln(
          "[UDP] server returned a %q address (%s) which is not a UDP address; using the dial destination %s "
          "instead (a wrongly implemented server may cause this)",
          from.Network(), from.String(), dial_destination.String());
      from = dial_destination;
    } else if (!from.AddrPort().IsValid()) {
      log::Warnln(
          "[UDP] server returned no UDP address; using the dial destination %s instead (a wrongly implemented "
          "server may cause this)",
          dial_destination.String());
      from = dial_destination;
    }
    netip::AddrPort source(from.AddrPort().addr().Unmap(), from.AddrPort().port());
    const net::SocketAddr restored = sender->RestoreReadFrom(net::SocketAddr("udp", source));
    source = netip::AddrPort(restored.AddrPort().addr().Unmap(), source.port());
    const std::span<const std::byte> payload = reply.data;
    auto written = co_await wb->WriteBack(payload, net::SocketAddr("udp", source));
    // Must follow the write-back, because payload is a view into the reply's buffer.
    if (reply.put) reply.put();
    if (!written.has_value()) break;
  }
  // Closing drops what is still queued. A datagram that finds the old entry before the Delete
  // below is dropped with it; one that comes after makes a new flow.
  sender->Close();
  pc->Close();
  nat->RangeForLocalConn(key, [](const std::string&, net::NetPacketConnPtr conn) {
    if (conn) conn->Close();
    return true;
  });
  nat->Delete(key);
}
#pragma GCC diagnostic pop

struct Flow {
  constant::PacketConnPtr tracker;
  constant::WriteBackProxyPtr wb;
};

// Takes proxy and metadata by value so that the coroutine's own frame keeps them alive while it is
// suspended, whatever happens to the lambda that called it.
Task<Result<constant::PacketConnPtr>> ListenAttempt(ContextPtr ctx, constant::ProxyPtr proxy,
                                                    constant::MetadataPtr metadata) {
  co_return co_await proxy->ListenPacketContext(std::move(ctx), metadata);
}

// Chooses and dials the flow's outbound for its first datagram.
Task<Result<Flow>> DialFlow(FlowsPtr flows, NatPtr nat, const StatsPtr& stats, const State& state,
                            constant::PacketAdapterPtr first, constant::PacketSenderPtr sender) {
  const constant::MetadataPtr received = first->Metadata();
  // Sniffing and preparation work on a copy, so received still holds the client's destination for
  // AddMapping.
  const constant::MetadataPtr metadata = received->Clone();
  if (Error err = co_await sender->DoSniff(metadata)) {
    log::Warnln("[UDP] DoSniff error: %s", err.Text());
    co_return Fail(err);
  }
  PreHandleMetadata(*metadata);  // the worker's pre-check already passed
  LiveSetsPtr live = state.Live();
  auto choice = co_await ResolveMetadata(metadata, std::move(live));
  if (!choice.has_value()) {
    log::Warnln("[UDP] Parse metadata failed: %s", choice.error().Text());
    co_return Fail(choice.error());
  }
  const constant::MetadataPtr dial_metadata = DialMetadata(metadata);

  // One deadline spans all the attempts of Retry together, not each attempt.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kDialTimeout);
  const constant::ProxyPtr proxy = choice->proxy;
  const constant::RulePtr rule = choice->rule;
  std::function<Task<Result<constant::PacketConnPtr>>(ContextPtr)> listen = [proxy, dial_metadata](ContextPtr c) {
    return ListenAttempt(std::move(c), proxy, dial_metadata);
  };
  std::function<void(const Error&)> on_error = [metadata, rule, proxy](const Error& err) {
    LogMetadataErr(*metadata, rule.get(), *proxy, err);
  };
  auto pc = co_await Retry<constant::PacketConnPtr>(ctx, std::move(listen), std::move(on_error));
  cancel();
  if (!pc.has_value()) co_return Fail(pc.error());

  LogMetadata(*metadata, rule.get(), **pc);
  Flow flow;
  flow.tracker = statistic::NewUDPTracker(std::move(*pc), stats, metadata, rule.get(), 0, 0, true);
  // Has to come before the reply task is spawned, or an early reply could be written back with the
  // dialled address instead of the one the client used.
  sender->AddMapping(received, dial_metadata);
  const net::SocketAddr dial_destination("udp",
                                         netip::AddrPort(dial_metadata->dst_ip.Unmap(), dial_metadata->dst_port));
  flow.wb = component::nat::NewWriteBackProxy(first);
  // The reply task starts before the first datagram is sent. If it cannot be spawned, nothing
  // would read replies or end the flow, so the tracker is closed here and RunFlow removes the
  // entry.
  if (!flows->Spawn(
          HandleUDPToLocal(nat, flow.wb, flow.tracker, sender, first->Key(), dial_destination, UDPTimeout(*first)),
          "udp-reply")) {
    flow.tracker->Close();
    co_return Fail(errors::Canceled());
  }
  co_return flow;
}

// Holds its arguments by value because it outlives the worker's call; DialFlow may then borrow
// stats and state by reference.
Task<void> RunFlow(FlowsPtr flows, NatPtr nat, StatsPtr stats, StatePtr state, constant::PacketAdapterPtr first,
                   constant::PacketSenderPtr sender) {
  auto flow = co_await DialFlow(flows, nat, stats, *state, first, sender);
  // No reply task is running on this path, so the sender and the NAT entry are cleaned up here.
  if (!flow.has_value()) {
    sender->Close();
    nat->Delete(first->Key());
    co_return;
  }
  co_await sender->Process(flow->tracker, flow->wb);
}

Task<void> HandleUDPConn(FlowsPtr flows, NatPtr nat, const StatsPtr& stats, const StatePtr& state,
                         constant::PacketAdapterPtr packet) {
  const constant::MetadataPtr metadata = packet->Metadata();
  if (!IsHandle(*state, metadata->type)) {
    packet->Drop();
    co_return;
  }
  if (!metadata->Valid()) {
    packet->Drop();
    log::Warnln("[Metadata] not valid: %s", DumpMetadata(*metadata));
    co_return;
  }
  FixMetadata(*metadata);
  {
    // A trial run on a throwaway copy: a record that cannot be prepared is dropped before it gets
    // a NAT entry. DialFlow prepares its own copy again, after sniffing.
    const constant::MetadataPtr check = metadata->Clone();
    if (Error err = PreHandleMetadata(*check)) {
      packet->Drop();
      log::Debugln("[Metadata PreHandle] error: %s", err.Text());
      co_return;
    }
  }
  const std::string key = packet->Key();
  // Whether the flow is sniffed is settled when its sender is made; DialFlow later calls DoSniff
  // on this same sender.
  const std::function<constant::PacketSenderPtr()> maker = [&packet, &state]() -> constant::PacketSenderPtr {
    constant::PacketSenderPtr sender = NewPacketSender();
    const LiveSetsPtr live = state->Live();
    if (IsSniffing(*live)) {
      sender = live->dispatcher->UDPSniff(packet, std::move(sender));
    }
    return sender;
  };
  auto [sender, loaded] = nat->GetOrCreate(key, maker);
  // Only the datagram that made the entry starts the flow. If the spawn fails, the entry must go,
  // or later datagrams would queue in a sender that no task drains.
  if (!loaded && !flows->Spawn(RunFlow(flows, nat, stats, state, packet, sender), "udp-flow")) {
    sender->Close();
    nat->Delete(key);
    packet->Drop();
    co_return;
  }
  // The first datagram takes the same way as later ones and waits in the sender until the dial is
  // done.
  sender->Send(std::move(packet));
}

}  // namespace

UDPRoad::UDPRoad(std::shared_ptr<constant::NatTable> nat, statistic::ManagerPtr statistics, StatePtr state)
    : nat_(std::move(nat)), statistics_(std::move(statistics)), state_(std::move(state)) {}

UDPRoad::~UDPRoad() {
  // A worker ends once it has handled the datagram in hand; flows already
  // started end on their own idle time.
  for (auto& q : queues_) q->Close();
  workers_.Stop();
  // The workers share this group by pointer, so it stays valid for one still handling a datagram
  // after the road is gone.
  flows_->Stop();
}

void UDPRoad::Start() {
  Runtime& rt = Runtime::Default();
  const int n = std::max(rt.workers(), 4);
  for (int i = 0; i < n; ++i) {
    auto queue = std::make_shared<Queue>(kWorkerQueueSize);
    queues_.push_back(queue);
    // With 2 runtime workers there are 4 queues, placed on workers 0, 1, 0, 1.
    workers_.SpawnOn(i % rt.workers(), ProcessUDP(flows_, nat_, statistics_, state_, queue), "udp-worker");
  }
}

void UDPRoad::HandleUDPPacket(constant::UDPPacketPtr packet, constant::MetadataPtr metadata) {
  // Concurrent first callers wait here until Start returns; queues_ does not change after that, so
  // it is read below without a lock.
  std::call_once(started_, [this] { Start(); });
  constant::PacketAdapterPtr adapter = constant::NewPacketAdapter(std::move(packet), std::move(metadata));
  const std::uint64_t hash = common::maphash::Hash(seed_, adapter->Key());
  // The same key gives the same queue for the road's lifetime: hash 10 with 4 queues picks queue
  // 2.
  Queue& queue = *queues_[hash % queues_.size()];
  // TrySend does not wait, so a full queue costs this datagram and never blocks the inbound.
  if (!queue.TrySend(adapter)) adapter->Drop();
}

}  // namespace harlix::tunnel::road
