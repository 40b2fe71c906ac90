// The steps of both roads that prepare a connection's record: normalising
// the destination, restoring names behind mapped and fake addresses, and the
// log lines of a made or failed dial.
#pragma once

#include <optional>
#include <string>

#include "Harlix/common/errors/error.h"
#include "Harlix/constant/adapters.h"
#include "Harlix/constant/metadata.h"
#include "Harlix/constant/rule.h"

namespace harlix::tunnel::road {

// Unmaps an IPv4-mapped destination, and moves a host that is an address
// text into the destination IP (clearing the host).
void FixMetadata(constant::Metadata& metadata);

// Restores the host behind a mapped or fake destination address and applies
// hosts aliases. Fails with "fake DNS record %s missing" for a fake address
// whose record is gone.
Error PreHandleMetadata(constant::Metadata& metadata);

// The info line of a made connection.
void LogMetadata(const constant::Metadata& metadata, const constant::Rule* rule, const constant::Connection& conn);
// The warning line of a failed dial attempt.
void LogMetadataErr(const constant::Metadata& metadata, const constant::Rule* rule, const constant::ProxyAdapter& proxy,
                    const Error& err);

// One address of the hosts table's address entry for `host`, picked at
// random; none for an unknown host, an alias entry or an empty host.
std::optional<netip::Addr> HostsAddress(const std::string& host);

// The record an outbound is asked to reach: `metadata` itself, or a copy
// without its host when the address is settled (by the DNS mapping or the
// hosts table), so the outbound connects to the address, not the name.
constant::MetadataPtr DialMetadata(const constant::MetadataPtr& metadata);

// A dump of the whole record, every field by name, for the "not valid" lines.
std::string DumpMetadata(const constant::Metadata& metadata);

// "TCP", "UDP", "ALL" or "INVALID".
std::string NetworkName(const constant::Metadata& metadata);

}  // namespace harlix::tunnel::road
