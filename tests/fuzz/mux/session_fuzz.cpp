// Fuzz target of the multiplex server's readers: the input is what a client
// sends on a connection to the marker destination (session request, padded
// frames, the multiplexer's frames, stream requests and stream bytes); the
// answers are discarded and every stream and datagram flow is read to its end.
#include <cstddef>
#include <cstdint>
#include <span>

#include "Harlix/common/runtime/runtime.h"
#include "Harlix/transport/mux/server.h"
#include "tests/fuzz/input_conn.h"

namespace {

using namespace harlix;

Task<void> DrainStream(net::NetConnPtr c, net::SocketAddr) {
  std::byte sink[1024];
  for (;;) {
    auto r = co_await c->Read(sink);
    if (!r) break;
  }
  c->Close();
}

Task<void> DrainFlow(net::packet::EnhancePacketConnPtr pc, net::SocketAddr) {
  std::byte sink[2048];
  for (;;) {
    auto r = co_await pc->ReadFrom(sink);
    if (!r) break;
  }
  pc->Close();
}

Task<void> Serve(std::span<const std::byte> input) {
  auto conn = std::make_shared<fuzz::InputConn>(input);
  transport::mux::ServerHandlers handlers{&DrainStream, &DrainFlow};
  const transport::mux::ServerOptions options;
  (void)co_await transport::mux::ServeConn(conn, options, std::move(handlers));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  harlix::BlockOn(Serve(std::as_bytes(std::span(data, size))));
  return 0;
}
