/*
 * Protects packets against loss with Reed-Solomon parity over GF(2^8). The encoder numbers each
 * data packet, keeps a copy of it, and once a group is full turns the copies into parity packets
 * that take the next numbers. The decoder gets a packet's group and its place there from the
 * number alone, hands data on at once, and solves for missing data shards when enough of a group
 * has arrived. Both sides therefore need the same data and parity counts. Each object keeps group
 * state between calls, so the encoder must see packets in the order they are numbered.
 */
#include "Harlix/transport/kcptun/fec.h"

#include <array>
#include <cstring>
#include <stdexcept>

namespace harlix::transport::kcptun {
namespace {

// Powers of 2 modulo 0x11D and their logarithms, so that a product becomes a sum of logs. log[0]
// stays 0 as a filler, since zero has no logarithm; callers must handle zero first.
struct Tables {
  std::array<std::uint8_t, 256> log{};
  std::array<std::uint8_t, 512> exp{};
  Tables() {
    int x = 1;
    for (int i = 0; i < 255; ++i) {
      exp[i] = static_cast<std::uint8_t>(x);
      log[x] = static_cast<std::uint8_t>(i);
      x <<= 1;
      if (x & 0x100) x ^= 0x11D;
    }
    // Two logs add up to at most 508, so repeating the cycle of 255 spares the lookup a modulo.
    for (int i = 255; i < 512; ++i) exp[i] = exp[i - 255];
  }
};

const Tables& GF() {
  static const Tables t;
  return t;
}

std::uint8_t Mul(std::uint8_t a, std::uint8_t b) {
  if (a == 0 || b == 0) return 0;
  // For example 2 times 0x80 has logs 1 + 7 = 8, and exp[8] is 0x100 ^ 0x11D = 0x1D.
  return GF().exp[GF().log[a] + GF().log[b]];
}

// Requires a nonzero b. The added 255 keeps the index positive when b has the larger log; it stays
// within 1 to 509.
std::uint8_t Div(std::uint8_t a, std::uint8_t b) {
  if (a == 0) return 0;
  return GF().exp[GF().log[a] + 255 - GF().log[b]];
}

std::uint8_t Exp(std::uint8_t a, int n) {
  // Tested before a == 0 so that 0 to the power 0 is 1, which makes row 0 of the Vandermonde
  // matrix 1, 0, 0 and so on.
  if (n == 0) return 1;
  if (a == 0) return 0;
  return GF().exp[(GF().log[a] * n) % 255];
}

using Matrix = std::vector<std::vector<std::uint8_t>>;

// Gauss-Jordan inversion of a square matrix; false when singular.
bool Invert(Matrix m, Matrix& out) {
  const size_t n = m.size();
  out.assign(n, std::vector<std::uint8_t>(n, 0));
  for (size_t i = 0; i < n; ++i) out[i][i] = 1;
  // Row steps that turn m into the identity are applied to out as well, which turns out from the
  // identity into the inverse. m is a by-value copy, so the caller's matrix survives.
  for (size_t c = 0; c < n; ++c) {
    // A zero on the diagonal cannot be divided by, so a lower row with a nonzero entry is swapped
    // in.
    size_t p = c;
    while (p < n && m[p][c] == 0) ++p;
    if (p == n) return false;
    std::swap(m[p], m[c]);
    std::swap(out[p], out[c]);
    const std::uint8_t inv = Div(1, m[c][c]);
    for (size_t k = 0; k < n; ++k) {
      m[c][k] = Mul(m[c][k], inv);
      out[c][k] = Mul(out[c][k], inv);
    }
    for (size_t r = 0; r < n; ++r) {
      if (r == c || m[r][c] == 0) continue;
      const std::uint8_t f = m[r][c];
      for (size_t k = 0; k < n; ++k) {
        // Subtraction in this field is XOR, so this clears column c in row r.
        m[r][k] ^= Mul(f, m[c][k]);
        out[r][k] ^= Mul(f, out[c][k]);
      }
    }
  }
  return true;
}

// out ^= coef * in, over a shard.
void MulAdd(std::uint8_t coef, std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  if (coef == 0) return;
  const auto& t = GF();
  const int lc = t.log[coef];
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != 0) out[i] ^= t.exp[lc + t.log[in[i]]];
  }
}

