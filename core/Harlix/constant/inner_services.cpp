/*
 * Keeps three process-wide hooks and calls through them, answering null or the unwrapped
 * connection while a hook is unset.
 */
#include "Harlix/constant/inner_services.h"

#include <atomic>

namespace harlix::constant {
namespace {

std::atomic<ProxyLookupFunc> g_lookup{nullptr};
std::atomic<TrackInnerConnFunc> g_track_tcp{nullptr};
std::atomic<TrackInnerPacketConnFunc> g_track_udp{nullptr};

}  // namespace

void InstallProxyLookup(ProxyLookupFunc lookup) { g_lookup.store(lookup); }

void InstallInnerTrackers(TrackInnerConnFunc tcp, TrackInnerPacketConnFunc udp) {
  // Two separate stores: a concurrent reader may briefly see the new TCP hook with the old UDP
  // one.
  g_track_tcp.store(tcp);
  g_track_udp.store(udp);
}

ProxyPtr LookupProxy(const std::string& name) {
  // A single load serves both test and call, so an install in between cannot matter.
  const ProxyLookupFunc lookup = g_lookup.load();
  return lookup ? lookup(name) : nullptr;
}

ConnPtr TrackInner(ConnPtr conn, const MetadataPtr& metadata) {
  const TrackInnerConnFunc track = g_track_tcp.load();
  return track ? track(std::move(conn), metadata) : conn;
}

PacketConnPtr TrackInner(PacketConnPtr conn, const MetadataPtr& metadata) {
  const TrackInnerPacketConnFunc track = g_track_udp.load();
  return track ? track(std::move(conn), metadata) : conn;
}

}  // namespace harlix::constant
