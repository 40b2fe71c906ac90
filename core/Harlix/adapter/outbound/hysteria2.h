// The Hysteria2 outbound (proxy entry type "hysteria2"): TCP connections as
// QUIC streams and UDP flows as QUIC datagrams of one connection that
// authenticates over HTTP/3.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Harlix/adapter/outbound/base.h"
#include "Harlix/adapter/outbound/ech_options.h"
#include "Harlix/transport/hysteria2/client.h"

namespace harlix::adapter::outbound {

// One proxy entry as read from the configuration. NewHysteria2 supplies defaults for much of what
// is left out, but it needs a nonzero port or a ports list.
struct Hysteria2Option {
  BasicOption basic;
  std::string name;
  std::string server;
  int port = 0;
  // Port ranges such as 20000-20010, expanded to single ports for the client.
  std::string ports;
  // In seconds, used only with ports: 0 becomes 30, and anything else below 5 becomes 5.
  int hop_interval = 0;
  // Rates as text; an empty or unreadable one reaches the client as 0.
  std::string up;
  std::string down;
  std::string password;
  // Empty for none; otherwise only the exact, case-sensitive word salamander is accepted, and it
  // needs obfs_password.
  std::string obfs;
  // Has no effect while obfs is empty.
  std::string obfs_password;
  std::string sni;
  std::optional<ECHOptions> ech_opts;
  bool skip_cert_verify = false;
  std::string fingerprint;
  std::string certificate;
  std::string private_key;
  std::vector<std::string> alpn;
  // Handed to the client unchanged, 0 included.
  int cwnd = 0;
  // 0 or less selects kDefaultUDPMTU.
  int udp_mtu = 0;
  // The four windows fall back separately when 0 or less: 8388608 bytes for the two stream
  // windows, 20971520 for the two connection windows.
  int initial_stream_receive_window = 0;
  int max_stream_receive_window = 0;
  int initial_connection_receive_window = 0;
  int max_connection_receive_window = 0;
};
// The key is the field name with hyphens for underscores, so udp_mtu is read from udp-mtu.
HARLIX_STRUCTURE(
    Hysteria2Option, HARLIX_EMBED(basic, "BasicOption"), HARLIX_FIELD(name, R"(proxy:"name")"),
    HARLIX_FIELD(server, R"(proxy:"server")"), HARLIX_FIELD(port, R"(proxy:"port,omitempty")"),
    HARLIX_FIELD(ports, R"(proxy:"ports,omitempty")"), HARLIX_FIELD(hop_interval, R"(proxy:"hop-interval,omitempty")"),
    HARLIX_FIELD(up, R"(proxy:"up,omitempty")"), HARLIX_FIELD(down, R"(proxy:"down,omitempty")"),
    HARLIX_FIELD(password, R"(proxy:"password,omitempty")"), HARLIX_FIELD(obfs, R"(proxy:"obfs,omitempty")"),
    HARLIX_FIELD(obfs_password, R"(proxy:"obfs-password,omitempty")"), HARLIX_FIELD(sni, R"(proxy:"sni,omitempty")"),
    HARLIX_FIELD(ech_opts, R"(proxy:"ech-opts,omitempty")"),
    HARLIX_FIELD(skip_cert_verify, R"(proxy:"skip-cert-verify,omitempty")"),
    HARLIX_FIELD(fingerprint, R"(proxy:"fingerprint,omitempty")"),
    HARLIX_FIELD(certificate, R"(proxy:"certificate,omitempty")"),
    HARLIX_FIELD(private_key, R"(proxy:"private-key,omitempty")"), HARLIX_FIELD(alpn, R"(proxy:"alpn,omitempty")"),
    HARLIX_FIELD(cwnd, R"(proxy:"cwnd,omitempty")"), HARLIX_FIELD(udp_mtu, R"(proxy:"udp-mtu,omitempty")"),
    HARLIX_FIELD(initial_stream_receive_window, R"(proxy:"initial-stream-receive-window,omitempty")"),
    HARLIX_FIELD(max_stream_receive_window, R"(proxy:"max-stream-receive-window,omitempty")"),
    HARLIX_FIELD(initial_connection_receive_window, R"(proxy:"initial-connection-receive-window,omitempty")"),
    HARLIX_FIELD(max_connection_receive_window, R"(proxy:"max-connection-receive-window,omitempty")"))

class Hysteria2 final : public Base {
 public:
  // The config is moved on into the client, so the adapter keeps no copy of its own.
  Hysteria2(BaseOption base, Hysteria2Option option, transport::hysteria2::ClientConfig client);
  ~Hysteria2() override;

  Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, const constant::MetadataPtr& metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx,
                                                            const constant::MetadataPtr& metadata) override;
  constant::ProxyInfo ProxyInfo() const override;
  // Closes the client with the reason "proxy removed".
  Error Close() override;

  // Reads the config back from the client, which took it over in the constructor.
  const transport::hysteria2::ClientConfig& ClientSettings() const { return client_->Config(); }

 private:
  Hysteria2Option option_;
  // Set by the constructor and not reset afterwards, so the methods use it without a null check.
  std::unique_ptr<transport::hysteria2::Client> client_;
};

// Fails on bad obfs, TLS, ECH or port settings, but not on unreadable rates.
Result<std::shared_ptr<Hysteria2>> NewHysteria2(const Hysteria2Option& option);

}  // namespace harlix::adapter::outbound
