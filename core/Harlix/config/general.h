// The engine's general settings (`General` with its `Inbound` part): ports
// and LAN settings, tunnel and log settings, dialer, geodata and HTTP
// settings. Built from the raw record by parseGeneral, put into force and
// read back by the running-settings functions (running_general.h).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Harlix/common/netip/addr.h"
#include "Harlix/component/process/find_process_mode.h"
#include "Harlix/component/settings/settings.h"
#include "Harlix/config/tun.h"
#include "Harlix/log/level.h"
#include "Harlix/tunnel/mode/mode.h"

namespace harlix::config {

struct RawConfig;

// The built-in TUIC server's settings.
struct TuicServer {
  bool Enable = false;
  std::string Listen;
  std::vector<std::string> Token;
  std::map<std::string, std::string> Users;
  std::string Certificate;
  std::string PrivateKey;
  std::string ClientAuthType;
  std::string ClientAuthCert;
  std::string EchKey;
  std::string CongestionController;
  std::int64_t MaxIdleTime = 0;
  std::int64_t AuthenticationTimeout = 0;
  std::vector<std::string> ALPN;
  std::int64_t MaxUdpRelayPacketSize = 0;
  std::int64_t MaxDatagramFrameSize = 0;
  std::int64_t CWND = 0;
  friend bool operator==(const TuicServer&, const TuicServer&) = default;
};

struct Inbound {
  std::int64_t Port = 0;
  std::int64_t SocksPort = 0;
  std::int64_t RedirPort = 0;
  std::int64_t TProxyPort = 0;
  std::int64_t MixedPort = 0;
  config::Tun Tun;
  config::TuicServer TuicServer;
  std::string ShadowSocksConfig;
  std::string VmessConfig;
  std::vector<std::string> Authentication;
  std::vector<netip::Prefix> SkipAuthPrefixes;
  std::vector<netip::Prefix> LanAllowedIPs;
  std::vector<netip::Prefix> LanDisAllowedIPs;
  bool AllowLan = false;
  std::string BindAddress;
  bool InboundTfo = false;
  bool InboundMPTCP = false;
};

using GeoXUrl = component::settings::GeoXUrl;

struct General : Inbound {
  tunnel::mode::TunnelMode Mode;
  bool UnifiedDelay = false;
  log::LogLevel LogLevel;
  bool IPv6 = false;
  std::string Interface;
  std::int64_t RoutingMark = 0;
  config::GeoXUrl GeoXUrl;
  bool GeoAutoUpdate = false;
  std::int64_t GeoUpdateInterval = 0;
  bool GeodataMode = false;
  std::string GeodataLoader;
  std::string GeositeMatcher;
  bool TCPConcurrent = false;
  component::process::FindProcessMode FindProcessMode;
  bool Sniffing = false;
  std::string GlobalClientFingerprint;
  std::string GlobalUA;
  bool ETagSupport = false;
  std::int64_t KeepAliveIdle = 0;      // seconds
  std::int64_t KeepAliveInterval = 0;  // seconds
  bool DisableKeepAlive = false;
};

// A new General from the raw record; Authentication, Tun, TuicServer and
// Sniffing stay empty (the pipeline fills Tun and TuicServer later).
General parseGeneral(const RawConfig& raw);

// The JSON report of the settings (the Inbound fields at the top level).
std::string GeneralJSON(const General& general);

}  // namespace harlix::config
