#include "Harlix/component/loopback/detector.h"

#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>

#include "Harlix/common/errors/format.h"
#include "Harlix/common/net/decorator.h"
#include "Harlix/common/utils/env.h"
#include "Harlix/component/iface/iface.h"

namespace harlix::component::loopback {

namespace {

// Runs `on_close` once, after the first Close of the inner connection. The
// callback is held as it is, not in a std::function: its captures are too
// large for std::function's own storage, and this is made per connection.
template <class OnClose>
class CloseCallbackConn final : public net::PassThroughConn {
 public:
  CloseCallbackConn(net::NetConnPtr inner, OnClose on_close)
      : PassThroughConn(std::move(inner)), on_close_(std::move(on_close)) {}
  ~CloseCallbackConn() override { RunOnce(); }
  Error Close() override {
    Error e = inner_->Close();
    RunOnce();
    return e;
  }

 private:
  // An atomic flag, not std::call_once: glibc's once makes a futex call
  // on every first run, and this runs for every connection.
  void RunOnce() {
    if (!ran_.exchange(true)) on_close_();
  }
  OnClose on_close_;
  std::atomic<bool> ran_{false};
};

class CloseCallbackPacketConn final : public net::NetPacketConn, public net::PacketConnDecorator {
 public:
  CloseCallbackPacketConn(net::NetPacketConnPtr inner, std::function<void()> on_close)
      : inner_(std::move(inner)), on_close_(std::move(on_close)) {}
  ~CloseCallbackPacketConn() override { RunOnce(); }

  Task<Result<std::pair<size_t, net::SocketAddr>>> ReadFrom(std::span<std::byte> buf) override {
    return inner_->ReadFrom(buf);
  }
  Task<Result<size_t>> WriteTo(std::span<const std::byte> buf, const net::SocketAddr& addr) override {
    return inner_->WriteTo(buf, addr);
  }
  Error Close() override {
    Error e = inner_->Close();
    RunOnce();
    return e;
  }
  net::SocketAddr LocalAddr() const override { return inner_->LocalAddr(); }
  Error SetDeadline(TimePoint t) override { return inner_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return inner_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return inner_->SetWriteDeadline(t); }
  const net::NetPacketConnPtr& Upstream() const override { return inner_; }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

 private:
  void RunOnce() {
    if (!ran_.exchange(true)) on_close_();
  }
  net::NetPacketConnPtr inner_;
  std::function<void()> on_close_;
  std::atomic<bool> ran_{false};
};

}  // namespace

const Error& ErrRejectLoopback() {
  static const Error e = Error::New("reject loopback connection", ErrorKind::kRefused);
  return e;
}

std::shared_ptr<Detector> Detector::NewDetector() {
  static const bool disabled = common::utils::EnvBool("DISABLE_LOOPBACK_DETECTOR");
  if (disabled) return nullptr;
  return std::make_shared<Detector>();
}

net::NetConnPtr Detector::NewConn(net::NetConnPtr conn) {
  const netip::AddrPort local = conn->LocalAddr().AddrPort();
  const netip::AddrPort remote = conn->RemoteAddr().AddrPort();
  if (!local.IsValid()) return conn;
  Shard& shard = state_->For(local.port());
  std::multimap<netip::AddrPort, netip::AddrPort>::iterator entry;
  {
    std::lock_guard lk(shard.mu);
    entry = shard.conns.emplace(netip::AddrPort(local.addr().Unmap(), local.port()),
                                netip::AddrPort(remote.addr().Unmap(), remote.port()));
  }
  // The wrapper may outlive the detector; the shared state keeps the map.
  auto forget = [st = state_, port = local.port(), entry] {
    Shard& shard = st->For(port);
    std::lock_guard lk(shard.mu);
    shard.conns.erase(entry);
  };
  return std::make_shared<CloseCallbackConn<decltype(forget)>>(std::move(conn), std::move(forget));
}

net::NetPacketConnPtr Detector::NewPacketConn(net::NetPacketConnPtr pc) {
  constant::Metadata m;
  if (m.SetRemoteAddr(pc->LocalAddr()) || !m.dst_ip.IsValid()) return pc;
  std::uint16_t port = m.dst_port;
  state_->packetConnMap.Store(port, true);
  return std::make_shared<CloseCallbackPacketConn>(std::move(pc),
                                                   [st = state_, port] { st->packetConnMap.Delete(port); });
}

Error Detector::CheckConn(const constant::Metadata& metadata) const {
  const netip::Addr src = metadata.src_ip.Unmap();
  if (!src.IsValid()) return {};
  const netip::AddrPort in(metadata.in_ip.Unmap(), metadata.in_port);
  // Only an inbound that keeps the original destination (redirect,
  // transparent proxy, TUN) arrives at the address its record names as the
  // destination. For any other inbound, a client that merely shares its
  // port number with one of the engine's connections to that destination
  // (the kernel reuses ephemeral ports across destinations) is no loop.
  const bool keeps_destination = metadata.type == constant::Type::kREDIR || metadata.type == constant::Type::kTPROXY ||
                                 metadata.type == constant::Type::kTUN;
  const netip::AddrPort dst =
      keeps_destination ? netip::AddrPort(metadata.dst_ip.Unmap(), metadata.dst_port) : netip::AddrPort();
  bool loop = false;
  {
    Shard& shard = state_->For(metadata.src_port);
    std::lock_guard lk(shard.mu);
    const auto [first, last] = shard.conns.equal_range(netip::AddrPort(src, metadata.src_port));
    for (auto it = first; it != last && !loop; ++it) {
      loop = !in.IsValid() || it->second == in || (dst.IsValid() && it->second == dst);
    }
  }
  if (loop) return Errorf("%w to: %s", ErrRejectLoopback(), metadata.RemoteAddress());
  return {};
}

Error Detector::CheckPacketConn(const constant::Metadata& metadata) const {
  netip::Addr src = metadata.src_ip.Unmap();
  if (!src.IsValid()) return {};
  auto local = iface::IsLocalIp(src);
  if (!local) return local.error();
  if ((*local || src.IsLoopback()) && state_->packetConnMap.Load(metadata.src_port).second) {
    return Errorf("%w to: %s", ErrRejectLoopback(), metadata.RemoteAddress());
  }
  return {};
}

}  // namespace harlix::component::loopback
