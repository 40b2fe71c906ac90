/*
 * Loads one entry of a list file while decoding as little as possible. The ByPath methods call
 * EntryCache::Unmarshal, which returns a kept entry or has Decode find the entry's raw bytes and
 * parses just those; when the scan breaks down, it reads and decodes the whole file instead.
 * Neither loader nor cache takes a lock, so calls on one loader must not overlap.
 */
#include "Harlix/component/geodata/memconservative/memconservative.h"

#include <malloc.h>

#include "Harlix/common/errors/format.h"
#include "Harlix/common/utils/ascii.h"
#include "Harlix/component/geodata/memconservative/decode.h"
#include "Harlix/component/geodata/standard/standard.h"
#include "Harlix/component/geodata/strmatcher/matchers.h"
#include "Harlix/constant/path.h"
#include "Harlix/log/log.h"

namespace harlix::component::geodata::memconservative {
namespace {

// What differs between the two kinds of list file.
template <class Entry>
struct Kind;

template <>
struct Kind<router::GeoIP> {
  using List = router::GeoIPList;
  // Filled with the code, " not found in " and the file name: "country code xx not found in
  // GeoIP.dat".
  static constexpr const char* kNotFound = "country code %s%s%s";
  static constexpr const char* kFallback = "failed to decode geoip file: %s%s";
};

template <>
struct Kind<router::GeoSite> {
  using List = router::GeoSiteList;
  static constexpr const char* kNotFound = "list %s%s%s";
  static constexpr const char* kFallback = "failed to decode geosite file: %s%s";
};

// True when the scan broke down on the file's content, where a whole read may still work. "Code
// not found" is an answer, and a file that cannot be opened is reported as it is, so both give
// false.
bool WalkFailure(const Error& e) {
  return e == ErrFailedToReadBytes() || e == ErrFailedToReadExpected() || e == ErrInvalidGeodataFile() ||
         e == ErrInvalidVarint();
}

// Gives the pages freed by a load back to the system at once.
struct ReclaimOnExit {
  ~ReclaimOnExit() { malloc_trim(0); }
};

class MemConservativeLoader final : public router::LoaderImplementation {
 public:
  Result<std::vector<router::CIDR>> LoadIPByBytes(std::span<const std::uint8_t>, std::string_view) override {
    return Fail(Error::New("memConservative do not support LoadIPByBytes", ErrorKind::kUnsupported));
  }
  Result<std::vector<router::CIDR>> LoadIPByPath(std::string_view filename, std::string_view code) override {
    // Declared first and so destroyed last: the trim runs once the buffers of this load are freed.
    ReclaimOnExit reclaim;
    auto e = geoip_cache_.Unmarshal(filename, code);
    if (!e) return Fail(Wrapped(filename, e.error()));
    // Copied, not moved, because the entry is shared with the cache and serves later loads.
    return std::vector<router::CIDR>((*e)->cidr().begin(), (*e)->cidr().end());
  }
  Result<std::vector<router::Domain>> LoadSiteByBytes(std::span<const std::uint8_t>, std::string_view) override {
    return Fail(Error::New("memConservative do not support LoadSiteByBytes", ErrorKind::kUnsupported));
  }
  Result<std::vector<router::Domain>> LoadSiteByPath(std::string_view filename, std::string_view code) override {
    ReclaimOnExit reclaim;
    auto e = geosite_cache_.Unmarshal(filename, code);
    if (!e) return Fail(Wrapped(filename, e.error()));
    return std::vector<router::Domain>((*e)->domain().begin(), (*e)->domain().end());
  }

 private:
  static Error Wrapped(std::string_view filename, const Error& e) {
    return Errorf("failed to decode geodata file: %s, base error: %s", std::string(filename), e.Text());
  }

  GeoIPCache geoip_cache_;
  GeoSiteCache geosite_cache_;
};

}  // namespace

template <class Entry>
Result<typename EntryCache<Entry>::EntryPtr> EntryCache<Entry>::Unmarshal(std::string_view filename,
                                                                          std::string_view code) {
  using K = Kind<Entry>;
  const std::string path = constant::Paths().GetAssetLocation(filename);
  const std::string key = common::utils::AsciiLower(path + ":" + std::string(code));
  // A hit does not look at the file again, so a rewritten list is seen only by a new loader.
  if (auto cached = Get(key)) return cached;

  auto not_found = [&] {
    return Errorf(K::kNotFound, std::string(code), std::string(" not found in "), std::string(filename));
  };
  auto raw = Decode(path, code);
  if (raw) {
    auto e = std::make_shared<Entry>();
    // The scanner returns the entry's content without its outer tag and length, so it parses as
    // one Entry, not as a list. A failure here is final and does not lead to the whole read.
    if (!router::Parse(*e, *raw)) return Fail(standard::ErrDecodeList());
    Set(key, e);
    return e;
  }
  if (raw.error() == ErrCodeNotFound()) return Fail(not_found());
  if (!WalkFailure(raw.error())) return Fail(raw.error());

  log::Warnln(K::kFallback, std::string(filename), std::string(", fallback to the original ReadFile method"));
  auto bytes = standard::ReadFile(path);
  if (!bytes) return Fail(bytes.error());
  typename K::List list;
  if (!router::Parse(list, *bytes)) return Fail(standard::ErrDecodeList());
  for (Entry& e : *list.mutable_entry()) {
    // Takes the first match, as the scanner does, so duplicate codes resolve the same way on both
    // paths.
    if (common::utils::EqualFoldAscii(e.country_code(), code)) {
      // The list is dropped on return, so the entry can be moved out of it.
      auto found = std::make_shared<Entry>(std::move(e));
      Set(key, found);
      return found;
    }
  }
  return Fail(not_found());
}

// The template's body is visible only here, so each entry type needs its instantiation, along with
// a Kind specialisation above.
template class EntryCache<router::GeoIP>;
template class EntryCache<router::GeoSite>;

std::unique_ptr<router::LoaderImplementation> NewMemConservativeLoader() {
  return std::make_unique<MemConservativeLoader>();
}

}  // namespace harlix::component::geodata::memconservative
