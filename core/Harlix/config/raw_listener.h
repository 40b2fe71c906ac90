// The document's `listeners` and `tunnels` lists as written (`RawListeners`,
// `RawTunnels`: the `listeners` and `tunnels` fields of the raw
// configuration record). A listener entry is an option map with a `type`; a
// tunnel entry is one text or a mapping, read by UnmarshalTunnel.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Harlix/common/structure/structure.h"
#include "Harlix/listener/listener.h"

namespace harlix::listener {

// The mapping form of a tunnel entry.
HARLIX_STRUCTURE(TunnelConfig, HARLIX_FIELD(network, R"(yaml:"network,omitempty")"),
                 HARLIX_FIELD(address, R"(yaml:"address,omitempty")"),
                 HARLIX_FIELD(target, R"(yaml:"target,omitempty")"), HARLIX_FIELD(proxy, R"(yaml:"proxy,omitempty")"))

}  // namespace harlix::listener

namespace harlix::config {

using RawListeners = std::vector<structure::Map>;
// Entries as written; each becomes a Tunnel through UnmarshalTunnel.
using RawTunnels = std::vector<structure::Value>;
// One fixed-target tunnel: networks, address, target and proxy.
using Tunnel = listener::TunnelConfig;

// The kcptun transport's settings: the `kcp-tun` keys of a Shadowsocks
// inbound server and the options of the Shadowsocks outbound's "kcptun"
// plug-in. Only read and completed here; the transport uses them.
struct KcptunConfig {
  std::string Key;          // key
  std::string Crypt;        // crypt
  std::string Mode;         // mode
  int Conn = 0;             // conn
  int AutoExpire = 0;       // autoexpire, seconds; 0: sessions never expire
  int ScavengeTTL = 0;      // scavengettl, seconds
  int MTU = 0;              // mtu
  int SndWnd = 0;           // sndwnd
  int RcvWnd = 0;           // rcvwnd
  int DataShard = 0;        // datashard
  int ParityShard = 0;      // parityshard
  int DSCP = 0;             // dscp
  bool NoComp = false;      // nocomp
  bool AckNodelay = false;  // acknodelay
  int NoDelay = 0;          // nodelay
  int Interval = 0;         // interval, milliseconds
  int Resend = 0;           // resend
  int NoCongestion = 0;     // nc
  int SockBuf = 0;          // sockbuf
  int SmuxVer = 0;          // smuxver
  int SmuxBuf = 0;          // smuxbuf
  int StreamBuf = 0;        // streambuf
  int KeepAlive = 0;        // keepalive, seconds

  // Puts the default into every field left 0 or empty, applies the mode's
  // timing preset ("normal", "fast", "fast2", "fast3"; another mode keeps
  // the values), caps the smux version at 2 and warns when sessions expire
  // before expired ones are scavenged.
  void FillDefaults();
};

HARLIX_STRUCTURE(
    KcptunConfig, HARLIX_FIELD(Key, R"(json:"key,omitempty")"), HARLIX_FIELD(Crypt, R"(json:"crypt,omitempty")"),
    HARLIX_FIELD(Mode, R"(json:"mode,omitempty")"), HARLIX_FIELD(Conn, R"(json:"conn,omitempty")"),
    HARLIX_FIELD(AutoExpire, R"(json:"autoexpire,omitempty")"),
    HARLIX_FIELD(ScavengeTTL, R"(json:"scavengettl,omitempty")"), HARLIX_FIELD(MTU, R"(json:"mtu,omitempty")"),
    HARLIX_FIELD(SndWnd, R"(json:"sndwnd,omitempty")"), HARLIX_FIELD(RcvWnd, R"(json:"rcvwnd,omitempty")"),
    HARLIX_FIELD(DataShard, R"(json:"datashard,omitempty")"),
    HARLIX_FIELD(ParityShard, R"(json:"parityshard,omitempty")"), HARLIX_FIELD(DSCP, R"(json:"dscp,omitempty")"),
    HARLIX_FIELD(NoComp, R"(json:"nocomp,omitempty")"), HARLIX_FIELD(AckNodelay, R"(json:"acknodelay,omitempty")"),
    HARLIX_FIELD(NoDelay, R"(json:"nodelay,omitempty")"), HARLIX_FIELD(Interval, R"(json:"interval,omitempty")"),
    HARLIX_FIELD(Resend, R"(json:"resend,omitempty")"), HARLIX_FIELD(NoCongestion, R"(json:"nc,omitempty")"),
    HARLIX_FIELD(SockBuf, R"(json:"sockbuf,omitempty")"), HARLIX_FIELD(SmuxVer, R"(json:"smuxver,omitempty")"),
    HARLIX_FIELD(SmuxBuf, R"(json:"smuxbuf,omitempty")"), HARLIX_FIELD(StreamBuf, R"(json:"streambuf,omitempty")"),
    HARLIX_FIELD(KeepAlive, R"(json:"keepalive,omitempty")"))

}  // namespace harlix::config
