// The settings of the kcptun transport: one record shared by the client, the
// server, the Shadowsocks plug-in options and the inbound's `kcp-tun`
// section, with its defaults and timing presets.
#pragma once

#include <string>

#include "Harlix/common/errors/error.h"
#include "Harlix/common/structure/structure.h"

namespace harlix::transport::kcptun {

struct Config {
  std::string Key;  // pass phrase of the packet cipher's key; required
  std::string Crypt;
  std::string Mode;
  int Conn = 0;
  int AutoExpire = 0;   // seconds; 0: sessions never expire
  int ScavengeTTL = 0;  // seconds
  int MTU = 0;
  int SndWnd = 0;
  int RcvWnd = 0;
  int DataShard = 0;
  int ParityShard = 0;
  int DSCP = 0;
  bool NoComp = false;
  bool AckNodelay = false;
  int NoDelay = 0;
  int Interval = 0;  // milliseconds
  int Resend = 0;
  int NoCongestion = 0;
  int SockBuf = 0;
  int SmuxVer = 0;
  int SmuxBuf = 0;
  int StreamBuf = 0;
  int KeepAlive = 0;  // seconds

  // Fills every zero or empty field but Key with its default, applies the
  // mode's timing preset ("normal", "fast", "fast2", "fast3"), caps the smux
  // version at 2 and warns about an expiry shorter than the scavenger's TTL.
  void FillDefaults();
};

// The record's keys, in the configuration (`json`), in an inbound's
// `kcp-tun` section (`inbound`) and in the outbound plug-in's options (`obfs`).
HARLIX_STRUCTURE(
    Config, HARLIX_FIELD(Key, R"(json:"key,omitempty" inbound:"key,omitempty" obfs:"key,omitempty")"),
    HARLIX_FIELD(Crypt, R"(json:"crypt,omitempty" inbound:"crypt,omitempty" obfs:"crypt,omitempty")"),
    HARLIX_FIELD(Mode, R"(json:"mode,omitempty" inbound:"mode,omitempty" obfs:"mode,omitempty")"),
    HARLIX_FIELD(Conn, R"(json:"conn,omitempty" inbound:"conn,omitempty" obfs:"conn,omitempty")"),
    HARLIX_FIELD(AutoExpire,
                 R"(json:"autoexpire,omitempty" inbound:"autoexpire,omitempty" obfs:"autoexpire,omitempty")"),
    HARLIX_FIELD(ScavengeTTL,
                 R"(json:"scavengettl,omitempty" inbound:"scavengettl,omitempty" obfs:"scavengettl,omitempty")"),
    HARLIX_FIELD(MTU, R"(json:"mtu,omitempty" inbound:"mtu,omitempty" obfs:"mtu,omitempty")"),
    HARLIX_FIELD(SndWnd, R"(json:"sndwnd,omitempty" inbound:"sndwnd,omitempty" obfs:"sndwnd,omitempty")"),
    HARLIX_FIELD(RcvWnd, R"(json:"rcvwnd,omitempty" inbound:"rcvwnd,omitempty" obfs:"rcvwnd,omitempty")"),
    HARLIX_FIELD(DataShard, R"(json:"datashard,omitempty" inbound:"datashard,omitempty" obfs:"datashard,omitempty")"),
    HARLIX_FIELD(ParityShard,
                 R"(json:"parityshard,omitempty" inbound:"parityshard,omitempty" obfs:"parityshard,omitempty")"),
    HARLIX_FIELD(DSCP, R"(json:"dscp,omitempty" inbound:"dscp,omitempty" obfs:"dscp,omitempty")"),
    HARLIX_FIELD(NoComp, R"(json:"nocomp,omitempty" inbound:"nocomp,omitempty" obfs:"nocomp,omitempty")"),
    HARLIX_FIELD(AckNodelay,
                 R"(json:"acknodelay,omitempty" inbound:"acknodelay,omitempty" obfs:"acknodelay,omitempty")"),
    HARLIX_FIELD(NoDelay, R"(json:"nodelay,omitempty" inbound:"nodelay,omitempty" obfs:"nodelay,omitempty")"),
    HARLIX_FIELD(Interval, R"(json:"interval,omitempty" inbound:"interval,omitempty" obfs:"interval,omitempty")"),
    HARLIX_FIELD(Resend, R"(json:"resend,omitempty" inbound:"resend,omitempty" obfs:"resend,omitempty")"),
    HARLIX_FIELD(NoCongestion, R"(json:"nc,omitempty" inbound:"nc,omitempty" obfs:"nc,omitempty")"),
    HARLIX_FIELD(SockBuf, R"(json:"sockbuf,omitempty" inbound:"sockbuf,omitempty" obfs:"sockbuf,omitempty")"),
    HARLIX_FIELD(SmuxVer, R"(json:"smuxver,omitempty" inbound:"smuxver,omitempty" obfs:"smuxver,omitempty")"),
    HARLIX_FIELD(SmuxBuf, R"(json:"smuxbuf,omitempty" inbound:"smuxbuf,omitempty" obfs:"smuxbuf,omitempty")"),
    HARLIX_FIELD(StreamBuf, R"(json:"streambuf,omitempty" inbound:"streambuf,omitempty" obfs:"streambuf,omitempty")"),
    HARLIX_FIELD(KeepAlive, R"(json:"keepalive,omitempty" inbound:"keepalive,omitempty" obfs:"keepalive,omitempty")"))

// The check both ends run after FillDefaults: a missing key is refused
// (there is no built-in one), and so are settings the link cannot run with.
Error CheckConfig(const Config& c);

}  // namespace harlix::transport::kcptun