std::uint32_t LE32(const std::byte* p) {
  return std::to_integer<std::uint32_t>(p[0]) | std::to_integer<std::uint32_t>(p[1]) << 8 |
         std::to_integer<std::uint32_t>(p[2]) << 16 | std::to_integer<std::uint32_t>(p[3]) << 24;
}
std::uint16_t LE16(const std::byte* p) {
  return static_cast<std::uint16_t>(std::to_integer<unsigned>(p[0]) | std::to_integer<unsigned>(p[1]) << 8);
}
void PutLE32(std::byte* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::byte>(v >> (8 * i));
}
void PutLE16(std::byte* p, std::uint16_t v) {
  p[0] = static_cast<std::byte>(v);
  p[1] = static_cast<std::byte>(v >> 8);
}

}  // namespace

ReedSolomon::ReedSolomon(int data, int parity) : data_(data), parity_(parity) {
  if (data <= 0 || parity <= 0) return;
  const int total = data + parity;
  Matrix vm(total, std::vector<std::uint8_t>(data));
  for (int r = 0; r < total; ++r) {
    for (int c = 0; c < data; ++c) vm[r][c] = Exp(static_cast<std::uint8_t>(r), c);
  }
  // Multiplying by the inverse of the top square makes the first `data` rows the identity, so data
  // shards travel unchanged. With 2 data and 1 parity the rows 1,0 / 1,1 / 1,2 become 1,0 / 0,1 /
  // 3,2, so the parity shard is 3*d0 ^ 2*d1.
  Matrix top(vm.begin(), vm.begin() + data), inv;
  Invert(top, inv);
  matrix_.assign(total, std::vector<std::uint8_t>(data, 0));
  for (int r = 0; r < total; ++r) {
    for (int c = 0; c < data; ++c) {
      std::uint8_t v = 0;
      for (int k = 0; k < data; ++k) v ^= Mul(vm[r][k], inv[k][c]);
      matrix_[r][c] = v;
    }
  }
}

void ReedSolomon::Encode(std::span<const std::span<const std::uint8_t>> data,
                         std::span<std::span<std::uint8_t>> parity) const {
  for (int p = 0; p < parity_; ++p) {
    std::fill(parity[p].begin(), parity[p].end(), 0);
    for (int d = 0; d < data_; ++d) MulAdd(matrix_[data_ + p][d], data[d], parity[p]);
  }
}

bool ReedSolomon::ReconstructData(std::span<std::vector<std::uint8_t>> shards, std::span<bool> present) const {
  // The first `data` present shards are enough: their matrix rows form a square system whose
  // inverse maps them back to the data shards.
  std::vector<int> rows;
  for (int i = 0; i < data_ + parity_ && static_cast<int>(rows.size()) < data_; ++i) {
    if (present[i]) rows.push_back(i);
  }
  if (static_cast<int>(rows.size()) < data_) return false;
  size_t size = 0;
  for (int r : rows) size = std::max(size, shards[r].size());
  Matrix sub, inv;
  for (int r : rows) sub.push_back(matrix_[r]);
  if (!Invert(sub, inv)) return false;
  // Data shards arrive without the zeros the encoder padded them with, so they are padded again to
  // the length the parity was computed over.
  for (int r : rows) shards[r].resize(size, 0);
  for (int d = 0; d < data_; ++d) {
    if (present[d]) continue;
    shards[d].assign(size, 0);
    // Writes go to missing shards, which are never among rows, so the inputs stay intact
    // throughout.
    for (int k = 0; k < data_; ++k) MulAdd(inv[d][k], shards[rows[k]], shards[d]);
    present[d] = true;
  }
  return true;
}

// paws_ is where sequence ids wrap. It is a multiple of the group size, so ids stay aligned to
// groups after the wrap: for 10 + 3 it is 4294967274, which is 13 * 330382098.
FecEncoder::FecEncoder(int data, int parity, size_t header_offset)
    : data_(data),
      parity_(parity),
      header_offset_(header_offset),
      payload_offset_(header_offset + kFecHeaderSize),
      paws_(data + parity > 0 ? (0xFFFFFFFFu / static_cast<std::uint32_t>(data + parity) - 1) *
                                    static_cast<std::uint32_t>(data + parity)
                              : 0xFFFFFFFFu),
      rs_(data, parity) {}

