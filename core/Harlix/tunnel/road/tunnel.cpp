/*
 * Puts the TCP and UDP roads behind one tunnel interface. A connection is wrapped in a context and
 * awaited until its road finishes, while a datagram is only passed on to the UDP road's queues.
 * Both roads share the statistics manager and the state given to New. The free functions serve a
 * process-wide tunnel built on first use, and decide admission by status and the idle time of a
 * UDP flow.
 */
#include "Harlix/tunnel/road/tunnel.h"

#include <chrono>

#include "Harlix/component/nat/table.h"
#include "Harlix/component/settings/settings.h"
#include "Harlix/context/conn.h"
#include "Harlix/tunnel/road/tcp.h"
#include "Harlix/tunnel/road/udp.h"
#include "Harlix/tunnel/state.h"

namespace harlix::tunnel::road {
namespace {

class Tunnel final : public constant::Tunnel {
 public:
  Tunnel(statistic::ManagerPtr statistics, StatePtr state)
      : statistics_(std::move(statistics)), state_(std::move(state)) {}

  Task<void> HandleTCPConn(net::NetConnPtr conn, constant::MetadataPtr metadata) override {
    co_await road::HandleTCPConn(context::NewConnContext(std::move(conn), std::move(metadata)), statistics_, *state_);
  }

  void HandleUDPPacket(constant::UDPPacketPtr packet, constant::MetadataPtr metadata) override {
    udp_.HandleUDPPacket(std::move(packet), std::move(metadata));
  }

  constant::NatTable& NatTable() override { return *nat_; }

 private:
  const statistic::ManagerPtr statistics_;
  const StatePtr state_;
  // Must stay above udp_: members are built in declaration order, and udp_ takes copies of nat_,
  // statistics_ and state_.
  std::shared_ptr<constant::NatTable> nat_ = component::nat::New();
  UDPRoad udp_{nat_, statistics_, state_};
};

}  // namespace

std::shared_ptr<constant::Tunnel> New(statistic::ManagerPtr statistics, StatePtr state) {
  return std::make_shared<Tunnel>(std::move(statistics), std::move(state));
}

namespace {

struct Unowned {
  statistic::ManagerPtr statistics = statistic::NewProcessManager();
  StatePtr state = std::make_shared<State>();
  // Has to stay last, since it is built from the two members above and shares them.
  std::shared_ptr<constant::Tunnel> tunnel = New(statistics, state);
};

const Unowned& MadeOnFirstUse() {
  // Never destroyed: tasks on the workers may use it until the process ends,
  // and the errors its tasks hold must not outlive the error sentinels.
  static const auto* made = new Unowned();
  return *made;
}

}  // namespace

std::shared_ptr<constant::Tunnel> Default() { return MadeOnFirstUse().tunnel; }

const statistic::ManagerPtr& DefaultStatistics() { return MadeOnFirstUse().statistics; }

State& DefaultState() { return *MadeOnFirstUse().state; }

// Under kInner only kINNER connections pass; a status other than kRunning and kInner admits
// nothing.
bool IsHandle(const State& state, constant::Type type) {
  const mode::TunnelStatus status = state.Status();
  return status == mode::TunnelStatus::kRunning ||
         (status == mode::TunnelStatus::kInner && type == constant::Type::kINNER);
}

Duration UDPTimeout() { return std::chrono::duration_cast<Duration>(component::settings::Current()->UDPTimeout); }
Duration UDPTimeout(const constant::PacketAdapter& packet) {
  const Duration own = packet.IdleTimeout();
  // Zero or less counts as unset: an own time of 30s gives 30s, 0 gives the settings' value.
  return own > Duration::zero() ? own : UDPTimeout();
}

}  // namespace harlix::tunnel::road
