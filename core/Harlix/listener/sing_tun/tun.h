// The TUN inbound: opens the device with its addresses, MTU and routes, runs
// a network stack over it whose connections and datagrams reach the tunnel
// as inbound type TUN (DNS hijack and ICMP through the TUN handler), and,
// with auto-route or auto-detect-interface, watches the default interface
// so the engine's own connections leave by the physical one.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Harlix/adapter/inbound/addition.h"
#include "Harlix/component/dialer/options.h"
#include "Harlix/component/tun/device.h"
#include "Harlix/component/tun/monitor.h"
#include "Harlix/component/tun/stack.h"
#include "Harlix/constant/tunnel.h"
#include "Harlix/listener/config/tun.h"
#include "Harlix/listener/sing_tun/handler.h"

namespace harlix::listener::sing_tun {

class Listener {
 public:
  // Opens the TUN `options` describe; on failure everything started so far
  // is closed again. Without additions its connections are named
  // "DEFAULT-TUN".
  static Result<std::unique_ptr<Listener>> New(std::shared_ptr<constant::Tunnel> tunnel,
                                               adapter::inbound::Additions additions, config::Tun options);
  ~Listener();

  // Releases the engine-wide hooks it holds, then the stack, the device and
  // the monitors; the error of the last close that failed.
  Error Close();
  const std::string& Address() const { return addrStr; }
  // Puts the engine-wide routing mark and interface finder back when a
  // configuration apply cleared them (compare and swap: a value set by
  // someone else stays).
  void OnReload();
  // The settings as used (device name chosen, defaults filled).
  const config::Tun& Config() const { return options; }

  bool closed = false;
  config::Tun options;
  std::shared_ptr<ListenerHandler> handler;
  std::string tunName;
  std::string addrStr;
  component::tun::DevicePtr tunIf;
  std::unique_ptr<component::tun::Stack> tunStack;
  std::shared_ptr<component::tun::NetworkUpdateMonitor> networkUpdateMonitor;
  std::shared_ptr<component::tun::DefaultInterfaceMonitor> defaultInterfaceMonitor;
  std::int32_t autoRedirectOutputMark = 0;
  // The engine interface finder this TUN installed (cDialerInterfaceFinder).
  std::shared_ptr<sing_tun::cDialerInterfaceFinder> cDialerFinder;
  std::vector<std::string> dnsServerIp;

 private:
  Listener() = default;
};

// The device name for `name`: the smallest "utun<n>" that no interface of
// the system has ("utun" when the interfaces cannot be listed).
std::string CalculateInterfaceName(const std::string& name);
// Whether `name` is "utun" followed by a 16-bit signed decimal number; logs
// a warning and refuses it otherwise.
bool checkTunName(const std::string& name);
// The same choice over a given list of interface names (for tests).
std::string CalculateInterfaceNameFrom(const std::vector<std::string>& names);

// Appends the ranges "start:end" of `texts` to `ranges`.
Result<std::vector<component::tun::Range>> parseRange(std::vector<component::tun::Range> ranges,
                                                      const std::vector<std::string>& texts);

}  // namespace harlix::listener::sing_tun
