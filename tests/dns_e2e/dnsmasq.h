// dnsmasq as a real upstream of the DNS end-to-end tests.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/tunnel_e2e/child.h"

namespace harlix::e2e {

struct DnsmasqProcess {
  std::unique_ptr<Child> child;  // null when it never answered
  std::uint16_t port = 0;
};

// dnsmasq on a free port of 127.0.0.1 answering only from `args` (and the
// files they name): no upstream, no system hosts, no configuration file. It
// is kept once it answers, over UDP, a name only this process knows: another
// program (a parallel test's server) may hold the port, and its answers must
// not pass for ours. Tried on three ports.
DnsmasqProcess StartDnsmasq(const std::string& program, const TempDir& dir, const std::vector<std::string>& args);

}  // namespace harlix::e2e
