// Fuzz target of the VLESS server's request reader: the input is what a
// client sends first (version, id, add-ons, command, destination).
#include <cstddef>
#include <cstdint>
#include <span>

#include "Harlix/common/runtime/runtime.h"
#include "Harlix/transport/vless/server.h"
#include "tests/fuzz/input_conn.h"

namespace {

using namespace harlix;

Task<void> Read(std::span<const std::byte> input) {
  auto conn = std::make_shared<fuzz::InputConn>(input);
  auto req = co_await transport::vless::ReadRequest(*conn);
  (void)req;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  harlix::BlockOn(Read(std::as_bytes(std::span(data, size))));
  return 0;
}
