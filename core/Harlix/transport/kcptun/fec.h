// Forward error correction of a kcptun link: every `data` packets are
// followed by `parity` Reed-Solomon parity packets (GF(2^8), Vandermonde
// code made systematic), so a receiver can rebuild lost data packets of a
// group from any `data` packets of it.
//
// Packet form behind the cipher header: sequence id (4 bytes LE), type
// (2 bytes LE: 0xF1 data, 0xF2 parity), then for data the size (2 bytes LE,
// counting itself) and the KCP bytes; for parity the parity bytes.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <vector>

namespace harlix::transport::kcptun {

inline constexpr size_t kFecHeaderSize = 6;
inline constexpr size_t kFecHeaderSizePlus2 = 8;
inline constexpr std::uint16_t kTypeData = 0xF1;
inline constexpr std::uint16_t kTypeParity = 0xF2;

// The Reed-Solomon code of `data` data and `parity` parity shards.
class ReedSolomon {
 public:
  ReedSolomon(int data, int parity);
  // Fills the parity shards from the data shards; all shards have one size.
  void Encode(std::span<const std::span<const std::uint8_t>> data, std::span<std::span<std::uint8_t>> parity) const;
  // Rebuilds the missing data shards (present[i] false) from the present
  // ones; false when fewer than `data` shards are present.
  bool ReconstructData(std::span<std::vector<std::uint8_t>> shards, std::span<bool> present) const;

 private:
  int data_, parity_;
  std::vector<std::vector<std::uint8_t>> matrix_;  // (data+parity) x data
};

// The sending side: stamps headers and makes a group's parity packets.
class FecEncoder {
 public:
  // `header_offset`: bytes in front of the FEC header (the cipher header).
  FecEncoder(int data, int parity, size_t header_offset);
  // `packet` holds header_offset bytes, room for the 8-byte FEC header and
  // the KCP bytes. Stamps the data header; returns the group's parity
  // packets (each with header_offset bytes of room in front) when this
  // packet completed a group.
  std::vector<std::vector<std::byte>> Encode(std::span<std::byte> packet);

 private:
  int data_, parity_;
  size_t header_offset_, payload_offset_;
  std::uint32_t next_ = 0, paws_;
  ReedSolomon rs_;
  std::vector<std::vector<std::uint8_t>> shards_;  // the group's data from the size field on
  size_t max_size_ = 0;
};

// The receiving side: hands data packets on at once, keeps recent groups
// and rebuilds lost data packets once a group has enough shards.
class FecDecoder {
 public:
  FecDecoder(int data, int parity);
  // `packet` starts at the FEC header. Returns the KCP bytes to input: the
  // data packet's own, plus any rebuilt ones. Malformed packets give none.
  std::vector<std::vector<std::byte>> Decode(std::span<const std::byte> packet);

 private:
  struct Group {
    std::vector<std::vector<std::uint8_t>> shards;
    std::vector<bool> present;
    int count = 0;
    bool done = false;
  };
  int data_, parity_;
  ReedSolomon rs_;
  std::map<std::uint32_t, Group> groups_;  // by first sequence id of the group
};

}  // namespace harlix::transport::kcptun
