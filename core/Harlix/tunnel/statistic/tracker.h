// Connection trackers: an outbound stream or packet connection wrapped so
// that every byte read and written is counted on the connection's record and,
// when asked, in the manager's totals; the tracker is listed in the manager
// from its making to its Close.
#pragma once

#include <cstdint>
#include <memory>

#include "Harlix/constant/adapters.h"
#include "Harlix/constant/engine_services.h"
#include "Harlix/constant/rule.h"
#include "Harlix/tunnel/statistic/manager.h"

namespace harlix::tunnel::statistic {

// The tracked form of `conn`. Sets the record's remote destination from the
// connection, books the initial counts (in the manager too when
// `push_to_manager`), takes the rule's type name and payload, and joins
// `manager`. The result is both a constant::Conn and a Tracker; it is a
// counting decorator, so copiers that work beneath it still count.
std::shared_ptr<constant::Conn> NewTCPTracker(constant::ConnPtr conn, const ManagerPtr& manager,
                                              const constant::MetadataPtr& metadata, const constant::Rule* rule,
                                              std::int64_t upload_total, std::int64_t download_total,
                                              bool push_to_manager);

// The same for a packet connection.
std::shared_ptr<constant::PacketConn> NewUDPTracker(constant::PacketConnPtr conn, const ManagerPtr& manager,
                                                    const constant::MetadataPtr& metadata, const constant::Rule* rule,
                                                    std::int64_t upload_total, std::int64_t download_total,
                                                    bool push_to_manager);

// The Tracker view of a connection made by NewTCPTracker or NewUDPTracker;
// null for any other connection.
TrackerPtr AsTracker(const std::shared_ptr<constant::Conn>& conn);
TrackerPtr AsTracker(const std::shared_ptr<constant::PacketConn>& conn);

// Inner connections (those the engine opens for itself through a proxy):
// fills in the services record's wrap of them to track them with `manager`,
// without a rule and without counting their bytes in the totals. The engine
// does it with its own manager for the dialers beneath the tunnel.
void TrackInnerWith(constant::EngineServices& services, const ManagerPtr& manager);

}  // namespace harlix::tunnel::statistic
