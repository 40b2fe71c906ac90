/*
 * Dials through an outbound proxy by turning a destination into connection metadata and handing
 * that to one of the proxy's dial or listen operations. ProxyDialer does this work; the toolkit
 * classes serve callers that hold socket addresses and add lookup by name or a slow-down around
 * the call. The type of the inner dialer decides whether the proxy reaches its server by itself or
 * is given that dialer, which is how chains are built. Errors come back as failed results. The
 * tasks use members of the dialer, so it must stay alive until they finish.
 */
#include "Harlix/component/proxydialer/proxydialer.h"

#include "Harlix/common/errors/format.h"
#include "Harlix/common/net/packet/packet.h"
#include "Harlix/component/dialer/dialer.h"
#include "Harlix/constant/engine_services.h"

namespace harlix::component::proxydialer {
namespace {

class ProxyDialer final : public constant::Dialer {
 public:
  ProxyDialer(constant::ProxyAdapterPtr proxy, std::shared_ptr<constant::Dialer> dialer, bool statistic)
      : proxy_(std::move(proxy)), dialer_(std::move(dialer)), statistic_(statistic) {}

  // Takes the UDP path when `network` contains "udp" anywhere, so "udp4" and "udp6" count too;
  // other texts take the stream path. The address is parsed first, so one that cannot be parsed
  // fails before the proxy is asked for anything.
  Task<Result<net::NetConnPtr>> DialContext(ContextPtr ctx, std::string network, std::string address) override {
    auto metadata = std::make_shared<constant::Metadata>();
    metadata->type = constant::Type::kINNER;
    if (Error err = metadata->SetRemoteAddress(address)) co_return Fail(err);
    if (network.find("udp") != std::string::npos) {
      // The packet connection has to exist before the host name is resolved, because its own
      // ResolveUDP does the resolving.
      auto pc = co_await ListenPacketFor(ctx, metadata);
      if (!pc.has_value()) co_return Fail(pc.error());
      if (!metadata->Resolved()) {
        Error err = co_await (*pc)->ResolveUDP(ctx, metadata);
        // The connection is already open but the caller gets only the error, so it must be closed
        // here.
        if (err) {
          (*pc)->Close();
          co_return Fail(err);
        }
      }
      metadata->network = constant::NetWork::kUDP;
      auto to = metadata->UDPAddr();
      // ListenPacketFor has already added the tracking if it was wanted; adding it here as well
      // would wrap the connection twice.
      co_return net::packet::NewBindPacketConn(*pc, to.value_or(net::SocketAddr()));
    }
    Result<constant::ConnPtr> conn;
    if (PlainInner()) {
      conn = co_await proxy_->DialContext(ctx, metadata);
    } else {
      // PlainInner is true for a null dialer, so this dereference is reached only when there is
      // one.
      conn = co_await proxy_->DialContextWithDialer(ctx, *dialer_, metadata);
    }
    if (!conn.has_value()) co_return Fail(conn.error());
    if (statistic_) co_return net::NetConnPtr(constant::TrackInner(*conn, metadata));
    co_return net::NetConnPtr(*conn);
  }

  // Both text arguments are ignored: the destination comes from `remote` alone, with no parsing or
  // resolving step.
  Task<Result<net::NetPacketConnPtr>> ListenPacket(ContextPtr ctx, std::string, std::string,
                                                   netip::AddrPort remote) override {
    auto metadata = std::make_shared<constant::Metadata>();
    metadata->type = constant::Type::kINNER;
    metadata->dst_ip = remote.addr();
    metadata->dst_port = remote.port();
    auto pc = co_await ListenPacketFor(ctx, metadata);
    if (!pc.has_value()) co_return Fail(pc.error());
    co_return net::NetPacketConnPtr(*pc);
  }

 private:
  // A plain engine dialer lets the proxy dial its server with its own settings.
  bool PlainInner() const { return !dialer_ || dynamic_cast<dialer::Dialer*>(dialer_.get()) != nullptr; }

  // Shared by ListenPacket and the UDP path of DialContext, so both choose the inner dialer and
  // add tracking in the same way. The network is set before the call so that the proxy sees UDP
  // metadata.
  Task<Result<constant::PacketConnPtr>> ListenPacketFor(ContextPtr ctx, const constant::MetadataPtr& metadata) {
    metadata->network = constant::NetWork::kUDP;
    Result<constant::PacketConnPtr> pc;
    if (PlainInner()) {
      pc = co_await proxy_->ListenPacketContext(ctx, metadata);
    } else {
      pc = co_await proxy_->ListenPacketWithDialer(ctx, *dialer_, metadata);
    }
    if (!pc.has_value()) co_return Fail(pc.error());
    if (statistic_) co_return constant::TrackInner(*pc, metadata);
    co_return *pc;
  }

