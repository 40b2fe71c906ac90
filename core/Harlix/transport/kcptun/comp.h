// The compression layer of a kcptun session: the byte stream in the Snappy
// framing format (a stream identifier, then chunks of at most 64 KiB, each
// compressed or stored, with a masked CRC-32C of its bytes).
#pragma once

#include <vector>

#include "Harlix/common/net/decorator.h"

namespace harlix::transport::kcptun {

// The most compressed bytes a chunk of this format may hold.
inline constexpr size_t kMaxChunkBody = 4 + 76490;

class CompStream final : public net::PassThroughConn {
 public:
  explicit CompStream(net::NetConnPtr conn) : PassThroughConn(std::move(conn)) {}

  // Compresses all of `b` and writes it as one or more chunks.
  Task<Result<size_t>> Write(std::span<const std::byte> b) override;
  // Delivers decompressed bytes; a damaged stream fails the read.
  Task<Result<size_t>> Read(std::span<std::byte> b) override;

  bool ReaderReplaceable() const override { return false; }
  bool WriterReplaceable() const override { return false; }

 private:
  bool wrote_header_ = false;
  bool read_header_ = false;
  std::vector<std::byte> out_;  // decoded bytes not delivered yet
  size_t out_at_ = 0;
};

// Decodes one chunk body of type `type` into `out` (appended); false when
// the chunk is damaged. Stream identifiers and skippable chunks add nothing.
bool DecodeChunk(std::uint8_t type, std::span<const std::byte> body, std::vector<std::byte>& out);

// The masked CRC-32C the format stores.
std::uint32_t MaskedCrc32c(std::span<const std::byte> b);

}  // namespace harlix::transport::kcptun
