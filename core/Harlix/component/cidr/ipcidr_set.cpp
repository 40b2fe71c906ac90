/*
 * Holds IPv4 and IPv6 ranges with both ends included and answers membership by binary search.
 * Adding only appends to rr_; Merge sorts, joins and moves everything into one array set per
 * family, which IsContain searches. A range added since the last Merge is therefore listed by
 * ToIpCidr but not yet found by IsContain.
 */
#include "Harlix/component/cidr/ipcidr_set.h"

#include <algorithm>

#include "Harlix/common/errors/format.h"

namespace harlix::component::cidr {
namespace {

// Reads big-endian, so comparing the numbers orders addresses as comparing their bytes would.
std::uint64_t Load64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

void Store64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
}

}  // namespace

IpCidrSet::Key IpCidrSet::ToKey(const netip::Addr& a) {
  Key k;
  if (a.Is4()) {
    const auto b = a.As4();
    k.family = 4;
    k.lo = (std::uint64_t{b[0]} << 24) | (std::uint64_t{b[1]} << 16) | (std::uint64_t{b[2]} << 8) | b[3];
  } else {
    const auto b = a.As16();
    k.family = 6;
    k.hi = Load64(b.data());
    k.lo = Load64(b.data() + 8);
  }
  return k;
}

netip::Addr IpCidrSet::FromKey(const Key& k) {
  if (k.family == 4) {
    return netip::Addr::From4({static_cast<std::uint8_t>(k.lo >> 24), static_cast<std::uint8_t>(k.lo >> 16),
                               static_cast<std::uint8_t>(k.lo >> 8), static_cast<std::uint8_t>(k.lo)});
  }
  std::array<std::uint8_t, 16> b{};
  Store64(b.data(), k.hi);
  Store64(b.data() + 8, k.lo);
  return netip::Addr::From16(b);
}

Error IpCidrSet::AddIpCidr(const netip::Prefix& prefix) {
  if (!prefix.IsValid()) return ErrorfKind(ErrorKind::kInvalid, "not valid ipcidr range: %s", prefix.String());
  const Key first = ToKey(prefix.Masked().addr());
  Key last = first;
  const int host_bits = prefix.addr().BitLen() - prefix.bits();
  if (first.family == 4) {
    last.lo |= host_bits >= 32 ? 0xffffffffu : ((std::uint64_t{1} << host_bits) - 1);
  } else if (host_bits >= 64) {
    last.lo = ~std::uint64_t{0};
    // A /48 has 80 host bits: all of lo and the low 16 bits of hi. The 128 case stands apart
    // because shifting a 64-bit value by 64 is undefined.
    last.hi |= host_bits >= 128 ? ~std::uint64_t{0} : ((std::uint64_t{1} << (host_bits - 64)) - 1);
  } else if (host_bits > 0) {
    last.lo |= (std::uint64_t{1} << host_bits) - 1;
  }
  rr_.push_back({first, last});
  return {};
}

Error IpCidrSet::AddIpCidrForString(std::string_view text) {
  auto prefix = netip::Prefix::Parse(text);
  if (!prefix) return prefix.error();
  return AddIpCidr(*prefix);
}

// Both ends belong to the range, so equal addresses add a single one. Mixed families and reversed
// ends are refused.
bool IpCidrSet::AddRange(const netip::Addr& from, const netip::Addr& to) {
  if (!from.IsValid() || from.BitLen() != to.BitLen()) return false;
  const Key a = ToKey(from), b = ToKey(to);
  if (b < a) return false;
  rr_.push_back({a, b});
  return true;
}