  constant::ProxyAdapterPtr proxy_;
  std::shared_ptr<constant::Dialer> dialer_;
  bool statistic_;
};

std::string DestinationText(const net::SocketAddr& destination) { return destination.String(); }

// Passes the destination on as text that the engine dialer parses again, such as "example.org:80"
// or "[::1]:53". The wrapped dialer is the ProxyDialer made in NewToolkitDialer, which ignores the
// "udp" and ":0" given for packets.
class ToolkitForm final : public ToolkitDialer {
 public:
  explicit ToolkitForm(std::shared_ptr<constant::Dialer> d) : d_(std::move(d)) {}

  Task<Result<net::NetConnPtr>> DialContext(ContextPtr ctx, std::string network, net::SocketAddr destination) override {
    auto r = co_await d_->DialContext(ctx, std::move(network), DestinationText(destination));
    co_return r;
  }
  Task<Result<net::NetPacketConnPtr>> ListenPacket(ContextPtr ctx, net::SocketAddr destination) override {
    auto r = co_await d_->ListenPacket(ctx, "udp", ":0", destination.AddrPort());
    co_return r;
  }

 private:
  std::shared_ptr<constant::Dialer> d_;
};

class ByNameToolkitDialer final : public ToolkitDialer {
 public:
  ByNameToolkitDialer(std::string name, std::shared_ptr<constant::Dialer> d)
      : name_(std::move(name)), d_(std::move(d)) {}

  Task<Result<net::NetConnPtr>> DialContext(ContextPtr ctx, std::string network, net::SocketAddr destination) override {
    // With a name set, the dialer was made for this call alone; the local `d` keeps it alive while
    // the dial is awaited.
    auto d = Current();
    if (!d.has_value()) co_return Fail(d.error());
    auto r = co_await (*d)->DialContext(ctx, std::move(network), DestinationText(destination));
    co_return r;
  }
  Task<Result<net::NetPacketConnPtr>> ListenPacket(ContextPtr ctx, net::SocketAddr destination) override {
    auto d = Current();
    if (!d.has_value()) co_return Fail(d.error());
    auto r = co_await (*d)->ListenPacket(ctx, "udp", ":0", destination.AddrPort());
    co_return r;
  }

 private:
  // Makes a new ProxyDialer on each call with a name, so a changed proxy table takes effect at the
  // next dial. NewByName passes true for `statistic`, so these connections are tracked.
  Result<std::shared_ptr<constant::Dialer>> Current() const {
    if (name_.empty()) return d_;
    return NewByName(name_, d_);
  }

  std::string name_;
  std::shared_ptr<constant::Dialer> d_;
};

class SlowDownToolkitDialer final : public ToolkitDialer {
 public:
  SlowDownToolkitDialer(ToolkitDialerPtr inner, slowdown::SlowDownPtr s) : inner_(std::move(inner)), s_(std::move(s)) {}

  Task<Result<net::NetConnPtr>> DialContext(ContextPtr ctx, std::string network, net::SocketAddr destination) override {
    // The lambda holds its own copies and passes copies on, so it stays valid when called after a
    // wait or more than once. It holds `this` as a plain pointer.
    auto op = [this, ctx, network, destination] { return inner_->DialContext(ctx, network, destination); };
    auto r = co_await slowdown::Do(*s_, ctx, std::move(op));
    co_return r;
  }
  Task<Result<net::NetPacketConnPtr>> ListenPacket(ContextPtr ctx, net::SocketAddr destination) override {
    auto op = [this, ctx, destination] { return inner_->ListenPacket(ctx, destination); };
    auto r = co_await slowdown::Do(*s_, ctx, std::move(op));
    co_return r;
  }

 private:
  ToolkitDialerPtr inner_;
  slowdown::SlowDownPtr s_;
};

}  // namespace

std::shared_ptr<constant::Dialer> New(constant::ProxyAdapterPtr proxy, std::shared_ptr<constant::Dialer> dialer,
                                      bool statistic) {
  return std::make_shared<ProxyDialer>(std::move(proxy), std::move(dialer), statistic);
}

Result<std::shared_ptr<constant::Dialer>> NewByName(const std::string& name, std::shared_ptr<constant::Dialer> dialer) {
  constant::ProxyPtr proxy = constant::LookupProxy(name);
  // An unknown name is an error and does not fall back to `dialer`, which would silently leave out
  // the proxy that was asked for.
  if (!proxy) return Fail(Errorf("proxyName[%s] not found", name));
  return New(std::move(proxy), std::move(dialer), true);
}

ToolkitDialerPtr NewToolkitDialer(constant::ProxyAdapterPtr proxy, std::shared_ptr<constant::Dialer> dialer,
                                  bool statistic) {
  return std::make_shared<ToolkitForm>(New(std::move(proxy), std::move(dialer), statistic));
}

ToolkitDialerPtr NewByNameToolkitDialer(std::string proxy_name, std::shared_ptr<constant::Dialer> dialer) {
  return std::make_shared<ByNameToolkitDialer>(std::move(proxy_name), std::move(dialer));
}

ToolkitDialerPtr NewSlowDownToolkitDialer(ToolkitDialerPtr inner, slowdown::SlowDownPtr slow_down) {
  return std::make_shared<SlowDownToolkitDialer>(std::move(inner), std::move(slow_down));
}

}  // namespace harlix::component::proxydialer
