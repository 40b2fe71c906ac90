// The VMess outbound (proxy entry type "vmess"): the VMess request over
// plain TCP, TLS, WebSocket, HTTP/1.1 camouflage, HTTP/2 or the gRPC
// tunnel, for TCP streams and UDP flows (plain, XUDP or packet-addr). Also
// the transport option records and the transport pipeline VLESS shares.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Harlix/adapter/outbound/base.h"
#include "Harlix/adapter/outbound/ech_options.h"
#include "Harlix/adapter/outbound/reality_options.h"
#include "Harlix/common/net/decorator.h"
#include "Harlix/transport/gun/gun.h"
#include "Harlix/transport/vmessclient/client.h"

namespace harlix::adapter::outbound {

struct WSOptions {
  std::string path;
  std::map<std::string, std::string> headers;
  int max_early_data = 0;
  std::string early_data_header_name;
  bool v2ray_http_upgrade = false;
  bool v2ray_http_upgrade_fast_open = false;
};
HARLIX_STRUCTURE(WSOptions, HARLIX_FIELD(path, R"(proxy:"path,omitempty")"),
                 HARLIX_FIELD(headers, R"(proxy:"headers,omitempty")"),
                 HARLIX_FIELD(max_early_data, R"(proxy:"max-early-data,omitempty")"),
                 HARLIX_FIELD(early_data_header_name, R"(proxy:"early-data-header-name,omitempty")"),
                 HARLIX_FIELD(v2ray_http_upgrade, R"(proxy:"v2ray-http-upgrade,omitempty")"),
                 HARLIX_FIELD(v2ray_http_upgrade_fast_open, R"(proxy:"v2ray-http-upgrade-fast-open,omitempty")"))

struct HTTPOptions {
  std::string method;
  std::vector<std::string> path;
  std::map<std::string, std::vector<std::string>> headers;
};
HARLIX_STRUCTURE(HTTPOptions, HARLIX_FIELD(method, R"(proxy:"method,omitempty")"),
                 HARLIX_FIELD(path, R"(proxy:"path,omitempty")"), HARLIX_FIELD(headers, R"(proxy:"headers,omitempty")"))

struct HTTP2Options {
  std::vector<std::string> host;
  std::string path;
};
HARLIX_STRUCTURE(HTTP2Options, HARLIX_FIELD(host, R"(proxy:"host,omitempty")"),
                 HARLIX_FIELD(path, R"(proxy:"path,omitempty")"))

struct GrpcOptions {
  std::string grpc_service_name;
};
HARLIX_STRUCTURE(GrpcOptions, HARLIX_FIELD(grpc_service_name, R"(proxy:"grpc-service-name,omitempty")"))

struct VmessOption {
  BasicOption basic;
  std::string name;
  std::string server;
  int port = 0;
  std::string uuid;
  int alter_id = 0;
  std::string cipher;
  bool udp = false;
  std::string network;
  bool tls = false;
  std::vector<std::string> alpn;
  bool skip_cert_verify = false;
  std::string fingerprint;
  std::string certificate;
  std::string private_key;
  std::string server_name;
  std::optional<ECHOptions> ech_opts;
  std::optional<RealityOptions> reality_opts;
  std::optional<HTTPOptions> http_opts;
  std::optional<HTTP2Options> h2_opts;
  std::optional<GrpcOptions> grpc_opts;
  std::optional<WSOptions> ws_opts;
  bool packet_addr = false;
  bool xudp = false;
  std::string packet_encoding;
  bool global_padding = false;
  bool authenticated_length = false;
  std::string client_fingerprint;
};
HARLIX_STRUCTURE(VmessOption, HARLIX_EMBED(basic, "BasicOption"), HARLIX_FIELD(name, R"(proxy:"name")"),
                 HARLIX_FIELD(server, R"(proxy:"server")"), HARLIX_FIELD(port, R"(proxy:"port")"),
                 HARLIX_FIELD(uuid, R"(proxy:"uuid")"), HARLIX_FIELD(alter_id, R"(proxy:"alterId")"),
                 HARLIX_FIELD(cipher, R"(proxy:"cipher")"), HARLIX_FIELD(udp, R"(proxy:"udp,omitempty")"),
                 HARLIX_FIELD(network, R"(proxy:"network,omitempty")"), HARLIX_FIELD(tls, R"(proxy:"tls,omitempty")"),
                 HARLIX_FIELD(alpn, R"(proxy:"alpn,omitempty")"),
                 HARLIX_FIELD(skip_cert_verify, R"(proxy:"skip-cert-verify,omitempty")"),
                 HARLIX_FIELD(fingerprint, R"(proxy:"fingerprint,omitempty")"),
                 HARLIX_FIELD(certificate, R"(proxy:"certificate,omitempty")"),
                 HARLIX_FIELD(private_key, R"(proxy:"private-key,omitempty")"),
                 HARLIX_FIELD(server_name, R"(proxy:"servername,omitempty")"),
                 HARLIX_FIELD(ech_opts, R"(proxy:"ech-opts,omitempty")"),
                 HARLIX_FIELD(reality_opts, R"(proxy:"reality-opts,omitempty")"),
                 HARLIX_FIELD(http_opts, R"(proxy:"http-opts,omitempty")"),
                 HARLIX_FIELD(h2_opts, R"(proxy:"h2-opts,omitempty")"),
                 HARLIX_FIELD(grpc_opts, R"(proxy:"grpc-opts,omitempty")"),
                 HARLIX_FIELD(ws_opts, R"(proxy:"ws-opts,omitempty")"),
                 HARLIX_FIELD(packet_addr, R"(proxy:"packet-addr,omitempty")"),
                 HARLIX_FIELD(xudp, R"(proxy:"xudp,omitempty")"),
                 HARLIX_FIELD(packet_encoding, R"(proxy:"packet-encoding,omitempty")"),
                 HARLIX_FIELD(global_padding, R"(proxy:"global-padding,omitempty")"),
                 HARLIX_FIELD(authenticated_length, R"(proxy:"authenticated-length,omitempty")"),
                 HARLIX_FIELD(client_fingerprint, R"(proxy:"client-fingerprint,omitempty")"))

// The placeholder host of an "h2" entry without hosts.
inline constexpr const char* kH2PlaceholderHost = "www.example.com";

// The transport settings VMess and VLESS share, and how the two differ.
struct StreamTransportOptions {
  std::string server;
  int port = 0;
  std::string network;
  bool tls = false;
  std::vector<std::string> alpn;
  bool skip_cert_verify = false;
  std::string fingerprint, certificate, private_key, server_name, client_fingerprint;
  std::optional<WSOptions> ws;
  std::optional<HTTPOptions> http;
  std::optional<HTTP2Options> h2;
  transport::vmess::ECHConfigPtr ech;
  transport::vmess::RealityConfigPtr reality;
  // The session tickets of the entry's TLS connections with a browser hello.
  std::shared_ptr<component::tls::SessionCache> tls_sessions = std::make_shared<component::tls::SessionCache>();
  // The prepared gRPC settings (network "grpc").
  std::shared_ptr<const component::ca::TLSConfig> gun_tls;
  transport::gun::Config gun;
  // VMess: "h2" always runs over TLS and without ECH. VLESS: TLS only with
  // `tls`, ECH allowed, and a plain WebSocket gets a random host and agent.
  bool vless = false;
};

// "proxy <name>: header ... cannot be sent" for a WebSocket or HTTP
// transport header that could not stand as one header line; nil otherwise.
Error CheckStreamHeaders(std::string_view proxy, const StreamTransportOptions& t);

// Turns off Nagle's algorithm when `c` is a kernel TCP socket: these
// protocols write a header and then the payload, or TLS records, and the
// second small write would otherwise wait for the peer's delayed ack.
void SetNoDelay(const net::NetConnPtr& c);

// The transport layers of `network` over the open connection `c`; their
// error unchanged.
Task<Result<net::NetConnPtr>> StreamTransport(ContextPtr ctx, net::NetConnPtr c, const StreamTransportOptions& o);

// Prepares the shared gRPC transport of an entry with network "grpc": the
// TLS settings (when `tls`), the gRPC settings and the HTTP/2 client whose
// connections `adapter` dials.
struct GunSetup {
  std::shared_ptr<const component::ca::TLSConfig> tls;
  transport::gun::Config config;
  transport::gun::TransportWrapPtr transport;
};
Result<GunSetup> PrepareGun(Base& adapter, const StreamTransportOptions& o, const std::string& service_name,
                            const std::string& host, std::vector<std::string> alpn, bool min_tls12);

// The stream form of a UDP flow made by the VMess or VLESS layer: stream
// operations go to the connection beneath, the flow is `Packet()`.
class PacketStreamConn final : public net::PassThroughConn {
 public:
  PacketStreamConn(net::NetConnPtr stream, net::NetPacketConnPtr packet)
      : PassThroughConn(std::move(stream)), packet_(std::move(packet)) {}
  const net::NetPacketConnPtr& Packet() const { return packet_; }
  bool ReaderReplaceable() const override { return false; }
  bool WriterReplaceable() const override { return false; }

