// Fuzz target of the stream transports' readers: the input is what a peer
// sends after a WebSocket upgrade (frames read by the server side, whose
// control answers go back to the peer), what a simple-obfs server answers
// (read by the HTTP and TLS client wrappers), and, taken as text, an HTTP
// request head and response head; its leading bytes are also read as a
// gRPC message length. Nothing may crash, hang or deliver more bytes than
// came in.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include "Harlix/common/net/bufio.h"
#include "Harlix/common/net/deadline/pipe.h"
#include "Harlix/common/runtime/runtime.h"
#include "Harlix/testing/testing.h"
#include "Harlix/transport/gun/gun.h"
#include "Harlix/transport/simpleobfs/obfs.h"
#include "Harlix/transport/vmess/http_head.h"
#include "Harlix/transport/vmess/websocket.h"
#include "Harlix/transport/vmess/websocket_frame.h"

namespace {

using namespace harlix;

// What the server answers (the upgrade head, pongs, close frames) is read
// and dropped, so its writes never wait.
Task<void> Drain(net::NetConnPtr c) {
  std::vector<std::byte> sink(4096);
  while (co_await c->Read(sink)) {
  }
}

// The peer: sends the input, then hangs up.
Task<void> Peer(net::NetConnPtr c, std::vector<std::byte> input) {
  harlix::testing::Spawn(Drain(c));
  co_await net::WriteAll(*c, input);
  c->Close();
}

Task<size_t> ServeFrames(std::vector<std::byte> input) {
  auto [server, peer] = net::deadline::Pipe();
  harlix::testing::Spawn(Peer(peer, std::move(input)));
  transport::vmess::ServerRequest req;
  req.Method = "GET";
  req.Target = "/";
  req.Headers["Upgrade"] = {"websocket"};
  req.Headers["Sec-Websocket-Key"] = {"dGhlIHNhbXBsZSBub25jZQ=="};
  req.Conn = server;
  req.Reader = std::make_shared<net::BufferedReader>(server);
  // The answer head goes to the peer first; it drains it with the rest.
  auto up = co_await transport::vmess::StreamUpgradedWebsocketConn(req);
  size_t total = 0;
  if (up) {
    std::vector<std::byte> buf(1000);
    for (;;) {
      auto n = co_await (*up)->Read(buf);
      if (!n || *n == 0) break;
      total += *n;
    }
    (*up)->Close();
  }
  server->Close();
  peer->Close();
  co_return total;
}

// Reads everything a simple-obfs wrapper delivers of what the server sent.
Task<size_t> ReadObfs(bool tls, std::vector<std::byte> input) {
  auto [client, peer] = net::deadline::Pipe();
  harlix::testing::Spawn(Peer(peer, std::move(input)));
  auto obfs = tls ? transport::simpleobfs::NewTLSObfs(client, "a.example")
                  : transport::simpleobfs::NewHTTPObfs(client, "a.example", "80");
  size_t total = 0;
  std::vector<std::byte> buf(700);
  for (;;) {
    auto n = co_await obfs->Read(buf);
    if (!n || *n == 0) break;
    total += *n;
  }
  obfs->Close();
  peer->Close();
  co_return total;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace harlix;
  const auto* bytes = reinterpret_cast<const std::byte*>(data);
  std::vector<std::byte> input(bytes, bytes + size);

  if (auto h = transport::vmess::DecodeFrameHeader(input)) {
    if (h->second > size || h->second > 14) std::abort();
  }
  if (auto v = transport::gun::DecodeVarint(input)) {
    if (v->second == 0 || v->second > 10 || v->second > size) std::abort();
  }
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)transport::vmess::ParseRequestHead(text);
  (void)transport::vmess::ParseResponseHead(text);

  // Payload delivered can never exceed the bytes that came in.
  if (BlockOn(ReadObfs(false, input)) > size) std::abort();
  if (BlockOn(ReadObfs(true, input)) > size) std::abort();
  if (BlockOn(ServeFrames(std::move(input))) > size) std::abort();
  return 0;
}
