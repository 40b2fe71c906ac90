// The Shadowsocks outbound (proxy entry type "ss"): TCP streams and UDP
// flows to a Shadowsocks server, UDP as enciphered datagrams or carried over
// a Shadowsocks stream (UDP over TCP, versions 1 and 2).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "Harlix/adapter/outbound/base.h"
#include "Harlix/adapter/outbound/ech_options.h"
#include "Harlix/transport/kcptun/kcptun.h"
#include "Harlix/transport/shadowsocks/method/method.h"
#include "Harlix/transport/shadowtls/shadowtls.h"
#include "Harlix/transport/v2rayplugin/websocket.h"

namespace harlix::adapter::outbound {

// The decoded proxy entry.
struct ShadowSocksOption {
  BasicOption basic;
  std::string name;
  std::string server;
  int port = 0;
  std::string password;
  std::string cipher;
  bool udp = false;
  // "obfs", "v2ray-plugin", "gost-plugin", "shadow-tls", "restls" or
  // "kcptun" name a plug-in; any other value means none.
  std::string plugin;
  structure::Map plugin_opts;
  bool udp_over_tcp = false;
  int udp_over_tcp_version = 0;
  std::string client_fingerprint;
};

// The "obfs" plug-in's options (simple-obfs).
struct SimpleObfsOption {
  std::string mode;  // "tls" or "http"
  std::string host;
};

HARLIX_STRUCTURE(SimpleObfsOption, HARLIX_FIELD(mode, R"(obfs:"mode,omitempty")"),
                 HARLIX_FIELD(host, R"(obfs:"host,omitempty")"))

// The host a plug-in shows when its options name none.
inline constexpr std::string_view kDefaultObfsHost = "bing.com";

// The "v2ray-plugin" plug-in's options (and those of "gost-plugin", which
// has no HTTP-upgrade forms).
struct V2rayObfsOption {
  std::string mode;  // "websocket"
  std::string host;
  std::string path;
  bool tls = false;
  ECHOptions ech_opts;
  std::string fingerprint;
  std::string certificate;
  std::string private_key;
  std::map<std::string, std::string> headers;
  bool skip_cert_verify = false;
  bool mux = true;
  bool v2ray_http_upgrade = false;
  bool v2ray_http_upgrade_fast_open = false;
};

HARLIX_STRUCTURE(V2rayObfsOption, HARLIX_FIELD(mode, R"(obfs:"mode")"), HARLIX_FIELD(host, R"(obfs:"host,omitempty")"),
                 HARLIX_FIELD(path, R"(obfs:"path,omitempty")"), HARLIX_FIELD(tls, R"(obfs:"tls,omitempty")"),
                 HARLIX_FIELD(ech_opts, R"(obfs:"ech-opts,omitempty")"),
                 HARLIX_FIELD(fingerprint, R"(obfs:"fingerprint,omitempty")"),
                 HARLIX_FIELD(certificate, R"(obfs:"certificate,omitempty")"),
                 HARLIX_FIELD(private_key, R"(obfs:"private-key,omitempty")"),
                 HARLIX_FIELD(headers, R"(obfs:"headers,omitempty")"),
                 HARLIX_FIELD(skip_cert_verify, R"(obfs:"skip-cert-verify,omitempty")"),
                 HARLIX_FIELD(mux, R"(obfs:"mux,omitempty")"),
                 HARLIX_FIELD(v2ray_http_upgrade, R"(obfs:"v2ray-http-upgrade,omitempty")"),
                 HARLIX_FIELD(v2ray_http_upgrade_fast_open, R"(obfs:"v2ray-http-upgrade-fast-open,omitempty")"))

// The "shadow-tls" plug-in's options; `version` is 2 unless given, and an
// absent `alpn` offers "h2" and "http/1.1" (a given list, even an empty
// one, is used as it is).
struct ShadowTLSPluginOption {
  std::string password;
  std::string host;
  std::string fingerprint;
  std::string certificate;
  std::string private_key;
  bool skip_cert_verify = false;
  int version = 2;
  std::optional<std::vector<std::string>> alpn;
};
HARLIX_STRUCTURE(ShadowTLSPluginOption, HARLIX_FIELD(password, R"(obfs:"password,omitempty")"),
                 HARLIX_FIELD(host, R"(obfs:"host")"), HARLIX_FIELD(fingerprint, R"(obfs:"fingerprint,omitempty")"),
                 HARLIX_FIELD(certificate, R"(obfs:"certificate,omitempty")"),
                 HARLIX_FIELD(private_key, R"(obfs:"private-key,omitempty")"),
                 HARLIX_FIELD(skip_cert_verify, R"(obfs:"skip-cert-verify,omitempty")"),
                 HARLIX_FIELD(version, R"(obfs:"version,omitempty")"), HARLIX_FIELD(alpn, R"(obfs:"alpn,omitempty")"))

HARLIX_STRUCTURE(ShadowSocksOption, HARLIX_EMBED(basic, "BasicOption"), HARLIX_FIELD(name, R"(proxy:"name")"),
                 HARLIX_FIELD(server, R"(proxy:"server")"), HARLIX_FIELD(port, R"(proxy:"port")"),
                 HARLIX_FIELD(password, R"(proxy:"password")"), HARLIX_FIELD(cipher, R"(proxy:"cipher")"),
                 HARLIX_FIELD(udp, R"(proxy:"udp,omitempty")"), HARLIX_FIELD(plugin, R"(proxy:"plugin,omitempty")"),
                 HARLIX_FIELD(plugin_opts, R"(proxy:"plugin-opts,omitempty")"),
                 HARLIX_FIELD(udp_over_tcp, R"(proxy:"udp-over-tcp,omitempty")"),
                 HARLIX_FIELD(udp_over_tcp_version, R"(proxy:"udp-over-tcp-version,omitempty")"),
                 HARLIX_FIELD(client_fingerprint, R"(proxy:"client-fingerprint,omitempty")"))

class ShadowSocks final : public Base {
 public:
  // The plug-in a proxy entry chose, decoded and checked.
  struct Plugin {
    std::string mode;  // "tls" or "http" (obfs), "websocket", "shadow-tls", "kcptun", or empty
    SimpleObfsOption obfs;
    std::optional<transport::v2rayplugin::Option> v2ray;
    std::optional<transport::v2rayplugin::Option> gost;
    std::optional<transport::shadowtls::ShadowTLSOption> shadow_tls;
    std::shared_ptr<transport::kcptun::Client> kcptun;
  };

