// The WebSocket plug-in transports of the Shadowsocks outbound: v2ray-plugin
// (WebSocket, optionally in TLS, optionally with one Mux.Cool stream on top)
// and gost-plugin (the same without the HTTP-upgrade forms, with one smux
// stream on top instead).
#pragma once

#include <map>
#include <string>

#include "Harlix/common/net/conn.h"
#include "Harlix/common/runtime/context.h"
#include "Harlix/transport/vmess/tls.h"

namespace harlix::transport::v2rayplugin {

struct Option {
  std::string Host;  // WebSocket host and TLS server name
  std::string Port;  // server port, decimal
  std::string Path;  // WebSocket path (may carry an `ed` query)
  std::map<std::string, std::string> Headers;
  bool TLS = false;
  vmess::ECHConfigPtr ECHConfig;
  bool SkipCertVerify = false;
  std::string Fingerprint;  // server certificate pin
  std::string Certificate;  // client certificate
  std::string PrivateKey;
  bool Mux = false;
  bool V2rayHttpUpgrade = false;
  bool V2rayHttpUpgradeFastOpen = false;
};

// Opens the WebSocket (in TLS with `TLS`, server name `Host` unless a `Host`
// header names another) over `conn` and, with `Mux`, one Mux.Cool stream on
// it. Never closes `conn`.
Task<Result<net::NetConnPtr>> NewV2rayObfs(ContextPtr ctx, net::NetConnPtr conn, const Option& option);

// gost-plugin: the WebSocket of NewV2rayObfs (the HTTP-upgrade fields are
// not read) and, with `Mux`, one stream of an smux session (version 1, no
// keep-alive) on it; closing that stream closes the session and with it
// `conn`, as does a stream that cannot be opened.
Task<Result<net::NetConnPtr>> NewGostWebsocket(ContextPtr ctx, net::NetConnPtr conn, const Option& option);

}  // namespace harlix::transport::v2rayplugin
