// The document's `sniffer` section as written, with its defaults
// (`RawSniffer`, the `sniffer` field of the raw configuration record).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace harlix::config {

// One entry of `sniff`, keyed by sniffer name.
struct RawSniffingConfig {
  std::vector<std::string> Ports;    // ports
  std::optional<bool> OverrideDest;  // override-destination; absent: the section's value
};

struct RawSniffer {
  bool Enable = false;                             // enable
  bool OverrideDest = true;                        // override-destination
  std::vector<std::string> Sniffing;               // sniffing (older form)
  std::vector<std::string> ForceDomain;            // force-domain
  std::vector<std::string> SkipSrcAddress;         // skip-src-address
  std::vector<std::string> SkipDstAddress;         // skip-dst-address
  std::vector<std::string> SkipDomain;             // skip-domain
  std::vector<std::string> Ports;                  // port-whitelist (older form)
  bool ForceDnsMapping = true;                     // force-dns-mapping
  bool ParsePureIp = true;                         // parse-pure-ip
  std::map<std::string, RawSniffingConfig> Sniff;  // sniff
};

}  // namespace harlix::config
