/*
 * Turns the key=value scheme text into an immutable factory and draws record sizes from it.
 * PaddingFactory::New parses the text once, and GenerateRecordPayloadSizes then looks up a
 * packet's line and draws afresh on each call. The slot is the part that changes:
 * UpdatePaddingScheme stores a whole new factory there and leaves the old one unedited.
 */
#include "Harlix/transport/anytls/padding.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <charconv>

namespace harlix::transport::anytls {
namespace {

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t i = s.find(sep);
    // At npos substr takes the rest, so an empty text yields one empty piece, not none.
    out.push_back(s.substr(0, i));
    if (i == std::string_view::npos) return out;
    s.remove_prefix(i + 1);
  }
}

// A decimal integer with an optional sign, the whole text.
template <class T>
bool ParseInt(std::string_view s, T& out) {
  // from_chars accepts a leading minus but no plus, so one plus is dropped here.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// A uniform number in [0, n) from the cryptographic source, n > 0.
std::uint64_t RandBelow(std::uint64_t n) {
  // limit is a multiple of n; draws from it upward are repeated, or small remainders would come up
  // slightly more often. For n = 500 UINT64_MAX leaves the remainder 115, so the top 116 values
  // are redrawn.
  const std::uint64_t limit = UINT64_MAX - UINT64_MAX % n;
  for (;;) {
    std::uint64_t v = 0;
    RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v);
    if (v < limit) return v % n;
  }
}

}  // namespace

std::string StringMapToBytes(const StringMap& m) {
  std::string out;
  for (const auto& [k, v] : m) {
    if (!out.empty()) out += '\n';
    out += k;
    out += '=';
    out += v;
  }
  return out;
}

StringMap StringMapFromBytes(std::string_view text) {
  StringMap m;
  for (std::string_view line : Split(text, '\n')) {
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    m[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
  }
  return m;
}

std::string Md5Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

PaddingFactoryPtr PaddingFactory::New(std::string_view raw) {
  auto f = std::make_shared<PaddingFactory>();
  f->raw_ = std::string(raw);
  f->md5_ = Md5Hex(raw);
  f->scheme_ = StringMapFromBytes(raw);
  auto stop = f->scheme_.find("stop");
  std::int64_t v = 0;
  if (f->scheme_.empty() || stop == f->scheme_.end() || !ParseInt(stop->second, v)) return nullptr;
  // The cast wraps: "stop=-1" gives 4294967295.
  f->stop_ = static_cast<std::uint32_t>(v);
  return f;
}

std::vector<std::int64_t> PaddingFactory::GenerateRecordPayloadSizes(std::uint32_t n) const {
  std::vector<std::int64_t> sizes;
  auto line = scheme_.find(std::to_string(n));
  if (line == scheme_.end()) return sizes;
  for (std::string_view item : Split(line->second, ',')) {
    if (item == "c") {
      sizes.push_back(kCheckMark);
      continue;
    }
    auto parts = Split(item, '-');
    std::int64_t a = 0, b = 0;
    if (parts.size() != 2 || !ParseInt(parts[0], a) || !ParseInt(parts[1], b)) continue;
    auto [lo, hi] = std::minmax(a, b);
    // Dropping sizes of 0 or less also keeps a range from producing -1, the check mark's value.
    if (lo <= 0) continue;
    if (lo == hi) {
      sizes.push_back(lo);
    } else {
      // hi itself is not drawn: 500-1000 gives 500 to 999.
      sizes.push_back(lo + static_cast<std::int64_t>(RandBelow(static_cast<std::uint64_t>(hi - lo))));
    }
  }
  return sizes;
}

bool UpdatePaddingScheme(std::string_view raw, PaddingSlot& slot) {
  auto f = PaddingFactory::New(raw);
  if (!f) return false;
  slot.StoreBox(std::move(f));
  return true;
}

PaddingSlotPtr NewDefaultPaddingSlot() {
  auto slot = std::make_shared<PaddingSlot>();
  UpdatePaddingScheme(kDefaultPaddingScheme, *slot);
  return slot;
}

}  // namespace harlix::transport::anytls
