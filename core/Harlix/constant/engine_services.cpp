/*
 * Holds the process-wide service record in one slot and gives access to it. Publishing swaps in a
 * whole new immutable record, so a reader that already holds the old one keeps a consistent view.
 * The lookup and tracking helpers load the record on every call and fall back to null or the
 * unchanged connection when a service is absent.
 */
#include "Harlix/constant/engine_services.h"

#include <utility>

#include "Harlix/common/atomic/shared_value.h"

namespace harlix::constant {
namespace {

common::atomic::SharedValue<EngineServices>& Slot() {
  static auto* slot = new common::atomic::SharedValue<EngineServices>(std::make_shared<const EngineServices>());
  return *slot;  // lives for the whole process: tasks may read it until the end
}

}  // namespace

EngineServicesPtr Services() { return Slot().LoadBox(); }

void PublishServices(EngineServices services) {
  Slot().StoreBox(std::make_shared<const EngineServices>(std::move(services)));
}

ServicesOverride::ServicesOverride(const std::function<void(EngineServices&)>& change) : previous_(Services()) {
  // Records in force are const, so the change is made on a copy and previous_ stays as it was.
  EngineServices next = *previous_;
  change(next);
  PublishServices(std::move(next));
}

// Overrides must end in reverse order of creation: if the outer one went first, the inner one
// would then put the outer's record back in force.
ServicesOverride::~ServicesOverride() { Slot().StoreBox(previous_); }

std::shared_ptr<tunnel::statistic::Manager> Statistics() { return Services()->statistics; }

std::shared_ptr<tunnel::State> TunnelState() { return Services()->tunnel_state; }

ProxyPtr LookupProxy(const std::string& name) {
  // Holding the record keeps the function alive during the call, even if another record is
  // published meanwhile.
  const EngineServicesPtr services = Services();
  return services->lookup_proxy ? services->lookup_proxy(name) : nullptr;
}

ConnPtr TrackInner(ConnPtr conn, const MetadataPtr& metadata) {
  const EngineServicesPtr services = Services();
  // Only the chosen branch is evaluated, so `conn` has not been moved from when it is returned
  // unwrapped.
  return services->track_inner_conn ? services->track_inner_conn(std::move(conn), metadata) : conn;
}

PacketConnPtr TrackInner(PacketConnPtr conn, const MetadataPtr& metadata) {
  const EngineServicesPtr services = Services();
  return services->track_inner_packet_conn ? services->track_inner_packet_conn(std::move(conn), metadata) : conn;
}

}  // namespace harlix::constant
