// Fuzz target of the TUN stack's input: any bytes read from the device are
// served by the System stack (whose kernel listener sits on loopback here)
// without reading past the packet or writing a malformed one back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "Harlix/component/tun/packet.h"
#include "Harlix/component/tun/stack.h"

namespace {

using namespace harlix;
using namespace harlix::component::tun;

// Every packet the stack writes back must parse again.
class CheckingDevice final : public Device {
 public:
  const std::string& Name() const override { return name_; }
  int Index() const override { return 0; }
  std::uint32_t MTU() const override { return 9000; }
  Result<size_t> Read(std::span<std::byte>) override { return Fail(errors::Closed()); }
  Error Write(std::span<const std::byte> packet) override {
    if (!ParsePacket(packet)) std::abort();
    return {};
  }
  Error Close() override { return {}; }

 private:
  std::string name_ = "fuzz0";
};

// Echoes every datagram and lets the stack answer every echo.
class EchoHandler final : public Handler {
 public:
  Task<Error> NewConnection(net::NetConnPtr, netip::AddrPort, netip::AddrPort) override { co_return Error(); }
  void NewPacket(std::span<const std::byte> payload, netip::AddrPort, netip::AddrPort destination,
                 PacketWriterPtr writer) override {
    writer->WritePacket(payload, destination);
  }
  Result<DirectRoutePtr> PrepareConnection(const std::string&, netip::AddrPort, netip::AddrPort, EchoReplySink,
                                           Duration) override {
    return DirectRoutePtr();
  }
  void NewError(const Error&) override {}
};

// Owned for the whole run and closed at exit, which joins the stack's device
// readers (they end at once: the device has nothing to read).
Stack& TheStack() {
  static const std::unique_ptr<Stack> stack = [] {
    StackOptions o;
    o.device = std::make_shared<CheckingDevice>();
    o.handler = std::make_shared<EchoHandler>();
    o.device_options.inet4_address = {*netip::Prefix::Parse("127.0.0.1/8")};
    o.tcp_nat_capacity = 64;
    o.icmp_flow_capacity = 64;
    auto s = NewStack("system", std::move(o));
    if (!s || (*s)->Start()) std::abort();
    return std::move(*s);
  }();
  return *stack;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::byte> packet(reinterpret_cast<const std::byte*>(data),
                                reinterpret_cast<const std::byte*>(data) + size);
  if (auto v = ParsePacket(packet)) {
    if (v->length > packet.size() || v->transport_offset > v->length) std::abort();
  }
  TheStack().HandlePacket(packet);
  return 0;
}
