#include "Harlix/config/listeners.h"

#include "Harlix/common/errors/format.h"
#include "Harlix/common/netip/addr.h"
#include "Harlix/listener/parse/parse.h"
#include "Harlix/log/log.h"

namespace harlix::config {
namespace {

std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  for (;;) {
    auto at = s.find(sep);
    out.emplace_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

std::string TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  auto begin = s.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  return std::string(s.substr(begin, s.find_last_not_of(kSpace) - begin + 1));
}

Result<Tunnel> TunnelFromText(const std::string& text) {
  std::vector<std::string> parts = Split(text, ',');
  for (auto& p : parts) p = TrimSpace(p);
  if (parts.size() < 3 || parts.size() > 4) return Fail(Errorf("invalid tunnel config %s", text));
  Tunnel t;
  t.network = Split(parts[0], '/');
  for (const auto& n : t.network) {
    if (n != "tcp" && n != "udp") return Fail(Errorf("invalid tunnel network %s", n));
  }
  for (int i : {1, 2}) {
    if (!netip::SplitHostPort(parts[i])) return Fail(Errorf("invalid tunnel target or address %s", parts[i]));
  }
  t.address = parts[1];
  t.target = parts[2];
  if (parts.size() == 4) t.proxy = parts[3];
  return t;
}

}  // namespace

Result<Listeners> parseListeners(const RawListeners& raw) {
  Listeners out;
  for (size_t i = 0; i < raw.size(); ++i) {
    auto listener = listener::parse::ParseListener(raw[i]);
    if (!listener) return Fail(Errorf("proxy %d: %w", i, listener.error()));
    const std::string& name = (*listener)->Name();
    if (out.contains(name)) return Fail(Errorf("listener %s is the duplicate name", name));
    out.emplace(name, std::move(*listener));
  }
  return out;
}

Result<Tunnel> UnmarshalTunnel(const structure::Value& entry) {
  if (entry.IsString()) return TunnelFromText(entry.AsString());
  static const structure::Decoder decoder = structure::NewDecoder({.TagKey = "yaml"});
  Tunnel t;
  if (Error e = decoder.DecodeValue("tunnels", entry, t)) return Fail(e);
  return t;
}

void KcptunConfig::FillDefaults() {
  auto text = [](std::string& v, const char* d) {
    if (v.empty()) v = d;
  };
  auto number = [](int& v, int d) {
    if (v == 0) v = d;
  };
  text(Key, "my own passkey");
  text(Crypt, "aes");
  text(Mode, "fast");
  number(Conn, 1);
  number(ScavengeTTL, 600);
  number(MTU, 1350);
  number(SndWnd, 128);
  number(RcvWnd, 512);
  number(DataShard, 10);
  number(ParityShard, 3);
  number(Interval, 50);
  number(SockBuf, 4194304);
  number(SmuxVer, 1);
  number(SmuxBuf, 4194304);
  number(StreamBuf, 2097152);
  number(KeepAlive, 10);

  struct Preset {
    const char* mode;
    int nodelay, interval, resend, nc;
  };
  static constexpr Preset kPresets[] = {
      {"normal", 0, 40, 2, 1}, {"fast", 0, 30, 2, 1}, {"fast2", 1, 20, 2, 1}, {"fast3", 1, 10, 2, 1}};
  for (const auto& p : kPresets) {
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
  if (AutoExpire != 0 && AutoExpire < ScavengeTTL) {
    log::Warnln("WARNING: scavengettl is bigger than autoexpire, connections may race hard to use bandwidth.");
    log::Warnln("Try limiting scavengettl to a smaller value.");
  }
}

}  // namespace harlix::config
