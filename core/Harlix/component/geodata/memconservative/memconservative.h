// The memory-conserving list loader: scans a list file for the wanted entry
// and decodes only that entry, giving freed memory back after each load.
// Files the scanner cannot walk are decoded whole as a fallback.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "Harlix/component/geodata/router/loader_implementation.h"

namespace harlix::component::geodata::memconservative {

// Decoded entries of one loader, keyed by the lower-cased "<path>:<code>".
template <class Entry>
class EntryCache {
 public:
  using EntryPtr = std::shared_ptr<const Entry>;
  EntryPtr Get(const std::string& key) const {
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : it->second;
  }
  bool Has(const std::string& key) const { return entries_.contains(key); }
  void Set(const std::string& key, EntryPtr e) { entries_.insert_or_assign(key, std::move(e)); }
  // The entry with `code` of the list file `filename` in the home folder,
  // from the cache or from the file.
  Result<EntryPtr> Unmarshal(std::string_view filename, std::string_view code);

 private:
  std::map<std::string, EntryPtr> entries_;
};

using GeoIPCache = EntryCache<router::GeoIP>;
using GeoSiteCache = EntryCache<router::GeoSite>;

std::unique_ptr<router::LoaderImplementation> NewMemConservativeLoader();

}  // namespace harlix::component::geodata::memconservative
