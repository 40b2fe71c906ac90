#include "Harlix/adapter/outbound/dns.h"

#include "Harlix/common/atomic/shared_value.h"

#include <atomic>
#include <cstring>

#include "Harlix/adapter/outbound/conn.h"
#include "Harlix/common/atomic/shared_value.h"
#include "Harlix/common/net/deadline/pipe.h"
#include "Harlix/common/net/packet/packet.h"
#include "Harlix/common/pool/alloc.h"
#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/runtime/sync.h"
#include "Harlix/log/log.h"

namespace harlix::adapter::outbound {
namespace {

common::atomic::SharedSlot<const DnsAnswerer>& Answerer() {
  static common::atomic::SharedSlot<const DnsAnswerer> answerer;
  return answerer;
}

Task<Result<std::vector<std::byte>>> Answer(ContextPtr ctx, std::vector<std::byte> query) {
  auto answerer = Answerer().load();
  if (!answerer || !*answerer) co_return Fail(Error::New("no dns service"));
  auto [limited, cancel] = Context::WithTimeout(std::move(ctx), kDnsQueryTimeout);
  auto r = co_await (*answerer)(limited, std::move(query));
  cancel();
  co_return r;
}

// Serves length-framed DNS over `c` until the peer closes or a frame cannot
// be read.
Task<void> ServeStream(net::NetConnPtr c) {
  for (;;) {
    std::array<std::byte, 2> head{};
    if (Error err = co_await net::ReadFull(*c, head)) break;
    const size_t len = (static_cast<size_t>(head[0]) << 8) | static_cast<size_t>(head[1]);
    std::vector<std::byte> query(len);
    if (Error err = co_await net::ReadFull(*c, query)) break;
    auto answer = co_await Answer(Context::Background(), std::move(query));
    if (!answer.has_value() || answer->size() > 0xFFFF) continue;
    std::vector<std::byte> frame(2 + answer->size());
    frame[0] = static_cast<std::byte>(answer->size() >> 8);
    frame[1] = static_cast<std::byte>(answer->size() & 0xFF);
    std::memcpy(frame.data() + 2, answer->data(), answer->size());
    if (Error err = co_await net::WriteAll(*c, frame)) break;
  }
  c->Close();
}

struct DnsAnswer {
  common::pool::Bytes buf;
  net::SocketAddr addr;
};

void PutBack(common::pool::Bytes buf) {
  if (buf.data()) common::pool::Put(std::move(buf));
}

class DnsPacketConn final : public net::packet::EnhancePacketConn, public std::enable_shared_from_this<DnsPacketConn> {
 public:
  DnsPacketConn() : response_(std::make_shared<Chan<DnsAnswer>>(1)) {
    std::tie(ctx_, cancel_) = Context::WithCancel(Context::Background());
  }
  ~DnsPacketConn() override { Close(); }

  Task<Result<size_t>> WriteTo(std::span<const std::byte> buf, const net::SocketAddr& addr) override {
    if (ctx_->Done()) co_return Fail(errors::Closed());
    if (buf.size() > kDnsPacketSize) co_return buf.size();  // dropped
    std::vector<std::byte> query(buf.begin(), buf.end());
    Spawn(AnswerOne(ctx_, response_, std::move(query), addr), "dns answer");
    co_return buf.size();
  }
  Task<Result<std::pair<size_t, net::SocketAddr>>> ReadFrom(std::span<std::byte> buf) override {
    auto a = co_await response_->Recv(kNoDeadline, ctx_.get());
    if (!a.has_value()) co_return Fail(errors::Closed());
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
    auto owned = std::make_shared<common::pool::Bytes>(std::move(a->buf));
    r.put = [owned] { PutBack(std::move(*owned)); };
    co_return r;
  }
  Error Close() override {
    cancel_();
    return Error();
  }
  net::SocketAddr LocalAddr() const override {
    return net::SocketAddr("udp", netip::AddrPort(*netip::Addr::Parse("127.0.0.1"), 53));
  }
  Error SetDeadline(TimePoint) override { return Error(); }
  Error SetReadDeadline(TimePoint) override { return Error(); }
  Error SetWriteDeadline(TimePoint) override { return Error(); }

 private:
  static Task<void> AnswerOne(ContextPtr ctx, std::shared_ptr<Chan<DnsAnswer>> queue, std::vector<std::byte> query,
                              net::SocketAddr addr) {
    auto answer = co_await Answer(ctx, std::move(query));
    if (!answer.has_value()) co_return;
    DnsAnswer a{common::pool::Get(kDnsPacketSize), std::move(addr)};
    const size_t n = std::min(answer->size(), kDnsPacketSize);
    std::memcpy(a.buf.data(), answer->data(), n);
    a.buf.resize(n);
    // Waits while an earlier answer is unread; dropped when the connection closes first.
    bool sent = co_await queue->Send(std::move(a), kNoDeadline, ctx.get());
    (void)sent;
  }

  ContextPtr ctx_;
  CancelFunc cancel_;
  std::shared_ptr<Chan<DnsAnswer>> response_;
};

}  // namespace

void SetDnsAnswerer(DnsAnswerer answerer) {
  Answerer().store(answerer ? std::make_shared<const DnsAnswerer>(std::move(answerer)) : nullptr);
}

Dns::Dns(BaseOption opt) : Base(std::move(opt)) {}

Task<Result<constant::ConnPtr>> Dns::DialContext(ContextPtr, const constant::MetadataPtr&) {
  auto [served, returned] = net::deadline::Pipe();
  Spawn(ServeStream(served), "dns stream");
  co_return NewConn(returned, *this);
}

Task<Result<constant::PacketConnPtr>> Dns::ListenPacketContext(ContextPtr ctx, const constant::MetadataPtr& metadata) {
  log::Debugln("[DNS] hijack udp:%s from %s", metadata->RemoteAddress(), metadata->SourceAddress());
  co_await ResolveUDP(ctx, metadata);
  co_return NewPacketConn(std::make_shared<DnsPacketConn>(),
                          std::static_pointer_cast<ProxyAdapter>(shared_from_this()));
}

Task<Error> Dns::ResolveUDP(ContextPtr, const constant::MetadataPtr& metadata) {
  if (!metadata->Resolved()) metadata->dst_ip = *netip::Addr::Parse("127.0.0.2");
  co_return Error();
}

std::shared_ptr<Dns> NewDnsWithOption(const std::string& name, const BasicOption& basic) {
  BaseOption o = BaseOptionFrom(name, "", 0, constant::AdapterType::kDns, true, basic);
  o.addr.clear();
  return std::make_shared<Dns>(std::move(o));
}

}  // namespace harlix::adapter::outbound
