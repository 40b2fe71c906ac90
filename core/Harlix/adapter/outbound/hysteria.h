// The Hysteria outbound (proxy entry type "hysteria"): TCP connections and
// UDP flows over one QUIC connection whose sending rate is fixed by the
// configured bandwidth (the Brutal sender).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Harlix/adapter/outbound/base.h"
#include "Harlix/adapter/outbound/ech_options.h"
#include "Harlix/transport/hysteria/client.h"

namespace harlix::adapter::outbound {

// One proxy entry as read from the configuration. In the optional fields a zero or empty value
// means not set, and NewHysteria picks the defaults.
struct HysteriaOption {
  BasicOption basic;
  std::string name;
  std::string server;
  int port = 0;
  // Handed to the client as text; NewHysteria does not check it.
  std::string ports;
  std::string protocol;
  // Replaces protocol when not empty.
  std::string obfs_protocol;
  // Required along with down: an empty or unreadable rate makes NewHysteria fail, whatever
  // up_speed says.
  std::string up;
  // In megabits per second; a value other than 0 takes the place of the rate from up.
  int up_speed = 0;
  std::string down;
  int down_speed = 0;
  // Base64 text, decoded before use; when it is set, auth_str is ignored.
  std::string auth;
  std::string auth_str;
  std::string obfs;
  std::string sni;
  std::optional<ECHOptions> ech_opts;
  bool skip_cert_verify = false;
  std::string fingerprint;
  std::string certificate;
  std::string private_key;
  std::vector<std::string> alpn;
  // Stream window in bytes, used as both initial and maximum size; 0 or less keeps the defaults.
  int recv_window_conn = 0;
  // The same for the window of the whole connection.
  int recv_window = 0;
  bool disable_mtu_discovery = false;
  // Goes both to the client and to the tfo flag of the base record.
  bool fast_open = false;
  // In seconds; 0 becomes 10.
  int hop_interval = 0;

  // The upload and download rates of `up` and `down` in bytes per second.
  Result<std::pair<std::uint64_t, std::uint64_t>> Speed() const;
};
// Keys are the field names with hyphens for underscores, so recv_window_conn is read from
// recv-window-conn. up and down carry no omitempty, in line with Speed refusing them when empty.
HARLIX_STRUCTURE(
    HysteriaOption, HARLIX_EMBED(basic, "BasicOption"), HARLIX_FIELD(name, R"(proxy:"name")"),
    HARLIX_FIELD(server, R"(proxy:"server")"), HARLIX_FIELD(port, R"(proxy:"port,omitempty")"),
    HARLIX_FIELD(ports, R"(proxy:"ports,omitempty")"), HARLIX_FIELD(protocol, R"(proxy:"protocol,omitempty")"),
    HARLIX_FIELD(obfs_protocol, R"(proxy:"obfs-protocol,omitempty")"), HARLIX_FIELD(up, R"(proxy:"up")"),
    HARLIX_FIELD(up_speed, R"(proxy:"up-speed,omitempty")"), HARLIX_FIELD(down, R"(proxy:"down")"),
    HARLIX_FIELD(down_speed, R"(proxy:"down-speed,omitempty")"), HARLIX_FIELD(auth, R"(proxy:"auth,omitempty")"),
    HARLIX_FIELD(auth_str, R"(proxy:"auth-str,omitempty")"), HARLIX_FIELD(obfs, R"(proxy:"obfs,omitempty")"),
    HARLIX_FIELD(sni, R"(proxy:"sni,omitempty")"), HARLIX_FIELD(ech_opts, R"(proxy:"ech-opts,omitempty")"),
    HARLIX_FIELD(skip_cert_verify, R"(proxy:"skip-cert-verify,omitempty")"),
    HARLIX_FIELD(fingerprint, R"(proxy:"fingerprint,omitempty")"),
    HARLIX_FIELD(certificate, R"(proxy:"certificate,omitempty")"),
    HARLIX_FIELD(private_key, R"(proxy:"private-key,omitempty")"), HARLIX_FIELD(alpn, R"(proxy:"alpn,omitempty")"),
    HARLIX_FIELD(recv_window_conn, R"(proxy:"recv-window-conn,omitempty")"),
    HARLIX_FIELD(recv_window, R"(proxy:"recv-window,omitempty")"),
    HARLIX_FIELD(disable_mtu_discovery, R"(proxy:"disable-mtu-discovery,omitempty")"),
    HARLIX_FIELD(fast_open, R"(proxy:"fast-open,omitempty")"),
    HARLIX_FIELD(hop_interval, R"(proxy:"hop-interval,omitempty")"))

class Hysteria final : public Base {
 public:
  // Takes a finished client config; NewHysteria is what derives it from the options.
  Hysteria(BaseOption base, HysteriaOption option, transport::hysteria::ClientConfig client);
  ~Hysteria() override;

  Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, const constant::MetadataPtr& metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx,
                                                            const constant::MetadataPtr& metadata) override;
  constant::ProxyInfo ProxyInfo() const override;
  Error Close() override;

  // What the client was given (for the tests of the option mapping).
  const transport::hysteria::ClientConfig& ClientSettings() const { return client_config_; }

 private:
  transport::hysteria::PacketDialerPtr NewPacketDialer();

  HysteriaOption option_;
  // Must stay declared before client_, because the constructor builds client_ from it.
  const transport::hysteria::ClientConfig client_config_;
  std::unique_ptr<transport::hysteria::Client> client_;
};

Result<std::shared_ptr<Hysteria>> NewHysteria(const HysteriaOption& option);

}  // namespace harlix::adapter::outbound
