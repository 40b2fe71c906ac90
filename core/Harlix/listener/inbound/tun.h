// The `listeners` entry "tun": a TUN inbound made from the entry's keys,
// whose connections carry the entry's name, rules and proxy.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Harlix/listener/config/tun.h"
#include "Harlix/listener/inbound/base.h"

namespace harlix::listener::sing_tun {
// Declared only, so that users of this header need not include the TUN listener; the unique_ptr
// below accepts that as long as the destructor is defined in the source file.
class Listener;
}

namespace harlix::listener::inbound {

// SettingsOf copies these options one by one into a config::Tun and parses only the stack name.
// Zeros and falses are copied too, so an unset key cannot be told from one set to its default.
struct TunOption final : OptionRecord {
  std::string device;
  std::string stack;  // "gvisor" (when empty), "system" or "mixed", any letter case
  std::vector<std::string> dns_hijack;
  bool auto_route = false;
  bool auto_detect_interface = false;
  std::uint32_t mtu = 0;
  bool gso = false;
  std::uint32_t gso_max_size = 0;
  std::vector<netip::Prefix> inet4_address;
  std::vector<netip::Prefix> inet6_address;
  std::int64_t iproute2_table_index = 0;
  std::int64_t iproute2_rule_index = 0;
  bool auto_redirect = false;
  std::uint32_t auto_redirect_input_mark = 0;
  std::uint32_t auto_redirect_output_mark = 0;
  std::vector<netip::Addr> loopback_address;
  bool strict_route = false;
  std::vector<netip::Prefix> route_address;
  std::vector<std::string> route_address_set;
  std::vector<netip::Prefix> route_exclude_address;
  std::vector<std::string> route_exclude_address_set;
  std::vector<std::string> include_interface;
  std::vector<std::string> exclude_interface;
  std::vector<std::uint32_t> include_uid;
  // Ranges stay text, unlike the single ids above; nothing in this entry checks their form.
  std::vector<std::string> include_uid_range;
  std::vector<std::uint32_t> exclude_uid;
  std::vector<std::string> exclude_uid_range;
  std::vector<std::uint16_t> exclude_src_port;
  std::vector<std::string> exclude_src_port_range;
  std::vector<std::uint16_t> exclude_dst_port;
  std::vector<std::string> exclude_dst_port_range;
  std::vector<std::int64_t> include_android_user;
  std::vector<std::string> include_package;
  std::vector<std::string> exclude_package;
  bool endpoint_independent_nat = false;
  std::int64_t udp_timeout = 0;
  bool disable_icmp_forwarding = false;
  std::int64_t file_descriptor = 0;
  std::vector<netip::Prefix> inet4_route_address;
  std::vector<netip::Prefix> inet6_route_address;
  std::vector<netip::Prefix> inet4_route_exclude_address;
  std::vector<netip::Prefix> inet6_route_exclude_address;
  bool recvmsgx = false;
  bool sendmsgx = false;

 protected:
  void AddFields(nlohmann::ordered_json& j) const override;
};

// Call New, then Listen, then Close, or leave the last to the destructor. Listen makes one
// listener for the whole entry, not one per address as the other entries do.
class Tun final : public Entry<TunOption> {
 public:
  // NewTun: the common keys parsed, every key copied into `tun` (enabled).
  static Result<std::shared_ptr<Tun>> New(TunOption option);
  // Public because std::make_shared constructs the object; New is the way in that checks the
  // options.
  Tun(TunOption option, Base base, config::Tun tun);
  ~Tun() override;

  // The running listener's address text; empty before Listen.
  std::string Address() const override;
  // Returns no error when there is no listener.
  Error Close() override;
  Error Listen(std::shared_ptr<constant::Tunnel> tunnel) override;
  // Fixed at construction; the reference is valid as long as the entry lives.
  const config::Tun& Settings() const { return tun_; }

 private:
  config::Tun tun_;
  // Null until a Listen succeeds.
  std::unique_ptr<sing_tun::Listener> l_;
};

}  // namespace harlix::listener::inbound
