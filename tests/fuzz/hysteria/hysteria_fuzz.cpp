// Fuzz target of the Hysteria client's readers. The first byte picks the
// reader: 0 the server hello and 1 the stream response (the rest is the
// stream); 2 a run of datagrams (each a 2-byte length and its bytes),
// unpacked and fed to one reassembly state; 3 a packet to de-obfuscate
// (XPlus with the first 4 bytes as key, and the pass-through one). The same
// for Hysteria2: 4 and 5 its stream request (after the frame type) and
// response, 6 its datagrams, 7 a Salamander packet.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "Harlix/common/net/deadline/pipe.h"
#include "Harlix/common/runtime/runtime.h"
#include "Harlix/testing/testing.h"
#include "Harlix/transport/hysteria/obfs.h"
#include "Harlix/transport/hysteria/protocol.h"
#include "Harlix/transport/hysteria2/protocol.h"
#include "Harlix/transport/hysteria2/salamander.h"

namespace {

using namespace harlix;
namespace hy = transport::hysteria;
namespace h2 = transport::hysteria2;

// Which stream reader a case runs.
enum class Reader { kHello, kResponse, kRequest2, kResponse2 };

Task<void> ReadStream(std::vector<std::byte> input, Reader reader) {
  auto [a, b] = net::deadline::Pipe();
  harlix::testing::Spawn([](net::NetConnPtr a, std::vector<std::byte> in) -> Task<void> {
    co_await net::WriteAll(*a, in);
    a->Close();
  }(a, std::move(input)));
  switch (reader) {
    case Reader::kHello: {
      auto h = co_await hy::ReadServerHello(*b);
      if (h.has_value() && h->message.size() > 65535) std::abort();
      break;
    }
    case Reader::kResponse: {
      auto r = co_await hy::ReadServerResponse(*b);
      if (r.has_value() && r->message.size() > 65535) std::abort();
      break;
    }
    case Reader::kRequest2: {
      auto r = co_await h2::ReadTCPRequest(*b);
      if (r.has_value() && r->size() > h2::kMaxAddressLength) std::abort();
      break;
    }
    case Reader::kResponse2: {
      auto r = co_await h2::ReadTCPResponse(*b);
      if (r.has_value() && r->message.size() > h2::kMaxMessageLength) std::abort();
      break;
    }
  }
  b->Close();
}

void Datagrams(std::span<const std::byte> in) {
  hy::Defragger d;
  while (in.size() >= 2) {
    const size_t n = std::min<size_t>(in.size() - 2, static_cast<size_t>(in[0]) << 8 | static_cast<size_t>(in[1]));
    auto m = hy::Unpack(in.subspan(2, n));
    in = in.subspan(2 + n);
    if (!m.has_value()) continue;
    if (m->HeaderSize() + m->data.size() != n) std::abort();
    auto whole = d.Feed(*m);
    if (whole && whole->data.size() > hy::kMaxReassembled) std::abort();
  }
}

void Datagrams2(std::span<const std::byte> in) {
  h2::Defragger d;
  while (in.size() >= 2) {
    const size_t n = std::min<size_t>(in.size() - 2, static_cast<size_t>(in[0]) << 8 | static_cast<size_t>(in[1]));
    auto m = h2::UnpackUDP(in.subspan(2, n));
    in = in.subspan(2 + n);
    if (!m.has_value()) continue;
    auto whole = d.Feed(*m);
    if (whole && whole->data.size() > hy::kMaxReassembled) std::abort();
  }
}

void Salamander(std::span<const std::byte> in) {
  h2::Salamander s("fuzz");
  std::vector<std::byte> out(in.size());
  const size_t n = s.Deobfuscate(in, out);
  if (n != 0 && n + h2::Salamander::kSaltLen != in.size()) std::abort();
}

void Deobfuscate(std::span<const std::byte> in) {
  if (in.size() < 4) return;
  hy::XPlusObfuscator x(std::vector<std::byte>(in.begin(), in.begin() + 4));
  in = in.subspan(4);
  std::vector<std::byte> out(in.size());
  const size_t n = x.Deobfuscate(in, out);
  if (n != 0 && n + hy::XPlusObfuscator::kSaltLen != in.size()) std::abort();
  // Short outputs are refused, never overrun.
  if (!in.empty()) (void)x.Deobfuscate(in, std::span(out).first(out.size() / 2));
  hy::DummyObfuscator dummy;
  (void)dummy.Deobfuscate(in, out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  if (size == 0) return 0;
  auto in = std::as_bytes(std::span(data + 1, size - 1));
  const std::vector<std::byte> bytes(in.begin(), in.end());
  switch (data[0] % 8) {
    case 0:
      BlockOn(ReadStream(bytes, Reader::kHello));
      break;
    case 1:
      BlockOn(ReadStream(bytes, Reader::kResponse));
      break;
    case 2:
      Datagrams(in);
      break;
    case 3:
      Deobfuscate(in);
      break;
    case 4:
      BlockOn(ReadStream(bytes, Reader::kRequest2));
      break;
    case 5:
      BlockOn(ReadStream(bytes, Reader::kResponse2));
      break;
    case 6:
      Datagrams2(in);
      break;
    default:
      Salamander(in);
  }
  return 0;
}
