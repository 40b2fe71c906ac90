// Fuzz target of the engine's TLS client: the input is everything a server
// sends on one connection (its first byte picks the browser hello). The
// client runs its handshake and one read over an in-memory pipe; nothing
// may crash or hang. Seeds: openssl s_server's answers to a browser hello
// (TLS 1.3, TLS 1.2, a retry request).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "Harlix/common/net/deadline/pipe.h"
#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/runtime/sync.h"
#include "Harlix/component/tls/conn.h"
#include "Harlix/testing/testing.h"

namespace {

using namespace harlix;

// The server: drops what the client writes, sends the input, hangs up;
// `done` fires when both are over.
Task<void> Drain(net::NetConnPtr c, std::shared_ptr<Event> done) {
  std::vector<std::byte> sink(4096);
  while (co_await c->Read(sink)) {
  }
  done->Set();
}

Task<void> Server(net::NetConnPtr c, std::vector<std::byte> input, std::shared_ptr<Event> done) {
  auto drained = std::make_shared<Event>();
  harlix::testing::Spawn(Drain(c, drained));
  co_await net::WriteAll(*c, input);
  c->Close();  // also ends the drain
  co_await drained->Wait();
  done->Set();
}

Task<void> Client(std::vector<std::byte> input, std::string profile) {
  auto [client, server] = net::deadline::Pipe();
  auto served = std::make_shared<Event>();
  harlix::testing::Spawn(Server(server, std::move(input), served));
  auto config = std::make_shared<component::tls::Config>();
  config->server_name = "fuzz.test";
  config->insecure_skip_verify = true;
  auto conn = component::tls::UConn::New(client, config, component::tls::GetFingerprint(profile, "").first);
  if (!conn) {
    client->Close();
    co_await served->Wait();
    co_return;
  }
  if (!co_await (*conn)->Handshake()) {
    std::vector<std::byte> buf(1024);
    co_await (*conn)->Read(buf);
  }
  (*conn)->Close();
  co_await served->Wait();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto& names = component::tls::FingerprintNames();
  std::string profile = names[1 + data[0] % (names.size() - 1)];
  if (profile == "randomized") profile = "chrome";
  const auto* p = reinterpret_cast<const std::byte*>(data);
  BlockOn(Client(std::vector<std::byte>(p + 1, p + size), profile));
  return 0;
}
