// What a list file loader offers: one entry of the GeoIP or GeoSite list
// file, by its code, from the bytes of a whole file or from a file in the
// engine's home folder.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "Harlix/common/errors/error.h"
#include "Harlix/component/geodata/router/records.h"

namespace harlix::component::geodata::router {

class LoaderImplementation {
 public:
  virtual ~LoaderImplementation() = default;
  // The ranges of the GeoIP entry with `code` (letter case ignored).
  virtual Result<std::vector<CIDR>> LoadIPByBytes(std::span<const std::uint8_t> bytes, std::string_view code) = 0;
  virtual Result<std::vector<CIDR>> LoadIPByPath(std::string_view filename, std::string_view code) = 0;
  // The domain rules of the GeoSite entry with `code` (letter case ignored).
  virtual Result<std::vector<Domain>> LoadSiteByBytes(std::span<const std::uint8_t> bytes, std::string_view code) = 0;
  virtual Result<std::vector<Domain>> LoadSiteByPath(std::string_view filename, std::string_view code) = 0;
};

}  // namespace harlix::component::geodata::router
