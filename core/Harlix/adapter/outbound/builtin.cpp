/*
 * Provides outbounds that work without a proxy server, one dialling the destination itself and one
 * handing back a dummy connection. Direct consults its loopback detector, when it has one, then
 * dials or listens through the dialer, lets the detector wrap the socket and passes the result to
 * NewConn or NewPacketConn. Reject opens no socket and gives those same wrappers a NopConn or a
 * NopPacketConn. Both packet paths run ResolveUDP before they build the connection, because it
 * writes the destination IP into the caller's metadata record.
 */
#include "Harlix/adapter/outbound/builtin.h"

#include <atomic>

#include "Harlix/adapter/outbound/conn.h"
#include "Harlix/common/errors/format.h"
#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/runtime/sync.h"
#include "Harlix/component/dialer/dialer.h"
#include "Harlix/component/resolver/resolver.h"
#include "Harlix/component/settings/settings.h"

namespace harlix::adapter::outbound {
namespace {

// A stream that carries nothing: reads end at once, writes take nothing. When
// `hold` is set, reads stay silent for the whole hold time, closed or not: a
// relay closes its destination when a write into it fails, and the client
// must still see nothing until the hold time is over.
class NopConn final : public net::NetConn {
 public:
  explicit NopConn(bool hold) : hold_(hold) {}

  Task<Result<size_t>> Read(std::span<std::byte>) override {
    // The wait comes before the end of stream, so a held reader sees neither data nor a close
    // until it is over. The deadline setters below do nothing, so none of them shortens it here.
    if (hold_) co_await Sleep(DropHold());
    co_return Fail(errors::EndOfStream());
  }
  // Fails at once even when hold_ is set; only reads are held back.
  Task<Result<size_t>> Write(std::span<const std::byte>) override { co_return Fail(errors::EndOfStream()); }
  Error Close() override { return Error(); }
  net::SocketAddr LocalAddr() const override { return {}; }
  net::SocketAddr RemoteAddr() const override { return {}; }
  Error SetDeadline(TimePoint) override { return Error(); }
  Error SetReadDeadline(TimePoint) override { return Error(); }
  Error SetWriteDeadline(TimePoint) override { return Error(); }