 private:
  net::NetPacketConnPtr packet_;
};

// The XUDP global id of a record: GlobalID of its source address when that
// is valid, else eight zero bytes.
std::array<std::uint8_t, 8> XUDPGlobalID(const constant::Metadata& metadata);

class Vmess final : public Base {
 public:
  Vmess(BaseOption base, transport::vmessclient::ClientPtr client, VmessOption option, StreamTransportOptions transport,
        GunSetup gun);

  Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, const constant::MetadataPtr& metadata) override;
  Task<Result<constant::ConnPtr>> DialContextWithDialer(ContextPtr ctx, constant::Dialer& dialer,
                                                        const constant::MetadataPtr& metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx,
                                                            const constant::MetadataPtr& metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketWithDialer(ContextPtr ctx, constant::Dialer& dialer,
                                                               const constant::MetadataPtr& metadata) override;
  // The transport, then the VMess request, over the open connection `c`.
  Task<Result<net::NetConnPtr>> StreamConnContext(ContextPtr ctx, net::NetConnPtr c,
                                                  const constant::MetadataPtr& metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketOnStreamConn(ContextPtr ctx, net::NetConnPtr c,
                                                                 const constant::MetadataPtr& metadata);
  constant::NetWork SupportWithDialer() const override { return constant::NetWork::kAll; }
  bool SupportUOT() const override { return true; }
  constant::ProxyInfo ProxyInfo() const override;
  Error Close() override;

  const VmessOption& Option() const { return option_; }
  const StreamTransportOptions& Transport() const { return transport_; }

 private:
  // The VMess layer alone.
  Task<Result<net::NetConnPtr>> StreamVmess(ContextPtr ctx, net::NetConnPtr c, const constant::MetadataPtr& metadata);

  transport::vmessclient::ClientPtr client_;
  VmessOption option_;
  StreamTransportOptions transport_;
  GunSetup gun_;
};

Result<std::shared_ptr<Vmess>> NewVmess(const VmessOption& option);

}  // namespace harlix::adapter::outbound
