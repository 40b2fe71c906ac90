// Fuzz target of the Trojan server's request reader: the input is what a
// client sends first (key, separator, command, address, separator).
#include <cstddef>
#include <cstdint>
#include <span>

#include "Harlix/common/runtime/runtime.h"
#include "Harlix/listener/trojan/server.h"
#include "tests/fuzz/input_conn.h"

namespace {

using namespace harlix;

Task<void> Read(std::span<const std::byte> input) {
  static const listener::trojan::KeyTable keys = listener::trojan::NewKeyTable({{"alice", "s3cret"}});
  auto conn = std::make_shared<fuzz::InputConn>(input);
  auto req = co_await listener::trojan::ReadRequest(*conn, keys);
  (void)req;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  harlix::BlockOn(Read(std::as_bytes(std::span(data, size))));
  return 0;
}
