// The Snell outbound (proxy entry type "snell"): the Snell stream of the
// entry's version, optionally under the simple-obfs HTTP or TLS disguise;
// version 2 reuses server connections through a pool, version 3 carries
// UDP flows inside a stream.
#pragma once

#include <memory>
#include <string>

#include "Harlix/adapter/outbound/base.h"
#include "Harlix/adapter/outbound/shadowsocks.h"
#include "Harlix/transport/snell/snell.h"

namespace harlix::adapter::outbound {

struct SnellOption {
  BasicOption basic;
  std::string name;
  std::string server;
  int port = 0;
  std::string psk;
  bool udp = false;
  int version = 0;
  structure::Map obfs_opts;
};
HARLIX_STRUCTURE(SnellOption, HARLIX_EMBED(basic, "BasicOption"), HARLIX_FIELD(name, R"(proxy:"name")"),
                 HARLIX_FIELD(server, R"(proxy:"server")"), HARLIX_FIELD(port, R"(proxy:"port")"),
                 HARLIX_FIELD(psk, R"(proxy:"psk")"), HARLIX_FIELD(udp, R"(proxy:"udp,omitempty")"),
                 HARLIX_FIELD(version, R"(proxy:"version,omitempty")"),
                 HARLIX_FIELD(obfs_opts, R"(proxy:"obfs-opts,omitempty")"))

class Snell final : public Base {
 public:
  Snell(BaseOption base, SnellOption option, SimpleObfsOption obfs, int version);

  // Version 2 takes a pooled stream; the others dial a new connection.
  Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, const constant::MetadataPtr& metadata) override;
  Task<Result<constant::ConnPtr>> DialContextWithDialer(ContextPtr ctx, constant::Dialer& dialer,
                                                        const constant::MetadataPtr& metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx,
                                                            const constant::MetadataPtr& metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketWithDialer(ContextPtr ctx, constant::Dialer& dialer,
                                                               const constant::MetadataPtr& metadata) override;
  // The Snell stream over `c`, then the request header.
  Task<Result<net::NetConnPtr>> StreamConnContext(ContextPtr ctx, net::NetConnPtr c,
                                                  const constant::MetadataPtr& metadata) override;
  constant::NetWork SupportWithDialer() const override { return constant::NetWork::kAll; }
  bool SupportUOT() const override { return true; }
  constant::ProxyInfo ProxyInfo() const override;

  int Version() const { return version_; }

 private:
  transport::snell::SnellPtr SnellStream(net::NetConnPtr c) const;
  Task<Error> WriteRequestHeader(net::NetConn& c, const constant::MetadataPtr& metadata) const;

  SnellOption option_;
  std::vector<std::uint8_t> psk_;
  std::shared_ptr<transport::snell::Pool> pool_;
  SimpleObfsOption obfs_;
  int version_;
};

// The adapter of one entry; the construction errors name the server
// address ("snell %s obfs mode error: %s", ...).
Result<std::shared_ptr<Snell>> NewSnell(const SnellOption& option);

}  // namespace harlix::adapter::outbound
