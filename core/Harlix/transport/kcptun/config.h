// The settings of the kcptun transport: one record shared by the client, the
// server, the Shadowsocks plug-in options and the inbound's `kcp-tun`
// section, with its defaults and timing presets.
#pragma once

#include <string>

#include "Harlix/common/errors/error.h"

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

// The check both ends run after FillDefaults: a missing key is refused
// (there is no built-in one), and so are settings the link cannot run with.
Error CheckConfig(const Config& c);

}  // namespace harlix::transport::kcptun
