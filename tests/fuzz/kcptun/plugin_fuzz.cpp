// Fuzz target of the Shadowsocks plug-ins' readers of peer bytes: the input
// is what a v2ray-plugin server sends (read by the Mux.Cool client), a
// Snappy-framed stream (read by the kcptun compression layer), one FEC
// packet after a few good ones, and a KCP packet. Nothing may crash, hang,
// or deliver stream payload beyond what came in.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "Harlix/common/net/deadline/pipe.h"
#include "Harlix/common/runtime/runtime.h"
#include "Harlix/testing/testing.h"
#include "Harlix/transport/kcptun/comp.h"
#include "Harlix/transport/kcptun/fec.h"
#include "Harlix/transport/kcptun/kcp.h"
#include "Harlix/transport/v2rayplugin/mux.h"

namespace {

using namespace harlix;

Task<void> Peer(net::NetConnPtr c, std::vector<std::byte> input) {
  co_await net::WriteAll(*c, input);
  c->Close();
}

// Everything `reader` (a wrapper of `raw`) delivers of what the peer sent.
// The pipe ends are closed directly, so no wrapper leaves a closing task
// running past the input.
Task<size_t> ReadAll(net::NetConnPtr reader, net::NetConnPtr raw, net::NetConnPtr peer, std::vector<std::byte> input) {
  harlix::testing::Spawn(Peer(peer, std::move(input)));
  size_t total = 0;
  std::vector<std::byte> buf(700);
  for (;;) {
    auto n = co_await reader->Read(buf);
    if (!n || *n == 0) break;
    total += *n;
  }
  raw->Close();
  peer->Close();
  co_return total;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace harlix;
  using namespace harlix::transport::kcptun;
  const auto* bytes = reinterpret_cast<const std::byte*>(data);
  std::vector<std::byte> input(bytes, bytes + size);

  {
    auto [client, peer] = net::deadline::Pipe();
    auto mux = transport::v2rayplugin::NewMux(client, 0, 0, "127.0.0.1", "");
    if (BlockOn(ReadAll(mux, client, peer, input)) > size) std::abort();
  }
  {
    // Each chunk holds at most 64 KiB of decoded bytes and takes at least
    // four bytes of header.
    auto [client, peer] = net::deadline::Pipe();
    auto comp = std::make_shared<CompStream>(client);
    if (BlockOn(ReadAll(comp, client, peer, input)) > (size / 4 + 1) * 65536) std::abort();
  }
  {
    FecDecoder dec(3, 2);
    for (std::uint32_t seq = 0; seq < 2; ++seq) {
      std::vector<std::byte> good(8 + 30, std::byte{0x41});
      good[0] = static_cast<std::byte>(seq);
      good[4] = std::byte{0xF1};
      good[6] = std::byte{32};
      (void)dec.Decode(good);
    }
    for (const auto& k : dec.Decode(input)) {
      if (k.size() > size + 65536) std::abort();
    }
  }
  {
    std::vector<std::vector<std::byte>> out;
    Kcp kcp(Kcp::PeekConv(input), [&](std::span<const std::byte> p) { out.emplace_back(p.begin(), p.end()); });
    (void)kcp.Input(input, 1000);
    std::vector<std::byte> buf(4096);
    size_t got = 0;
    while (size_t n = kcp.Recv(buf)) got += n;
    if (got > size) std::abort();
    kcp.Flush(1010);
  }
  return 0;
}
