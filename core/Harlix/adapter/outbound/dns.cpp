/*
 * Answers DNS queries locally behind ordinary outbound connections. A stream dial creates an
 * in-memory pipe, hands one end to a background task running the DNS relay and returns the other.
 * A packet dial returns a DnsPacketConn, where each accepted WriteTo starts a task that relays one
 * query and puts the answer into a shared queue, from which ReadFrom or WaitReadFrom takes it.
 * Closing that connection stops its task group, whose context also ends waiting reads and refuses
 * further writes.
 */
#include "Harlix/adapter/outbound/dns.h"

#include <cstring>

#include "Harlix/adapter/outbound/conn.h"
#include "Harlix/common/net/deadline/pipe.h"
#include "Harlix/common/net/packet/packet.h"
#include "Harlix/common/pool/alloc.h"
#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/runtime/sync.h"
#include "Harlix/common/runtime/task_group.h"
#include "Harlix/component/resolver/relay/relay.h"
#include "Harlix/log/log.h"

namespace harlix::adapter::outbound {
namespace {

namespace relay = component::resolver::relay;

// Serves length-framed DNS over `c` until the peer closes or a frame cannot
// be read; no read time limit.
Task<void> ServeStream(net::NetConnPtr c) {
  // Uses the background context because the stream must go on after the dial that created it has
  // returned.
  Error err = co_await relay::RelayDnsConn(Context::Background(), std::move(c), Duration::zero());
  if (err) log::Debugln("[DNS] dns outbound stream ended: %s", err.Text());
}

struct DnsAnswer {
  common::pool::Bytes buf;
  net::SocketAddr addr;
};

// Skips a block without memory, so the pool only gets back real ones.
void PutBack(common::pool::Bytes buf) {
  if (buf.data()) common::pool::Put(std::move(buf));
}

class DnsPacketConn final : public net::packet::EnhancePacketConn, public std::enable_shared_from_this<DnsPacketConn> {
 public:
  // The queue holds one finished answer; further tasks wait in Send until a reader takes it. It is
  // shared with those tasks, which receive their own pointer to it.
  DnsPacketConn() : ctx_(tasks_.Ctx()), response_(std::make_shared<Chan<DnsAnswer>>(1)) {}
  ~DnsPacketConn() override { Close(); }

  Task<Result<size_t>> WriteTo(std::span<const std::byte> buf, const net::SocketAddr& addr) override {
    if (ctx_->Done()) co_return Fail(errors::Closed());
    // Claims the full length, as a datagram lost on the network would. A query of exactly 2048
    // bytes still passes; 2049 is dropped.
    if (buf.size() > kDnsPacketSize) co_return buf.size();  // dropped
    // The answer is written over the query in the same pooled block.
    common::pool::Bytes block = common::pool::Get(kDnsPacketSize);
    std::memcpy(block.data(), buf.data(), buf.size());
    // The query is copied first because the caller may reuse buf once this returns, while the task
    // runs on. Every query has its own task, so answers may arrive in a different order from the
    // queries.
    tasks_.Spawn(AnswerOne(ctx_, response_, std::move(block), buf.size(), addr), "dns answer");
    co_return buf.size();
  }
  Task<Result<std::pair<size_t, net::SocketAddr>>> ReadFrom(std::span<std::byte> buf) override {
    // Waits without a time limit; closing the connection is what ends it, through ctx_.
    auto a = co_await response_->Recv(kNoDeadline, ctx_.get());
    if (!a.has_value()) co_return Fail(errors::Closed());
    // An answer longer than the reader's array is cut and the rest is lost, as with a UDP socket.
    const size_t n = std::min(buf.size(), a->buf.size());
    std::memcpy(buf.data(), a->buf.data(), n);
    PutBack(std::move(a->buf));
    co_return std::pair{n, a->addr};
  }
  Task<net::packet::WaitReadResult> WaitReadFrom() override {
    net::packet::WaitReadResult r;
    auto a = co_await response_->Recv(kNoDeadline, ctx_.get());
    if (!a.has_value()) {
      r.err = errors::Closed();
      co_return r;
    }
    r.data = a->buf.span();
    r.addr = a->addr;
    // The block moves to shared ownership so that r.data stays valid until the reader calls put,
    // which returns it to the pool.
    auto owned = std::make_shared<common::pool::Bytes>(std::move(a->buf));
    r.put = [owned] { PutBack(std::move(*owned)); };
    co_return r;
  }
  Error Close() override {
    tasks_.Stop();
    return Error();
  }
  net::SocketAddr LocalAddr() const override {
    return net::SocketAddr("udp", netip::AddrPort(*netip::Addr::Parse("127.0.0.1"), 53));
  }
  Error SetDeadline(TimePoint) override { return Error(); }
  Error SetReadDeadline(TimePoint) override { return Error(); }
  Error SetWriteDeadline(TimePoint) override { return Error(); }

