// The listener manager's TUN slot (the top-level `tun` settings): at most
// one TUN listener, kept across an apply with equal settings, recreated
// otherwise. Failures are logged, never returned.
#pragma once

#include <memory>

#include "Harlix/constant/tunnel.h"
#include "Harlix/listener/config/tun.h"

namespace harlix::listener::sing_tun {

void ReCreateTun(config::Tun tun, std::shared_ptr<constant::Tunnel> tunnel);
// The running TUN's settings, else those of the latest recreation (with
// `Enable` cleared when it failed).
config::Tun GetTunConf();
// Closes the running TUN.
void StopTun();

}  // namespace harlix::listener::sing_tun
