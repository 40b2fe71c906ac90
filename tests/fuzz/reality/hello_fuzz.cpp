// Fuzz target of the REALITY listener's reader of a client's first bytes:
// the input is what a client sends before the server answers. It is cut
// into records, the hello read from them and put through the
// authentication of a fixed server; nothing may crash or read out of
// bounds. Seeds: the hellos of openssl s_client, curl and the engine's
// REALITY client, and the first bytes of a plain HTTP request.
#include <cstddef>
#include <cstdint>

#include "Harlix/component/tls/reality.h"
#include "Harlix/component/tls/server.h"

using namespace harlix::component::tls;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const RealityServerConfig config = [] {
    RealityServerConfig c;
    c.private_key = Bytes(32, 0x42);
    c.server_names = {"site.loopback.test", "localhost"};
    c.short_ids = {ShortId{}, ShortId{0x01, 0x23, 0xab, 0xcd}};
    c.max_time_difference = std::chrono::seconds(60);
    return c;
  }();
  const ByteView input(data, size);
  // As the listener reads: growing prefixes until the hello is whole.
  Bytes message;
  for (std::size_t n = 0; n <= size; n += n < 64 ? 1 : 61) {
    auto whole = ClientHelloFromRecords(input.first(n), &message);
    if (!whole || *whole != 0) break;
  }
  auto hello = ParseClientHello(message);
  if (hello) RealityAuthenticate(config, *hello);
  ParseClientHello(input);  // a hello message without its records
  return 0;
}