 private:
  static Task<void> AnswerOne(ContextPtr ctx, std::shared_ptr<Chan<DnsAnswer>> queue, common::pool::Bytes block,
                              size_t query_len, net::SocketAddr addr) {
    // The limit derives from the connection's context, so a query ends after five seconds or when
    // the connection closes, whichever comes first.
    auto [limited, cancel] = Context::WithTimeout(ctx, kDnsQueryTimeout);
    const std::span<std::byte> area = block.span();
    auto answer = co_await relay::RelayDnsPacket(limited, area.first(query_len), area);
    cancel();
    if (!answer.has_value()) {  // a query that does not parse
      PutBack(std::move(block));
      co_return;
    }
    const size_t n = std::min(answer->bytes().size(), kDnsPacketSize);
    // The relay may place its answer in the block or in memory of its own; only the latter needs
    // copying. n is capped at the block's 2048 bytes, so the copy fits.
    if (!answer->InArea()) std::memcpy(block.data(), answer->bytes().data(), n);
    block.resize(n);
    DnsAnswer a{std::move(block), std::move(addr)};
    // Waits while an earlier answer is unread; dropped when the connection closes first.
    bool sent = co_await queue->Send(std::move(a), kNoDeadline, ctx.get());
    (void)sent;
  }

  // The answers in flight; Close stops them and ends the reads.
  TaskGroup tasks_;
  // Initialised from tasks_, so it must stay declared after it.
  ContextPtr ctx_;
  std::shared_ptr<Chan<DnsAnswer>> response_;
};

}  // namespace

Dns::Dns(BaseOption opt) : Base(std::move(opt)) {}

Task<Result<constant::ConnPtr>> Dns::DialContext(ContextPtr, const constant::MetadataPtr&) {
  auto [served, returned] = net::deadline::Pipe();
  // If the group takes no more tasks, nobody would serve the pipe, so both ends are closed and the
  // dial fails.
  if (!streams_.Spawn(ServeStream(served), "dns stream")) {
    served->Close();
    returned->Close();
    co_return Fail(errors::Closed());
  }
  co_return NewConn(returned, *this);
}

Task<Result<constant::PacketConnPtr>> Dns::ListenPacketContext(ContextPtr ctx, const constant::MetadataPtr& metadata) {
  log::Debugln("[DNS] hijack udp:%s from %s", metadata->RemoteAddress(), metadata->SourceAddress());
  co_await ResolveUDP(ctx, metadata);
  co_return NewPacketConn(std::make_shared<DnsPacketConn>(),
                          std::static_pointer_cast<ProxyAdapter>(shared_from_this()));
}

Task<Error> Dns::ResolveUDP(ContextPtr, const constant::MetadataPtr& metadata) {
  // A placeholder that marks the record as resolved; an IP already present is kept.
  if (!metadata->Resolved()) metadata->dst_ip = *netip::Addr::Parse("127.0.0.2");
  co_return Error();
}

std::shared_ptr<Dns> NewDnsWithOption(const std::string& name, const BasicOption& basic) {
  BaseOption o = BaseOptionFrom(name, "", 0, constant::AdapterType::kDns, true, basic);
  // BaseOptionFrom builds an address out of the server and port, and this outbound has neither, so
  // the result is removed.
  o.addr.clear();
  return std::make_shared<Dns>(std::move(o));
}

}  // namespace harlix::adapter::outbound