  ShadowSocks(BaseOption base, transport::shadowsocks::method::MethodPtr method, ShadowSocksOption option,
              Plugin plugin = {});

  Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, const constant::MetadataPtr& metadata) override;
  Task<Result<constant::ConnPtr>> DialContextWithDialer(ContextPtr ctx, constant::Dialer& dialer,
                                                        const constant::MetadataPtr& metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx,
                                                            const constant::MetadataPtr& metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketWithDialer(ContextPtr ctx, constant::Dialer& dialer,
                                                               const constant::MetadataPtr& metadata) override;
  // Runs the Shadowsocks request over the open connection `c`; the request
  // leaves with the first data written.
  Task<Result<net::NetConnPtr>> StreamConnContext(ContextPtr ctx, net::NetConnPtr c,
                                                  const constant::MetadataPtr& metadata) override;
  // The UDP-over-TCP flow over an open Shadowsocks stream; "no support"
  // without udp-over-tcp.
  Task<Result<constant::PacketConnPtr>> ListenPacketOnStreamConn(ContextPtr ctx, net::NetConnPtr c,
                                                                 const constant::MetadataPtr& metadata);
  constant::NetWork SupportWithDialer() const override { return constant::NetWork::kAll; }
  bool SupportUOT() const override { return option_.udp_over_tcp; }
  constant::ProxyInfo ProxyInfo() const override;
  // Closes the kcptun client's sessions, when there is one.
  Error Close() override;

  const ShadowSocksOption& Option() const { return option_; }

 private:
  transport::shadowsocks::method::MethodPtr method_;
  ShadowSocksOption option_;
  Plugin plugin_;
};

// The adapter of one entry; the construction errors name the server
// address ("ss %s cipher: %s initialize error: %w", ...).
Result<std::shared_ptr<ShadowSocks>> NewShadowSocks(const ShadowSocksOption& option);

}  // namespace harlix::adapter::outbound
