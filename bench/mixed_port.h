// The engine's mixed port on a loopback port of its own, over the default
// tunnel, for the benchmarks that measure a path against it. Exits the
// program when it cannot listen: a benchmark without its baseline has
// nothing to report.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "Harlix/adapter/inbound/addition.h"
#include "Harlix/listener/mixed/mixed.h"
#include "Harlix/tunnel/road/tunnel.h"

namespace harlix::bench {

inline std::unique_ptr<listener::server::Listener> StartMixedPort(adapter::inbound::Additions additions = {}) {
  listener::config::AuthServer cfg;
  cfg.enable = true;
  cfg.listen = "127.0.0.1:0";
  auto mixed = listener::mixed::NewWithConfig(cfg, tunnel::road::Default(), std::move(additions));
  if (!mixed) {
    std::fprintf(stderr, "mixed listener: %s\n", mixed.error().Text().c_str());
    std::exit(1);
  }
  return std::move(*mixed);
}

}  // namespace harlix::bench
