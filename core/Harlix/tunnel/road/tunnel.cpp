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
  Task<void> HandleTCPConn(net::NetConnPtr conn, constant::MetadataPtr metadata) override {
    co_await road::HandleTCPConn(context::NewConnContext(std::move(conn), std::move(metadata)));
  }

  void HandleUDPPacket(constant::UDPPacketPtr packet, constant::MetadataPtr metadata) override {
    udp_.HandleUDPPacket(std::move(packet), std::move(metadata));
  }

  constant::NatTable& NatTable() override { return *nat_; }

 private:
  std::shared_ptr<constant::NatTable> nat_ = component::nat::New();
  UDPRoad udp_{nat_};
};

}  // namespace

std::shared_ptr<constant::Tunnel> Default() {
  // Never destroyed: tasks on the workers may use it until the process ends,
  // and the errors its tasks hold must not outlive the error sentinels.
  static const auto* tunnel = new std::shared_ptr<constant::Tunnel>(std::make_shared<Tunnel>());
  return *tunnel;
}

bool IsHandle(constant::Type type) {
  const mode::TunnelStatus status = Status();
  return status == mode::TunnelStatus::kRunning ||
         (status == mode::TunnelStatus::kInner && type == constant::Type::kINNER);
}

Duration UDPTimeout() { return std::chrono::duration_cast<Duration>(component::settings::Current()->UDPTimeout); }

}  // namespace harlix::tunnel::road
