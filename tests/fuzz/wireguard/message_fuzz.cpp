// Fuzz target of the WireGuard message reader: the input is a run of
// datagrams (each a 2-byte big-endian length, then its bytes) that arrive at
// two devices, a plain one and an AmneziaWG one, each of which has just
// finished a real handshake with a partner, so that a datagram naming a live
// session index reaches the transport path too.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include "Harlix/transport/wireguard/device.h"

namespace {

using namespace harlix;
using namespace harlix::transport::wireguard;

struct Pair {
  explicit Pair(bool amnezia) {
    for (int i = 0; i < 2; ++i) {
      Key priv{};
      priv[0] = static_cast<std::uint8_t>(8 * (i + 1) + (amnezia ? 64 : 0));
      keys[i] = priv;
      dev[i] = std::make_unique<Device>(
          DeviceCallbacks{.send = [this, i](std::vector<std::uint8_t> m,
                                            const netip::AddrPort&) { queue[1 - i].push_back(std::move(m)); },
                          .deliver = {},
                          .log = {},
                          .now = {}},
          amnezia);
    }
    const std::string awg = amnezia ? "jc=2\njmin=10\njmax=20\ns1=5\ns2=7\nh1=11\nh2=22\nh3=33\nh4=44\n" : "";
    for (int i = 0; i < 2; ++i) {
      dev[i]->IpcSet("private_key=" + KeyToHex(keys[i]) + "\n" + awg + "public_key=" +
                     KeyToHex(PublicKey(keys[1 - i])) + "\nendpoint=192.0.2.1:1\nallowed_ip=0.0.0.0/0\n");
    }
    std::vector<std::uint8_t> ping(28, 0);
    ping[0] = 0x45;
    ping[3] = 28;
    dev[0]->Send(ping);
    for (int round = 0; round < 4; ++round) {
      for (int i = 0; i < 2; ++i) {
        while (!queue[i].empty()) {
          auto m = std::move(queue[i].front());
          queue[i].pop_front();
          dev[i]->Receive(m, *netip::AddrPort::Parse("192.0.2.1:1"));
        }
      }
    }
  }
  Key keys[2];
  std::unique_ptr<Device> dev[2];
  std::deque<std::vector<std::uint8_t>> queue[2];
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Pair plain(false), obfuscated(true);
  const auto from = *netip::AddrPort::Parse("192.0.2.1:1");
  std::span<const std::uint8_t> in(data, size);
  while (in.size() >= 2) {
    size_t n = std::min<size_t>(size_t(in[0]) << 8 | in[1], in.size() - 2);
    auto msg = in.subspan(2, n);
    in = in.subspan(2 + n);
    for (Pair* p : {&plain, &obfuscated}) {
      p->dev[0]->Receive(msg, from);
      p->dev[1]->Receive(msg, from);
      p->queue[0].clear();
      p->queue[1].clear();
    }
  }
  return 0;
}