// Needs ranges sorted by start and disjoint, as Merge leaves them; then only the last one starting
// at or below x can hold it. Sample i must equal from[i * kSampleEvery].
template <class U>
bool IpCidrSet::Ranges<U>::Contains(U x) const {
  // The last range starting at or below x: its block by the sample, then
  // its place within the block.
  const auto block = std::upper_bound(sample.begin(), sample.end(), x);
  // x lies below the first start, or there are no ranges.
  if (block == sample.begin()) return false;
  const std::size_t first = static_cast<std::size_t>(block - sample.begin() - 1) * kSampleEvery;
  const auto last = from.begin() + static_cast<std::ptrdiff_t>(std::min(first + kSampleEvery, from.size()));
  // Stepping back by one stays within the block, since its first start is the sample already found
  // to be at or below x.
  const auto it = std::upper_bound(from.begin() + static_cast<std::ptrdiff_t>(first), last, x) - 1;
  return x <= to[static_cast<std::size_t>(it - from.begin())];
}

IpCidrSet::Key IpCidrSet::WideKey(U128 v, std::uint8_t family) {
  return {family, static_cast<std::uint64_t>(v >> 64), static_cast<std::uint64_t>(v)};
}

std::vector<IpCidrSet::Range> IpCidrSet::AllRanges() const {
  std::vector<Range> out;
  out.reserve(Size());
  for (std::size_t i = 0; i < v4_.from.size(); ++i) out.push_back({WideKey(v4_.from[i], 4), WideKey(v4_.to[i], 4)});
  for (std::size_t i = 0; i < v6_.from.size(); ++i) out.push_back({WideKey(v6_.from[i], 6), WideKey(v6_.to[i], 6)});
  out.insert(out.end(), rr_.begin(), rr_.end());
  return out;
}

Error IpCidrSet::Merge() {
  // Takes the already merged ranges back in, so Merge can be repeated after further additions
  // without losing any.
  rr_ = AllRanges();
  std::sort(rr_.begin(), rr_.end(), [](const Range& a, const Range& b) { return a.from < b.from; });
  std::vector<Range> out;
  out.reserve(rr_.size());
  for (const Range& r : rr_) {
    if (!out.empty()) {
      Range& last = out.back();
      // Joined when it overlaps or starts right after the previous range.
      if (last.to.family == r.from.family) {
        Key next = last.to;
        // The family's highest address has no successor, and adding one would wrap or leave the
        // 32-bit range. A later range of that family then starts inside this one anyway.
        const bool at_top = next.family == 4 ? next.lo == 0xffffffffu : (next.hi == ~0ull && next.lo == ~0ull);
        if (!at_top) {
          if (++next.lo == 0 && next.family == 6) ++next.hi;
        }
        if (at_top || r.from <= next) {
          // A range lying wholly inside the previous one must not shorten it.
          if (last.to < r.to) last.to = r.to;
          continue;
        }
      }
    }
    out.push_back(r);
  }
  // Swapping with an empty vector releases the memory, which clear() would keep.
  std::vector<Range>().swap(rr_);
  v4_ = {};
  v6_ = {};
  const auto v4_count = static_cast<std::size_t>(
      std::count_if(out.begin(), out.end(), [](const Range& r) { return r.from.family == 4; }));
  v4_.Reserve(v4_count);
  v6_.Reserve(out.size() - v4_count);
  // `out` is in ascending order, so each family's arrays are filled sorted, as Contains requires.
  for (const Range& r : out) {
    if (r.from.family == 4) {
      v4_.Add(static_cast<std::uint32_t>(r.from.lo), static_cast<std::uint32_t>(r.to.lo));
    } else {
      v6_.Add(Wide(r.from), Wide(r.to));
    }
  }
  return {};
}

bool IpCidrSet::IsContain(const netip::Addr& ip) const {
  if (!ip.IsValid()) return false;
  const Key k = ToKey(ip);  // the zone plays no part in the key
  return k.family == 4 ? v4_.Contains(static_cast<std::uint32_t>(k.lo)) : v6_.Contains(Wide(k));
}

// Gives from-to pairs rather than prefixes. Ranges not merged yet come last, in the order added,
// and may overlap others.
std::vector<IpRange> IpCidrSet::ToIpCidr() const {
  std::vector<IpRange> out;
  out.reserve(Size());
  for (const Range& r : AllRanges()) out.push_back({FromKey(r.from), FromKey(r.to)});
  return out;
}

}  // namespace harlix::component::cidr
