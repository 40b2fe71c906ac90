// The multiplex wrapper a proxy entry turns on with its `smux` map: each
// TCP connection becomes a stream of a multiplexed session (and UDP flows
// too, unless only-tcp), and the sessions are ordinary connections that the
// wrapped adapter opens to the marker destination its server recognises.
#pragma once

#include <memory>
#include <string>

#include "Harlix/adapter/outbound/base.h"
#include "Harlix/transport/mux/client.h"

namespace harlix::adapter::outbound {

struct BrutalOption {
  bool enabled = false;
  std::string up;
  std::string down;
};
HARLIX_STRUCTURE(BrutalOption, HARLIX_FIELD(enabled, R"(proxy:"enabled,omitempty")"),
                 HARLIX_FIELD(up, R"(proxy:"up,omitempty")"), HARLIX_FIELD(down, R"(proxy:"down,omitempty")"))

struct SingMuxOption {
  bool enabled = false;
  std::string protocol;
  int max_connections = 0;
  int min_streams = 0;
  int max_streams = 0;
  bool padding = false;
  bool statistic = false;
  bool only_tcp = false;
  BrutalOption brutal_opts;
};
HARLIX_STRUCTURE(SingMuxOption, HARLIX_FIELD(enabled, R"(proxy:"enabled,omitempty")"),
                 HARLIX_FIELD(protocol, R"(proxy:"protocol,omitempty")"),
                 HARLIX_FIELD(max_connections, R"(proxy:"max-connections,omitempty")"),
                 HARLIX_FIELD(min_streams, R"(proxy:"min-streams,omitempty")"),
                 HARLIX_FIELD(max_streams, R"(proxy:"max-streams,omitempty")"),
                 HARLIX_FIELD(padding, R"(proxy:"padding,omitempty")"),
                 HARLIX_FIELD(statistic, R"(proxy:"statistic,omitempty")"),
                 HARLIX_FIELD(only_tcp, R"(proxy:"only-tcp,omitempty")"),
                 HARLIX_FIELD(brutal_opts, R"(proxy:"brutal-opts,omitempty")"))

class SingMux final : public ProxyAdapter, public std::enable_shared_from_this<SingMux> {
 public:
  SingMux(std::shared_ptr<ProxyAdapter> proxy, std::unique_ptr<transport::mux::Client> client, bool only_tcp);

  std::string Addr() const override { return proxy_->Addr(); }
  // Closes every session, then the wrapped adapter.
  Error Close() override;
  // A stream of a session to the record's destination (host, else IP text,
  // else "<nil>", with the port).
  Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, const constant::MetadataPtr& metadata) override;
  // As a hop of a chain: the wrapped adapter's own, without multiplexing.
  Task<Result<constant::ConnPtr>> DialContextWithDialer(ContextPtr ctx, constant::Dialer& dialer,
                                                        const constant::MetadataPtr& metadata) override {
    return proxy_->DialContextWithDialer(std::move(ctx), dialer, metadata);
  }
  bool IsL3Protocol(const constant::MetadataPtr& metadata) const override { return proxy_->IsL3Protocol(metadata); }
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx,
                                                            const constant::MetadataPtr& metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketWithDialer(ContextPtr ctx, constant::Dialer& dialer,
                                                               const constant::MetadataPtr& metadata) override {
    return proxy_->ListenPacketWithDialer(std::move(ctx), dialer, metadata);
  }
  Result<std::string> MarshalJSON() const override { return proxy_->MarshalJSON(); }
  const std::string& Name() const override { return proxy_->Name(); }
  constant::ProxyInfo ProxyInfo() const override;
  Task<Result<net::NetConnPtr>> StreamConnContext(ContextPtr ctx, net::NetConnPtr c,
                                                  const constant::MetadataPtr& metadata) override {
    return proxy_->StreamConnContext(std::move(ctx), std::move(c), metadata);
  }
  bool SupportUDP() const override { return only_tcp_ ? proxy_->SupportUDP() : true; }
  bool SupportUOT() const override { return only_tcp_ ? proxy_->SupportUOT() : true; }
  constant::NetWork SupportWithDialer() const override { return proxy_->SupportWithDialer(); }
  constant::AdapterType Type() const override { return proxy_->Type(); }
  constant::ProxyPtr Unwrap(const constant::MetadataPtr& metadata, bool touch) override {
    return proxy_->Unwrap(metadata, touch);
  }
  std::vector<component::dialer::Option> DialOptions() const override { return proxy_->DialOptions(); }
  Task<Error> ResolveUDP(ContextPtr ctx, const constant::MetadataPtr& metadata) override {
    return proxy_->ResolveUDP(std::move(ctx), metadata);
  }

  transport::mux::Client& MuxClient() { return *client_; }

 private:
  const std::shared_ptr<ProxyAdapter> proxy_;
  const std::unique_ptr<transport::mux::Client> client_;
  const bool only_tcp_;
};

// The wrapper of `proxy` with the option's settings; "unknown protocol:
// <name>" for a protocol other than smux, yamux and h2mux.
Result<std::shared_ptr<SingMux>> NewSingMux(const SingMuxOption& option, std::shared_ptr<ProxyAdapter> proxy);

}  // namespace harlix::adapter::outbound
