/*
 * Completes a kcptun configuration and then judges it. FillDefaults replaces unset values and lets
 * the mode's preset overwrite the timing fields; CheckConfig reports the first setting that can't
 * be used and changes nothing. They run in that order, because an untouched record has zeros that
 * CheckConfig refuses.
 */
#include "Harlix/transport/kcptun/config.h"

#include "Harlix/common/errors/format.h"
#include "Harlix/log/log.h"
#include "Harlix/transport/kcptun/crypt.h"

namespace harlix::transport::kcptun {
namespace {

template <class T>
void Default(T& field, T value) {
  // Zero or empty counts as unset, so an explicit 0 is replaced too.
  if (field == T{}) field = value;
}

}  // namespace

void Config::FillDefaults() {
  Default(Crypt, std::string("aes"));
  Default(Mode, std::string("fast"));
  Default(Conn, 1);
  Default(ScavengeTTL, 600);
  Default(MTU, 1350);
  Default(SndWnd, 128);
  Default(RcvWnd, 512);
  // Zero takes the default error correction; a negative count on either
  // side turns it off (both counts 0), as a server run without FEC needs.
  if (DataShard < 0 || ParityShard < 0) {
    DataShard = 0;
    ParityShard = 0;
  } else {
    // Each count is filled on its own: 5 data shards with parity left at 0 become 5+3.
    Default(DataShard, 10);
    Default(ParityShard, 3);
  }
  Default(Interval, 50);
  Default(SockBuf, 4194304);
  Default(SmuxVer, 1);
  Default(SmuxBuf, 4194304);
  Default(StreamBuf, 2097152);
  Default(KeepAlive, 10);
  struct Preset {
    const char* mode;
    int nodelay, interval, resend, nc;
  };
  static constexpr Preset kPresets[] = {
      {"normal", 0, 40, 2, 1}, {"fast", 0, 30, 2, 1}, {"fast2", 1, 20, 2, 1}, {"fast3", 1, 10, 2, 1}};
  // Runs after the defaults, so an empty Mode has become "fast" and Interval ends at 30, not 50. A
  // mode outside the table keeps the configured timing.
  for (const Preset& p : kPresets) {
    if (Mode == p.mode) {
      NoDelay = p.nodelay;
      Interval = p.interval;
      Resend = p.resend;
      NoCongestion = p.nc;
    }
  }
  if (SmuxVer > 2) {
    log::Warnln("unsupported smux version: %d", SmuxVer);
    SmuxVer = 2;
  }
  // Only warns: AutoExpire at 300 with the default ScavengeTTL of 600 gets here, yet both values
  // stay.
  if (AutoExpire != 0 && ScavengeTTL > AutoExpire) {
    log::Warnln("WARNING: scavengettl is bigger than autoexpire, connections may race hard to use bandwidth.");
    log::Warnln("Try limiting scavengettl to a smaller value.");
  }
}

Error CheckConfig(const Config& c) {
  if (c.Key.empty()) return Error::New("kcptun key missing: both ends must name the same key", ErrorKind::kInvalid);
  // NewBlock would turn an unknown name into AES, so it has to be stopped here.
  if (!KnownCrypt(c.Crypt)) {
    return Errorf(
        "kcptun crypt %s is not supported (aes, aes-128, aes-192, sm4, salsa20, blowfish, twofish, cast5,"
        " 3des, tea, xtea, xor, none, null)",
        c.Crypt);
  }
  if (c.MTU < 64 || c.MTU > 1500) return Errorf("kcptun mtu %d out of range 64-1500", c.MTU);
  if (c.DataShard < 0 || c.ParityShard < 0 || c.DataShard + c.ParityShard > 255) {
    return Errorf("kcptun shards %d+%d out of range", c.DataShard, c.ParityShard);
  }
  if (c.SndWnd < 1 || c.RcvWnd < 1 || c.Conn < 1 || c.Conn > 65535 || c.Interval < 1) {
    return Error::New("kcptun window, conn or interval out of range", ErrorKind::kInvalid);
  }
  // Setting SmuxBuf to 1048576 alone fails, as StreamBuf defaults to 2097152.
  if (c.SmuxBuf < 1 || c.StreamBuf < 1 || c.KeepAlive < 1 || c.StreamBuf > c.SmuxBuf) {
    return Error::New("kcptun smux buffers or keep-alive out of range", ErrorKind::kInvalid);
  }
  return Error();
}

}  // namespace harlix::transport::kcptun