std::vector<std::vector<std::byte>> FecEncoder::Encode(std::span<std::byte> packet) {
  std::byte* h = packet.data() + header_offset_;
  PutLE32(h, next_++);
  PutLE16(h + 4, kTypeData);
  // The size field lies inside the protected shard, so a rebuilt packet can shed its padding. With
  // header_offset 20, a 128-byte packet stores 102: the field's 2 bytes and 100 KCP bytes.
  PutLE16(packet.data() + payload_offset_, static_cast<std::uint16_t>(packet.size() - payload_offset_));
  const auto* from = reinterpret_cast<const std::uint8_t*>(packet.data() + payload_offset_);
  shards_.emplace_back(from, from + (packet.size() - payload_offset_));
  max_size_ = std::max(max_size_, packet.size() - payload_offset_);
  std::vector<std::vector<std::byte>> out;
  if (static_cast<int>(shards_.size()) < data_) return out;
  // Parity is computed over equal lengths; the packets already sent are not lengthened.
  for (auto& s : shards_) s.resize(max_size_, 0);
  std::vector<std::span<const std::uint8_t>> in(shards_.begin(), shards_.end());
  std::vector<std::vector<std::uint8_t>> par(parity_, std::vector<std::uint8_t>(max_size_));
  std::vector<std::span<std::uint8_t>> pv(par.begin(), par.end());
  rs_.Encode(in, pv);
  for (auto& p : par) {
    std::vector<std::byte> pkt(payload_offset_ + p.size());
    PutLE32(pkt.data() + header_offset_, next_);
    PutLE16(pkt.data() + header_offset_ + 4, kTypeParity);
    // With parity in use a group ends on a parity id, so this is where next_ can reach paws_.
    next_ = (next_ + 1) % paws_;
    std::memcpy(pkt.data() + payload_offset_, p.data(), p.size());
    out.push_back(std::move(pkt));
  }
  shards_.clear();
  max_size_ = 0;
  return out;
}

FecDecoder::FecDecoder(int data, int parity) : data_(data), parity_(parity), rs_(data, parity) {}

std::vector<std::vector<std::byte>> FecDecoder::Decode(std::span<const std::byte> packet) {
  std::vector<std::vector<std::byte>> out;
  if (packet.size() < kFecHeaderSize) return out;
  const std::uint32_t seq = LE32(packet.data());
  const std::uint16_t type = LE16(packet.data() + 4);
  const auto body = packet.subspan(kFecHeaderSize);
  if (type == kTypeData) {
    if (body.size() < 2) return out;
    out.emplace_back(body.begin() + 2, body.end());
  } else if (type != kTypeParity) {
    return out;
  }
  const std::uint32_t total = static_cast<std::uint32_t>(data_ + parity_);
  // With 10 + 3, id 29 gives first 26 and index 3, a data shard; id 37 gives first 26 and index
  // 11, the second parity shard.
  const std::uint32_t first = seq - seq % total;
  const int index = static_cast<int>(seq % total);
  // A type that contradicts the position stays out of the group, though a data packet's bytes are
  // still returned.
  if ((type == kTypeData) != (index < data_)) return out;
  auto it = groups_.find(first);
  if (it == groups_.end()) {
    // Groups far behind the newest are given up; a late packet of one is
    // only passed on.
    if (!groups_.empty() && first < groups_.begin()->first && groups_.size() >= 8) return out;
    it = groups_.emplace(first, Group{}).first;
    it->second.shards.resize(total);
    it->second.present.assign(total, false);
    while (groups_.size() > 8) groups_.erase(groups_.begin());
    it = groups_.find(first);
    if (it == groups_.end()) return out;
  }
  Group& g = it->second;
  // A repeat must not raise count, or rebuilding would start with too few distinct shards.
  if (g.done || g.present[index]) return out;
  const auto* b = reinterpret_cast<const std::uint8_t*>(body.data());
  g.shards[index].assign(b, b + body.size());
  g.present[index] = true;
  ++g.count;
  if (g.count < data_) return out;
  g.done = true;
  std::vector<bool> had(g.present.begin(), g.present.end());
  int missing = 0;
  for (int i = 0; i < data_; ++i) missing += had[i] ? 0 : 1;
  if (missing > 0) {
    // std::vector<bool> packs its bits and cannot back a span<bool>, hence the plain array.
    std::unique_ptr<bool[]> present(new bool[total]);
    for (std::uint32_t i = 0; i < total; ++i) present[i] = g.present[i];
    if (rs_.ReconstructData(g.shards, std::span<bool>(present.get(), total))) {
      for (int i = 0; i < data_; ++i) {
        // Data packets that did arrive were returned on arrival; returning them here would deliver
        // them twice.
        if (had[i]) continue;
        const auto& s = g.shards[i];
        if (s.size() < 2) continue;
        const size_t size = static_cast<size_t>(s[0]) | static_cast<size_t>(s[1]) << 8;
        if (size < 2 || size > s.size()) continue;
        const auto* p = reinterpret_cast<const std::byte*>(s.data());
        out.emplace_back(p + 2, p + size);
      }
    }
  }
  // The shard memory goes, but the entry stays with done set, so stragglers do not open the group
  // anew.
  g.shards.clear();
  g.shards.shrink_to_fit();
  return out;
}

}  // namespace harlix::transport::kcptun
