/*
 * Packs domain and address sets into a compressed binary form and unpacks them again. Every read
 * goes through VrsReader::ReadFull, which decompresses on demand, so reads must follow the order
 * in which the writers put the fields. The body readers start at the version byte, which means the
 * header has to be consumed from the same reader beforehand. The writers build the whole plain
 * form in memory and compress it in one go.
 */
#include "Harlix/rules/provider/vrs.h"

#include <zstd.h>

#include <algorithm>
#include <cstring>

namespace harlix::rules::provider {
namespace {

// Both writers put this byte right after the header, and both body readers refuse a different
// value before reading further.
constexpr std::uint8_t kBodyVersion = 1;
// Counts are read in chunks of at most this many elements.
constexpr std::int64_t kGrowStep = 1 << 16;

Error LengthInvalid() { return Error::New("length is invalid", ErrorKind::kInvalid); }
Error VersionInvalid() { return Error::New("version is invalid", ErrorKind::kInvalid); }

// Highest byte first, whatever the machine's own order: 258 becomes six zero bytes, then 1 and 2.
void PutInt64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void PutAddr16(std::vector<std::uint8_t>& out, const netip::Addr& a) {
  const auto b = a.Is4() ? netip::Addr::From16({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a.As4()[0], a.As4()[1],
                                                a.As4()[2], a.As4()[3]})
                               .As16()
                         : a.As16();
  out.insert(out.end(), b.begin(), b.end());
}

// Always 21 bytes: four of magic, one of behaviour and two 8-byte integers.
std::vector<std::uint8_t> Header(constant::provider::RuleBehavior behavior, std::int64_t count) {
  std::vector<std::uint8_t> out = {'V', 'R', 'S', 1, behavior.Byte()};
  PutInt64(out, static_cast<std::uint64_t>(count));
  PutInt64(out, 0);  // no extra bytes
  return out;
}

Result<std::vector<std::uint8_t>> Compress(const std::vector<std::uint8_t>& raw) {
  // The bound covers the worst case, so room cannot run out; the result is cut to its real size
  // afterwards. ZSTD_compress returns a size or an error code in the same number, hence the test
  // before the resize.
  std::vector<std::uint8_t> out(ZSTD_compressBound(raw.size()));
  const std::size_t n = ZSTD_compress(out.data(), out.size(), raw.data(), raw.size(), 3);
  if (ZSTD_isError(n)) return Fail(Error::New(ZSTD_getErrorName(n)));
  out.resize(n);
  return out;
}

}  // namespace

struct VrsReader::State {
  ZSTD_DStream* stream = ZSTD_createDStream();
  ZSTD_inBuffer in{};
  std::vector<std::uint8_t> out = std::vector<std::uint8_t>(ZSTD_DStreamOutSize());
  // Decompressed bytes not yet handed out lie in out from out_pos up to out_end.
  std::size_t out_pos = 0, out_end = 0;
  bool frame_done = false;
};

VrsReader::VrsReader(std::span<const std::uint8_t> compressed) : s_(std::make_unique<State>()) {
  ZSTD_initDStream(s_->stream);
  // Only the pointer and size are kept, so the compressed bytes must outlive the reader.
  s_->in = {compressed.data(), compressed.size(), 0};
}

// State holds a raw zstd handle and has no destructor of its own, so it is released here.
VrsReader::~VrsReader() { ZSTD_freeDStream(s_->stream); }

// Alternates between draining the buffer and refilling it. With 3 bytes buffered and 8 wanted, it
// copies 3, decompresses more and copies the other 5. An empty span succeeds without touching the
// stream; on an error the front of the output may already be overwritten.
Error VrsReader::ReadFull(std::span<std::uint8_t> out) {
  State& s = *s_;
  std::size_t done = 0;
  while (done < out.size()) {
    if (s.out_pos < s.out_end) {
      const std::size_t n = std::min(out.size() - done, s.out_end - s.out_pos);
      std::memcpy(out.data() + done, s.out.data() + s.out_pos, n);
      s.out_pos += n;
      done += n;
      continue;
    }
    if (s.frame_done || s.in.pos >= s.in.size) return Error::New("unexpected EOF", ErrorKind::kEOF);
    ZSTD_outBuffer ob{s.out.data(), s.out.size(), 0};
    const std::size_t ret = ZSTD_decompressStream(s.stream, &ob, &s.in);
    if (ZSTD_isError(ret)) return Error::New(std::string("zstd: ") + ZSTD_getErrorName(ret));
    if (ret == 0) s.frame_done = true;  // bytes after the frame are ignored
    s.out_pos = 0;
    s.out_end = ob.pos;
    // A call can take input and yield nothing, as when it has read only a frame header. That is an
    // end only when no input is left; otherwise the loop feeds it again.
    if (ob.pos == 0 && !s.frame_done && s.in.pos >= s.in.size) {
      return Error::New("unexpected EOF", ErrorKind::kEOF);
    }
  }
  return {};
}

Result<std::uint8_t> VrsReader::ReadByte() {
  std::uint8_t b = 0;
  if (Error e = ReadFull({&b, 1})) return Fail(e);
  return b;
}

// Collected unsigned so that the shifts are well defined. A set top bit turns negative in the
// cast, so eight ff bytes give -1, which the body readers refuse as a length.
Result<std::int64_t> VrsReader::ReadInt64() {
  std::uint8_t b[8];
  if (Error e = ReadFull(b)) return Fail(e);
  std::uint64_t v = 0;
  for (std::uint8_t x : b) v = (v << 8) | x;
  return static_cast<std::int64_t>(v);
}

Result<std::vector<std::uint64_t>> VrsReader::ReadWords(std::int64_t count) {
  std::vector<std::uint64_t> words;
  std::vector<std::uint8_t> chunk;
  while (static_cast<std::int64_t>(words.size()) < count) {
    // A count of 100000 is read as 65536 words and then 34464, so a huge false count fails at the
    // end of the data after one chunk too many at most. Zero or a negative count reads nothing.
    const auto n = static_cast<std::size_t>(std::min(kGrowStep, count - static_cast<std::int64_t>(words.size())));
    chunk.resize(n * 8);
    if (Error e = ReadFull(chunk)) return Fail(e);
    for (std::size_t i = 0; i < n; ++i) {
      std::uint64_t v = 0;
      for (int j = 0; j < 8; ++j) v = (v << 8) | chunk[i * 8 + j];
      words.push_back(v);
    }
  }
  return words;
}

Result<std::vector<std::uint8_t>> VrsReader::ReadBytes(std::int64_t count) {
  std::vector<std::uint8_t> bytes;
  while (static_cast<std::int64_t>(bytes.size()) < count) {
    const auto n = static_cast<std::size_t>(std::min(kGrowStep, count - static_cast<std::int64_t>(bytes.size())));
    const std::size_t at = bytes.size();
    bytes.resize(at + n);
    // The span is taken after the resize, which may move the storage, and covers just the new
    // tail.
    if (Error e = ReadFull(std::span<std::uint8_t>(bytes).subspan(at))) return Fail(e);
  }
  return bytes;
}

Result<component::trie::DomainSetPtr> ReadDomainSetBody(VrsReader& r) {
  auto version = r.ReadByte();
  if (!version) return Fail(version.error());
  if (*version != kBodyVersion) return Fail(VersionInvalid());
  // Filled in the order WriteVrsDomainSet writes them: leaves first, then the label bitmap. The
  // label bytes follow.
  std::vector<std::uint64_t> parts[2];
  for (auto& words : parts) {
    auto n = r.ReadInt64();
    if (!n) return Fail(n.error());
    if (*n <= 0) return Fail(LengthInvalid());
    auto w = r.ReadWords(*n);
    if (!w) return Fail(w.error());
    words = std::move(*w);
  }
  auto n = r.ReadInt64();
  if (!n) return Fail(n.error());
  if (*n <= 0) return Fail(LengthInvalid());
  auto labels = r.ReadBytes(*n);
  if (!labels) return Fail(labels.error());
  return component::trie::DomainSet::FromParts(std::move(parts[0]), std::move(parts[1]), std::move(*labels));
}

Result<std::shared_ptr<component::cidr::IpCidrSet>> ReadIpCidrSetBody(VrsReader& r) {
  auto version = r.ReadByte();
  if (!version) return Fail(version.error());
  if (*version != kBodyVersion) return Fail(VersionInvalid());
  auto n = r.ReadInt64();
  if (!n) return Fail(n.error());
  if (*n <= 0) return Fail(LengthInvalid());
  auto set = std::make_shared<component::cidr::IpCidrSet>();
  std::array<std::uint8_t, 32> pair{};
  // Nothing is reserved from the count; one larger than the data ends in the reader's error at the
  // first pair it cannot fill.
  for (std::int64_t i = 0; i < *n; ++i) {
    if (Error e = r.ReadFull(pair)) return Fail(e);
    std::array<std::uint8_t, 16> from{}, to{};
    std::copy_n(pair.begin(), 16, from.begin());
    std::copy_n(pair.begin() + 16, 16, to.begin());
    // IPv4 ranges are stored in their IPv4-mapped form and read back as IPv4.
    if (!set->AddRange(netip::Addr::From16(from).Unmap(), netip::Addr::From16(to).Unmap())) {
      return Fail(Error::New("range is invalid", ErrorKind::kInvalid));
    }
  }
  // A file written from a merged set is already in order; merging again
  // keeps lookups right for one that is not.
  if (Error e = set->Merge()) return Fail(e);
  return set;
}

// The count goes into the header as given and is not compared with the set.
Result<std::vector<std::uint8_t>> WriteVrsDomainSet(const component::trie::DomainSet* set, std::int64_t count) {
  if (!set) return Fail(LengthInvalid());
  std::vector<std::uint8_t> raw = Header(constant::provider::RuleBehavior::kDomain, count);
  raw.push_back(kBodyVersion);
  const component::trie::TrieParts parts = set->StoredParts();
  for (const auto* words : {&parts.leaves, &parts.label_bitmap}) {
    PutInt64(raw, words->size());
    for (std::uint64_t w : *words) PutInt64(raw, w);
  }
  PutInt64(raw, parts.labels.size());
  raw.insert(raw.end(), parts.labels.begin(), parts.labels.end());
  return Compress(raw);
}

Result<std::vector<std::uint8_t>> WriteVrsIpCidrSet(const component::cidr::IpCidrSet& set, std::int64_t count) {
  // The reader refuses a range count of zero, so an empty set could not be read back.
  if (set.IsEmpty()) return Fail(LengthInvalid());
  std::vector<std::uint8_t> raw = Header(constant::provider::RuleBehavior::kIPCIDR, count);
  raw.push_back(kBodyVersion);
  const auto ranges = set.ToIpCidr();
  PutInt64(raw, ranges.size());
  for (const auto& r : ranges) {
    PutAddr16(raw, r.from);
    PutAddr16(raw, r.to);
  }
  return Compress(raw);
}

}  // namespace harlix::rules::provider
