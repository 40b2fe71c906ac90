// Fuzz target of the mieru segment reader and what reads through it: the
// client's side of a UDP association (its answer, then framed datagrams).
// The first input byte chooses the form of the rest: odd, the bytes go to
// the reader as they are (they rarely open); even, the rest is a list of
// 32-byte metadata blocks, each followed by as many payload bytes as its
// length field says (or what is left), which the target seals with the
// reader's key in order, so the checks behind the cipher are reached.
#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "Harlix/common/runtime/runtime.h"
#include "Harlix/transport/mieru/packet.h"
#include "Harlix/transport/mieru/stream.h"
#include "tests/fuzz/input_conn.h"

namespace {

using namespace harlix;
namespace mieru = transport::mieru;

constexpr std::uint32_t kSessionId = 1;

mieru::Key FuzzKey() {
  mieru::Key k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i);
  return k;
}

void Seal(const mieru::Key& key, mieru::Nonce& nonce, std::span<const std::uint8_t> plain,
          std::vector<std::byte>& out) {
  const size_t at = out.size();
  out.resize(at + plain.size() + mieru::kTagSize);
  unsigned long long len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(reinterpret_cast<std::uint8_t*>(out.data() + at), &len, plain.data(),
                                             plain.size(), nullptr, 0, nullptr, nonce.data(), key.data());
  sodium_increment(nonce.data(), nonce.size());
}

std::vector<std::byte> Wire(std::span<const std::uint8_t> in, const mieru::Key& key) {
  std::vector<std::byte> wire(mieru::kNonceSize);  // a nonce of zeros
  mieru::Nonce nonce{};
  while (!in.empty()) {
    const auto block = in.first(std::min(in.size(), mieru::kMetadataSize));
    std::array<std::uint8_t, mieru::kMetadataSize> meta{};
    std::copy(block.begin(), block.end(), meta.begin());
    in = in.subspan(block.size());
    Seal(key, nonce, meta, wire);
    const size_t declared = (size_t{meta[11]} << 8) | meta[12];
    const auto payload = in.first(std::min(in.size(), declared));
    in = in.subspan(payload.size());
    if (!payload.empty()) Seal(key, nonce, payload, wire);
  }
  return wire;
}

Task<void> ReadAll(std::vector<std::byte> wire, mieru::Key key) {
  auto conn = std::make_shared<fuzz::InputConn>(wire);
  auto stream = std::make_shared<mieru::Stream>(conn, kSessionId, mieru::SegmentWriter(key),
                                                std::make_shared<mieru::SegmentReader>(std::vector<mieru::Key>{key}));
  stream->ExpectAnswer();
  mieru::PacketConn pc(stream);
  std::vector<std::byte> buf(2048);
  for (int i = 0; i < 1000; ++i) {
    auto r = co_await pc.ReadFrom(buf);
    if (!r) break;
  }
  stream->Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if (sodium_init() < 0) return 0;
  const mieru::Key key = FuzzKey();
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  std::vector<std::byte> wire;
  if (data[0] & 1) {
    const auto raw = std::as_bytes(rest);
    wire.assign(raw.begin(), raw.end());
  } else {
    wire = Wire(rest, key);
  }
  harlix::BlockOn(ReadAll(std::move(wire), key));
  return 0;
}
