// The ShadowsocksR outbound (proxy entry type "ssr"): an obfuscation
// plug-in around the server connection, a Shadowsocks stream cipher (or
// none) inside it and a protocol plug-in innermost; the destination goes
// first as a SOCKS5 address. UDP goes as enciphered, framed datagrams.
#pragma once

#include <memory>
#include <string>

#include "Harlix/adapter/outbound/base.h"
#include "Harlix/common/net/packet/packet.h"
#include "Harlix/transport/shadowsocks/core/cipher.h"
#include "Harlix/transport/shadowsocksr/obfs/obfs.h"
#include "Harlix/transport/shadowsocksr/protocol/protocol.h"

namespace harlix::adapter::outbound {

struct ShadowSocksROption {
  BasicOption basic;
  std::string name;
  std::string server;
  int port = 0;
  std::string password;
  std::string cipher;
  std::string obfs;
  std::string obfs_param;
  std::string protocol;
  std::string protocol_param;
  bool udp = false;
};
HARLIX_STRUCTURE(ShadowSocksROption, HARLIX_EMBED(basic, "BasicOption"), HARLIX_FIELD(name, R"(proxy:"name")"),
                 HARLIX_FIELD(server, R"(proxy:"server")"), HARLIX_FIELD(port, R"(proxy:"port")"),
                 HARLIX_FIELD(password, R"(proxy:"password")"), HARLIX_FIELD(cipher, R"(proxy:"cipher")"),
                 HARLIX_FIELD(obfs, R"(proxy:"obfs")"), HARLIX_FIELD(obfs_param, R"(proxy:"obfs-param,omitempty")"),
                 HARLIX_FIELD(protocol, R"(proxy:"protocol")"),
                 HARLIX_FIELD(protocol_param, R"(proxy:"protocol-param,omitempty")"),
                 HARLIX_FIELD(udp, R"(proxy:"udp,omitempty")"))

class ShadowSocksR final : public Base {
 public:
  ShadowSocksR(BaseOption base, ShadowSocksROption option, transport::shadowsocks::core::CipherPtr cipher,
               transport::shadowsocksr::obfs::ObfsPtr obfs, transport::shadowsocksr::protocol::PluginPtr protocol);

  Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, const constant::MetadataPtr& metadata) override;
  Task<Result<constant::ConnPtr>> DialContextWithDialer(ContextPtr ctx, constant::Dialer& dialer,
                                                        const constant::MetadataPtr& metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx,
                                                            const constant::MetadataPtr& metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketWithDialer(ContextPtr ctx, constant::Dialer& dialer,
                                                               const constant::MetadataPtr& metadata) override;
  // Obfuscation, cipher and protocol over `c`, then the destination.
  Task<Result<net::NetConnPtr>> StreamConnContext(ContextPtr ctx, net::NetConnPtr c,
                                                  const constant::MetadataPtr& metadata) override;
  constant::NetWork SupportWithDialer() const override { return constant::NetWork::kAll; }
  constant::ProxyInfo ProxyInfo() const override;

  const ShadowSocksROption& Option() const { return option_; }
  const transport::shadowsocksr::protocol::Plugin& Protocol() const { return *protocol_; }

 private:
  ShadowSocksROption option_;
  transport::shadowsocks::core::CipherPtr cipher_;
  transport::shadowsocksr::obfs::ObfsPtr obfs_;
  transport::shadowsocksr::protocol::PluginPtr protocol_;
};

// The adapter of one entry; the construction errors name the server
// address ("ssr %s cipher: %s initialize error: %w", ...).
Result<std::shared_ptr<ShadowSocksR>> NewShadowSocksR(const ShadowSocksROption& option);

// The datagrams of a ShadowsocksR flow: the destination's SOCKS5 address
// and the payload, each to the server's UDP address.
class SsrPacketConn final : public net::packet::EnhancePacketConn {
 public:
  SsrPacketConn(net::packet::EnhancePacketConnPtr pc, net::SocketAddr raddr)
      : pc_(std::move(pc)), raddr_(std::move(raddr)) {}
  Task<Result<size_t>> WriteTo(std::span<const std::byte> buf, const net::SocketAddr& addr) override;
  // "parse addr error" for a datagram that does not start with an IP
  // address.
  Task<Result<std::pair<size_t, net::SocketAddr>>> ReadFrom(std::span<std::byte> buf) override;
  Task<net::packet::WaitReadResult> WaitReadFrom() override;
  Error Close() override { return pc_->Close(); }
  net::SocketAddr LocalAddr() const override { return pc_->LocalAddr(); }
  Error SetDeadline(TimePoint t) override { return pc_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return pc_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return pc_->SetWriteDeadline(t); }

 private:
  net::packet::EnhancePacketConnPtr pc_;
  net::SocketAddr raddr_;
};

}  // namespace harlix::adapter::outbound