 private:
  bool hold_;
};

// A packet connection that swallows every datagram and never answers.
class NopPacketConn final : public net::packet::EnhancePacketConn {
 public:
  Task<Result<std::pair<size_t, net::SocketAddr>>> ReadFrom(std::span<std::byte>) override {
    co_return Fail(errors::EndOfStream());
  }
  Task<net::packet::WaitReadResult> WaitReadFrom() override {
    net::packet::WaitReadResult r;
    r.err = errors::EndOfStream();
    co_return r;
  }
  // Reports the full length, so a sender sees success and has no reason to stop or retry.
  Task<Result<size_t>> WriteTo(std::span<const std::byte> buf, const net::SocketAddr&) override {
    co_return buf.size();
  }
  Error Close() override { return Error(); }
  net::SocketAddr LocalAddr() const override {
    return net::SocketAddr("udp", netip::AddrPort(netip::Addr::IPv4Unspecified(), 0));
  }
  Error SetDeadline(TimePoint) override { return Error(); }
  Error SetReadDeadline(TimePoint) override { return Error(); }
  Error SetWriteDeadline(TimePoint) override { return Error(); }
};

// addr and the interface, mark, TFO and MPTCP fields keep their empty defaults, so a plain
// built-in carries no dial settings. type has no default in BaseOption and must be set here.
BaseOption BuiltinOption(std::string name, constant::AdapterType type) {
  BaseOption o;
  o.name = std::move(name);
  o.type = type;
  o.udp = true;
  return o;
}

}  // namespace

Duration DropHold() { return std::chrono::duration_cast<Duration>(component::settings::Current()->DropHold); }

Direct::Direct(BaseOption opt) : Base(std::move(opt)), loop_back_(component::loopback::Detector::NewDetector()) {}

Task<Result<constant::ConnPtr>> Direct::DialContext(ContextPtr ctx, const constant::MetadataPtr& metadata) {
  if (loop_back_) {
    // The refusal names the destination already.
    Error err = loop_back_->CheckConn(*metadata);
    if (err) co_return Fail(err);
  }
  std::vector<component::dialer::Option> opts = DialOptions();
  // The resolver travels as a dial option because this path, unlike ListenPacketContext, does not
  // call ResolveUDP first.
  opts.push_back(component::dialer::WithResolver(component::resolver::DirectHostResolver.load()));
  auto c = co_await component::dialer::DialContext(ctx, "tcp", metadata->RemoteAddress(), std::move(opts));
  if (!c.has_value()) co_return Fail(c.error());
  net::NetConnPtr raw = *c;
  if (loop_back_) raw = loop_back_->NewConn(std::move(raw));
  co_return NewConn(std::move(raw), *this);
}

Task<Result<constant::PacketConnPtr>> Direct::ListenPacketContext(ContextPtr ctx,
                                                                  const constant::MetadataPtr& metadata) {
  // Runs on the record as it came in, before ResolveUDP, so a record that has only a host may
  // still lack its destination IP here.
  if (loop_back_) {
    Error err = loop_back_->CheckPacketConn(*metadata);
    if (err) co_return Fail(err);
  }
  // Must come before the address below is built, since it may fill in or replace dst_ip. A failed
  // lookup ends the call before a socket is opened.
  Error err = co_await ResolveUDP(ctx, metadata);
  if (err) co_return Fail(err);
  const netip::AddrPort to(metadata->dst_ip.Unmap(), metadata->dst_port);
  auto pc = co_await component::dialer::ListenPacket(ctx, "udp", ":0", to, DialOptions());
  if (!pc.has_value()) co_return Fail(pc.error());
  net::NetPacketConnPtr raw = *pc;
  if (loop_back_) raw = loop_back_->NewPacketConn(std::move(raw));
  // The wrapper shares ownership of this adapter because it forwards later ResolveUDP calls to it.
  // shared_from_this needs the adapter to be held by a shared_ptr, which the factories below
  // ensure.
  co_return NewPacketConn(std::move(raw), std::static_pointer_cast<ProxyAdapter>(shared_from_this()));
}

Task<Error> Direct::ResolveUDP(ContextPtr ctx, const constant::MetadataPtr& metadata) {
  namespace r = component::resolver;
  // Without a host there is nothing to look up, and the record keeps the IP it has.
  if (metadata->host.empty()) co_return Error();
  r::ResolverPtr direct = r::DirectHostResolver.load();
  // Equal pointers mean that no separate direct resolver is in use, so an IP already present
  // stays. With a separate one, the host is looked up again and the new answer replaces that IP.
  if (metadata->Resolved() && direct == r::DefaultResolver.load()) co_return Error();
  auto ip = co_await r::ResolveIPWithResolver(ctx, metadata->host, direct);
  if (!ip.has_value()) co_return Errorf("can't resolve ip: %w", ip.error());
  // Reached only on success; a failed lookup leaves the earlier dst_ip as it was.
  metadata->dst_ip = *ip;
  co_return Error();
}

Reject::Reject(BaseOption opt, bool drop) : Base(std::move(opt)), drop_(drop) {}

Task<Result<constant::ConnPtr>> Reject::DialContext(ContextPtr, const constant::MetadataPtr&) {
  co_return NewConn(std::make_shared<NopConn>(drop_), *this);
}

Task<Result<constant::PacketConnPtr>> Reject::ListenPacketContext(ContextPtr ctx,
                                                                  const constant::MetadataPtr& metadata) {
  // The result can be dropped because Reject's own ResolveUDP returns no error in any case. The
  // call matters for its effect on the record.
  co_await ResolveUDP(ctx, metadata);
  co_return NewPacketConn(std::make_shared<NopPacketConn>(),
                          std::static_pointer_cast<ProxyAdapter>(shared_from_this()));
}

Task<Error> Reject::ResolveUDP(ContextPtr, const constant::MetadataPtr& metadata) {
  if (!metadata->Resolved()) metadata->dst_ip = netip::Addr::IPv4Unspecified();
  co_return Error();
}

std::shared_ptr<Direct> NewDirect() {
  return std::make_shared<Direct>(BuiltinOption("DIRECT", constant::AdapterType::kDirect));
}
std::shared_ptr<Direct> NewCompatible() {
  return std::make_shared<Direct>(BuiltinOption("COMPATIBLE", constant::AdapterType::kCompatible));
}
std::shared_ptr<Reject> NewReject() {
  return std::make_shared<Reject>(BuiltinOption("REJECT", constant::AdapterType::kReject), false);
}
std::shared_ptr<Reject> NewRejectDrop() {
  return std::make_shared<Reject>(BuiltinOption("REJECT-DROP", constant::AdapterType::kRejectDrop), true);
}
// Behaves like REJECT when dialled, as drop is false; only the name and the kind set it apart.
std::shared_ptr<Reject> NewPass() {
  return std::make_shared<Reject>(BuiltinOption("PASS", constant::AdapterType::kPass), false);
}

// Starts from the built-in defaults, so udp is on and addr stays empty whatever the entry says,
// then copies dial settings over them. The ip_version text is converted to a DNSPrefer, the form
// BaseOption holds.
std::shared_ptr<Direct> NewDirectWithOption(const std::string& name, const BasicOption& basic) {
  BaseOption o = BuiltinOption(name, constant::AdapterType::kDirect);
  o.tfo = basic.tfo;
  o.mptcp = basic.mptcp;
  o.interface_name = basic.interface_name;
  o.routing_mark = basic.routing_mark;
  o.prefer = constant::NewDNSPrefer(basic.ip_version);
  return std::make_shared<Direct>(std::move(o));
}

std::shared_ptr<Reject> NewRejectWithOption(const std::string& name) {
  return std::make_shared<Reject>(BuiltinOption(name, constant::AdapterType::kReject), false);
}

}  // namespace harlix::adapter::outbound
