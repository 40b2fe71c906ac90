// What the dialers beneath the tunnel (the dialer through a named proxy) need
// from it: the live proxy table by name, and the statistics wrap of inner
// connections. The tunnel and its statistics package install these when they
// are linked in; without them a name finds nothing and nothing is tracked.
// Plain function pointers, so installing and reading need no ordering of
// static initialisation.
#pragma once

#include <string>

#include "Harlix/constant/adapters.h"
#include "Harlix/constant/metadata.h"

namespace harlix::constant {

using ProxyLookupFunc = ProxyPtr (*)(const std::string& name);
using TrackInnerConnFunc = ConnPtr (*)(ConnPtr conn, const MetadataPtr& metadata);
using TrackInnerPacketConnFunc = PacketConnPtr (*)(PacketConnPtr conn, const MetadataPtr& metadata);

void InstallProxyLookup(ProxyLookupFunc lookup);
void InstallInnerTrackers(TrackInnerConnFunc tcp, TrackInnerPacketConnFunc udp);

// The live proxy or group of `name`; null when there is none.
ProxyPtr LookupProxy(const std::string& name);
// `conn` wrapped for the connection statistics, or unchanged.
ConnPtr TrackInner(ConnPtr conn, const MetadataPtr& metadata);
PacketConnPtr TrackInner(PacketConnPtr conn, const MetadataPtr& metadata);

}  // namespace harlix::constant
