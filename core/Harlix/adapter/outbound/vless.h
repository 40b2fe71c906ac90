// The VLESS outbound (proxy entry type "vless"): the VLESS request over the
// transports VMess uses, for TCP streams and UDP flows (XUDP by default,
// packet-addr, or plain VLESS UDP), optionally under VLESS encryption or
// with the Vision flow.
#pragma once

#include <memory>
#include <string>

#include "Harlix/adapter/outbound/vmess.h"
#include "Harlix/transport/vless/encryption/encryption.h"
#include "Harlix/transport/vless/vless.h"

namespace harlix::adapter::outbound {

// The settings of one proxy entry as the configuration gives them. NewVless works on a copy, in
// which it cuts the flow, settles the UDP format and may fill in an HTTP/2 host; the adapter keeps
// that copy.
struct VlessOption {
  BasicOption basic;
  std::string name;
  std::string server;
  int port = 0;
  std::string uuid;
  // Empty for plain VLESS. From 16 characters on, the first 16 must be the Vision flow, or
  // NewVless fails.
  std::string flow;
  std::string encryption;
  bool tls = false;
  // Used for plain TCP and "http" under TLS; WebSocket and "h2" set their own protocol lists.
  std::vector<std::string> alpn;
  bool udp = false;
  // Gives way to `xudp` when both are still set after `packet_encoding` has been read.
  bool packet_addr = false;
  bool xudp = false;
  // "packet" and "packetaddr" both choose packet-addr and switch XUDP off; other texts leave the
  // choice to the two flags above.
  std::string packet_encoding;
  // "ws", "h2", "grpc" and "http" choose a transport; other values, the empty one included, mean
  // plain TCP, with TLS if `tls` is set.
  std::string network;
  std::optional<ECHOptions> ech_opts;
  std::optional<RealityOptions> reality_opts;
  std::optional<HTTPOptions> http_opts;
  std::optional<HTTP2Options> h2_opts;
  std::optional<GrpcOptions> grpc_opts;
  std::optional<WSOptions> ws_opts;
  bool skip_cert_verify = false;
  std::string fingerprint;
  std::string certificate;
  std::string private_key;
  // Replaces `server` as the TLS server name and, for gRPC, the server's address as the host. When
  // it is empty, a WebSocket Host header comes before `server`.
  std::string server_name;
  std::string client_fingerprint;
};
// Ties each field to its configuration key. The keys use dashes where the fields have underscores,
// except server_name, which is read from "servername".
HARLIX_STRUCTURE(
    VlessOption, HARLIX_EMBED(basic, "BasicOption"), HARLIX_FIELD(name, R"(proxy:"name")"),
    HARLIX_FIELD(server, R"(proxy:"server")"), HARLIX_FIELD(port, R"(proxy:"port")"),
    HARLIX_FIELD(uuid, R"(proxy:"uuid")"), HARLIX_FIELD(flow, R"(proxy:"flow,omitempty")"),
    HARLIX_FIELD(encryption, R"(proxy:"encryption,omitempty")"), HARLIX_FIELD(tls, R"(proxy:"tls,omitempty")"),
    HARLIX_FIELD(alpn, R"(proxy:"alpn,omitempty")"), HARLIX_FIELD(udp, R"(proxy:"udp,omitempty")"),
    HARLIX_FIELD(packet_addr, R"(proxy:"packet-addr,omitempty")"), HARLIX_FIELD(xudp, R"(proxy:"xudp,omitempty")"),
    HARLIX_FIELD(packet_encoding, R"(proxy:"packet-encoding,omitempty")"),
    HARLIX_FIELD(network, R"(proxy:"network,omitempty")"), HARLIX_FIELD(ech_opts, R"(proxy:"ech-opts,omitempty")"),
    HARLIX_FIELD(reality_opts, R"(proxy:"reality-opts,omitempty")"),
    HARLIX_FIELD(http_opts, R"(proxy:"http-opts,omitempty")"), HARLIX_FIELD(h2_opts, R"(proxy:"h2-opts,omitempty")"),
    HARLIX_FIELD(grpc_opts, R"(proxy:"grpc-opts,omitempty")"), HARLIX_FIELD(ws_opts, R"(proxy:"ws-opts,omitempty")"),
    HARLIX_FIELD(skip_cert_verify, R"(proxy:"skip-cert-verify,omitempty")"),
    HARLIX_FIELD(fingerprint, R"(proxy:"fingerprint,omitempty")"),
    HARLIX_FIELD(certificate, R"(proxy:"certificate,omitempty")"),
    HARLIX_FIELD(private_key, R"(proxy:"private-key,omitempty")"),
    HARLIX_FIELD(server_name, R"(proxy:"servername,omitempty")"),
    HARLIX_FIELD(client_fingerprint, R"(proxy:"client-fingerprint,omitempty")"))

// The destination record of a connection: IPv4 (4 bytes only), IPv6, or
// the domain form for a host (also for a record with neither host nor IP:
// then the single byte 0). Multiplexed when `mux` and the record is UDP.
Result<transport::vless::DstAddr> ParseVlessAddr(const constant::Metadata& metadata, bool mux);

// One configured VLESS server. Its options and transport settings are fixed at construction and
// shared by its connections, and it must be owned by a shared_ptr because packet connections are
// given a shared pointer to it.
class Vless final : public Base {
 public:
  // Stores its arguments as they are. The checks and the settling of options happen in NewVless,
  // so a direct caller has to pass options that already agree with each other.
  Vless(BaseOption base, transport::vless::ClientPtr client, VlessOption option, StreamTransportOptions transport,
        GunSetup gun, std::shared_ptr<transport::vless::encryption::ClientInstance> encryption = nullptr);

  Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, const constant::MetadataPtr& metadata) override;
  // Makes a new connection to the server even for gRPC; the shared transport is used only by the
  // methods without a dialer.
  Task<Result<constant::ConnPtr>> DialContextWithDialer(ContextPtr ctx, constant::Dialer& dialer,
                                                        const constant::MetadataPtr& metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx,
                                                            const constant::MetadataPtr& metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketWithDialer(ContextPtr ctx, constant::Dialer& dialer,
                                                               const constant::MetadataPtr& metadata) override;
  // Expects a connection to the proxy server. For UDP, `metadata` must already hold a resolved IP,
  // since it is written into the request.
  Task<Result<net::NetConnPtr>> StreamConnContext(ContextPtr ctx, net::NetConnPtr c,
                                                  const constant::MetadataPtr& metadata) override;
  // `c` must come from StreamConnContext or StreamVless for the same metadata, as the packet
  // framing has to match the request already put on it.
  Task<Result<constant::PacketConnPtr>> ListenPacketOnStreamConn(ContextPtr ctx, net::NetConnPtr c,
                                                                 const constant::MetadataPtr& metadata);
  constant::NetWork SupportWithDialer() const override { return constant::NetWork::kAll; }
  bool SupportUOT() const override { return true; }
  constant::ProxyInfo ProxyInfo() const override;
  Error Close() override;

  // Returns the settled options, which can differ from the configured ones, for example in `flow`
  // or `xudp`.
  const VlessOption& Option() const { return option_; }

 private:
  // Puts the VLESS request on a stream whose transport is already set up. It leaves closing `c`
  // after a failure to its caller.
  Task<Result<net::NetConnPtr>> StreamVless(ContextPtr ctx, net::NetConnPtr c, const constant::MetadataPtr& metadata);

  transport::vless::ClientPtr client_;
  VlessOption option_;
  // Read by StreamTransport for each connection; for gRPC it also holds the TLS settings and the
  // config that `gun_` was made with.
  StreamTransportOptions transport_;
  // Its transport is set only for the "grpc" network, and the dial methods test it to choose their
  // path.
  GunSetup gun_;
  // Shared by all connections: it keeps the session ticket for 0-RTT.
  std::shared_ptr<transport::vless::encryption::ClientInstance> encryption_;
};

// Fails on an unknown flow, bad headers, or a UUID, encryption, REALITY or ECH setting that cannot
// be read. No connection is made here.
Result<std::shared_ptr<Vless>> NewVless(const VlessOption& option);

}  // namespace harlix::adapter::outbound
