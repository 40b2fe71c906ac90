// Fuzz target of one whole connection on the mixed port: the first byte
// picks SOCKS4, SOCKS5 or HTTP, and every handler runs on the client's
// bytes to their end against a tunnel that refuses everything it is handed.
#include <cstddef>
#include <cstdint>
#include <string>

#include "Harlix/common/runtime/runtime.h"
#include "Harlix/component/nat/table.h"
#include "Harlix/listener/mixed/mixed.h"
#include "Harlix/transport/socks5/script_conn.h"

namespace {

class RefusingTunnel final : public harlix::constant::Tunnel {
 public:
  harlix::Task<void> HandleTCPConn(harlix::net::NetConnPtr conn, harlix::constant::MetadataPtr) override {
    conn->Close();
    co_return;
  }
  void HandleUDPPacket(harlix::constant::UDPPacketPtr packet, harlix::constant::MetadataPtr) override {
    packet->Drop();
  }
  harlix::constant::NatTable& NatTable() override { return *nat_; }

 private:
  std::shared_ptr<harlix::component::nat::Table> nat_ = harlix::component::nat::New();
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto tunnel = std::make_shared<RefusingTunnel>();
  static const auto additions = std::make_shared<const harlix::adapter::inbound::Additions>();
  auto conn =
      std::make_shared<harlix::transport::socks5::ScriptConn>(std::string(reinterpret_cast<const char*>(data), size));
  const auto store = size > 0 && (data[size - 1] & 1)
                         ? harlix::listener::auth::NewAuthStore(harlix::component::auth::NewAuthenticator({{"u", "p"}}))
                         : harlix::listener::auth::Nil();
  harlix::BlockOnVoid(harlix::listener::mixed::HandleConn(conn, tunnel, store, additions));
  return 0;
}
