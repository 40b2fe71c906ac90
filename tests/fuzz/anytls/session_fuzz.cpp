// Fuzz target of the AnyTLS session frame reader: the input is what a
// client sends to a server session after its preamble; the session's
// answers are discarded and every stream it opens is read to its end.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "Harlix/common/runtime/runtime.h"
#include "Harlix/transport/anytls/session.h"
#include "tests/fuzz/input_conn.h"

namespace {

using namespace harlix;

Task<void> Drain(transport::anytls::StreamPtr s) {
  std::byte sink[1024];
  for (;;) {
    auto r = co_await s->Read(sink);
    if (!r) break;
  }
}

Task<void> Serve(std::span<const std::byte> input) {
  auto conn = std::make_shared<fuzz::InputConn>(input);
  auto session = transport::anytls::Session::NewServer(conn, &Drain, transport::anytls::NewDefaultPaddingSlot());
  co_await session->Run();
  session->Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  harlix::BlockOn(Serve(std::as_bytes(std::span(data, size))));
  return 0;
}
