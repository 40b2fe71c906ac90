#include "Harlix/component/cidr/ipcidr_set.h"

#include <algorithm>

#include "Harlix/common/errors/format.h"

namespace harlix::component::cidr {
namespace {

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

bool IpCidrSet::AddRange(const netip::Addr& from, const netip::Addr& to) {
  if (!from.IsValid() || from.BitLen() != to.BitLen()) return false;
  const Key a = ToKey(from), b = ToKey(to);
  if (b < a) return false;
  rr_.push_back({a, b});
  return true;
}

Error IpCidrSet::Merge() {
  std::sort(rr_.begin(), rr_.end(), [](const Range& a, const Range& b) { return a.from < b.from; });
  std::vector<Range> out;
  out.reserve(rr_.size());
  for (const Range& r : rr_) {
    if (!out.empty()) {
      Range& last = out.back();
      // Joined when it overlaps or starts right after the previous range.
      if (last.to.family == r.from.family) {
        Key next = last.to;
        const bool at_top = next.family == 4 ? next.lo == 0xffffffffu : (next.hi == ~0ull && next.lo == ~0ull);
        if (!at_top) {
          if (++next.lo == 0 && next.family == 6) ++next.hi;
        }
        if (at_top || r.from <= next) {
          if (last.to < r.to) last.to = r.to;
          continue;
        }
      }
    }
    out.push_back(r);
  }
  out.shrink_to_fit();
  rr_ = std::move(out);
  return {};
}

bool IpCidrSet::IsContain(const netip::Addr& ip) const {
  if (!ip.IsValid()) return false;
  const Key k = ToKey(ip);  // the zone plays no part in the key
  auto it = std::upper_bound(rr_.begin(), rr_.end(), k, [](const Key& v, const Range& r) { return v < r.from; });
  if (it == rr_.begin()) return false;
  --it;
  return it->to.family == k.family && k <= it->to;
}

std::vector<IpRange> IpCidrSet::ToIpCidr() const {
  std::vector<IpRange> out;
  out.reserve(rr_.size());
  for (const Range& r : rr_) out.push_back({FromKey(r.from), FromKey(r.to)});
  return out;
}

}  // namespace harlix::component::cidr
