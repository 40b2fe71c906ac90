// The Trojan outbound (proxy entry type "trojan"): TLS, TLS WebSocket or the
// gRPC tunnel to the server, optionally a Shadowsocks layer inside, then
// the Trojan request; UDP flows as Trojan frames over such a stream.
#pragma once

#include <memory>
#include <string>

#include "Harlix/adapter/outbound/vmess.h"
#include "Harlix/transport/shadowsocks/method/method.h"
#include "Harlix/transport/trojan/trojan.h"

namespace harlix::adapter::outbound {

// Options of the Shadowsocks layer inside the stream, held by ss_opts of TrojanOption. A
// default-built value has enabled false, so giving the block and asking for the layer are two
// separate things.
struct TrojanSSOption {
  bool enabled = false;
  std::string method;
  std::string password;
};
HARLIX_STRUCTURE(TrojanSSOption, HARLIX_FIELD(enabled, R"(proxy:"enabled,omitempty")"),
                 HARLIX_FIELD(method, R"(proxy:"method,omitempty")"),
                 HARLIX_FIELD(password, R"(proxy:"password,omitempty")"))

struct TrojanOption {
  BasicOption basic;
  std::string name;
  std::string server;
  int port = 0;
  std::string password;
  std::vector<std::string> alpn;
  std::string sni;
  bool skip_cert_verify = false;
  std::string fingerprint;
  std::string certificate;
  std::string private_key;
  bool udp = false;
  std::string network;
  // The nested blocks from here to ss_opts are optional, so an entry that leaves a block out stays
  // distinct from one that gives it with nothing but defaults.
  std::optional<ECHOptions> ech_opts;
  std::optional<RealityOptions> reality_opts;
  std::optional<GrpcOptions> grpc_opts;
  std::optional<WSOptions> ws_opts;
  std::optional<TrojanSSOption> ss_opts;
  std::string client_fingerprint;
};
// Ties each member to its key in a proxy entry. Members use underscores and keys use hyphens, so
// skip_cert_verify goes by skip-cert-verify. A new member of the struct needs its own line here to
// have a key. Of the fields listed, name, server, port and password are the ones without
// omitempty.
HARLIX_STRUCTURE(TrojanOption, HARLIX_EMBED(basic, "BasicOption"), HARLIX_FIELD(name, R"(proxy:"name")"),
                 HARLIX_FIELD(server, R"(proxy:"server")"), HARLIX_FIELD(port, R"(proxy:"port")"),
                 HARLIX_FIELD(password, R"(proxy:"password")"), HARLIX_FIELD(alpn, R"(proxy:"alpn,omitempty")"),
                 HARLIX_FIELD(sni, R"(proxy:"sni,omitempty")"),
                 HARLIX_FIELD(skip_cert_verify, R"(proxy:"skip-cert-verify,omitempty")"),
                 HARLIX_FIELD(fingerprint, R"(proxy:"fingerprint,omitempty")"),
                 HARLIX_FIELD(certificate, R"(proxy:"certificate,omitempty")"),
                 HARLIX_FIELD(private_key, R"(proxy:"private-key,omitempty")"),
                 HARLIX_FIELD(udp, R"(proxy:"udp,omitempty")"), HARLIX_FIELD(network, R"(proxy:"network,omitempty")"),
                 HARLIX_FIELD(ech_opts, R"(proxy:"ech-opts,omitempty")"),
                 HARLIX_FIELD(reality_opts, R"(proxy:"reality-opts,omitempty")"),
                 HARLIX_FIELD(grpc_opts, R"(proxy:"grpc-opts,omitempty")"),
                 HARLIX_FIELD(ws_opts, R"(proxy:"ws-opts,omitempty")"),
                 HARLIX_FIELD(ss_opts, R"(proxy:"ss-opts,omitempty")"),
                 HARLIX_FIELD(client_fingerprint, R"(proxy:"client-fingerprint,omitempty")"))

class Trojan final : public Base {
 public:
  // Takes parts that are already built and has no way to return an error, whereas NewTrojan
  // returns a Result and can report an entry it refuses.
  Trojan(BaseOption base, TrojanOption option, transport::shadowsocks::method::MethodPtr ss_cipher,
         StreamTransportOptions transport, GunSetup gun);

  Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, const constant::MetadataPtr& metadata) override;
  // The dialer and the metadata pointer come by reference and a coroutine does not copy what a
  // reference names, so the caller keeps both alive until the task has finished.
  Task<Result<constant::ConnPtr>> DialContextWithDialer(ContextPtr ctx, constant::Dialer& dialer,
                                                        const constant::MetadataPtr& metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx,
                                                            const constant::MetadataPtr& metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketWithDialer(ContextPtr ctx, constant::Dialer& dialer,
                                                               const constant::MetadataPtr& metadata) override;
  // TLS (or TLS WebSocket, or gRPC), then the Trojan request.
  Task<Result<net::NetConnPtr>> StreamConnContext(ContextPtr ctx, net::NetConnPtr c,
                                                  const constant::MetadataPtr& metadata) override;
  // Matches the two WithDialer overrides above, one for connections and one for packets.
  constant::NetWork SupportWithDialer() const override { return constant::NetWork::kAll; }
  // A fixed answer: the udp option of the entry plays no part in it.
  bool SupportUOT() const override { return true; }
  constant::ProxyInfo ProxyInfo() const override;
  Error Close() override;

  // Refers to the adapter's own copy, so the reference is good only while the adapter lives.
  const TrojanOption& Option() const { return option_; }

 private:
  Task<Result<net::NetConnPtr>> StreamTrojan(ContextPtr ctx, net::NetConnPtr c, const constant::MetadataPtr& metadata);
  // Neither a coroutine nor a Result: wrapping a stream for packets does not wait and reports no
  // error, so a failure to set up the stream has to be handled before this call.
  constant::PacketConnPtr PacketOver(net::NetConnPtr c);

  TrojanOption option_;
  transport::trojan::Key key_;
  transport::shadowsocks::method::MethodPtr ss_cipher_;
  StreamTransportOptions transport_;
  GunSetup gun_;
};

// The adapter holds a TrojanOption by value, so changing the caller's option afterwards does not
// reach an adapter already built.
Result<std::shared_ptr<Trojan>> NewTrojan(const TrojanOption& option);

}  // namespace harlix::adapter::outbound
