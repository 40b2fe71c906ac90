// The registry of list loaders ("standard", "memconservative") and the
// Loader that reads one entry of the current GeoIP or GeoSite list file.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "Harlix/component/geodata/router/loader_implementation.h"

namespace harlix::component::geodata {

using LoaderCreator = std::function<std::unique_ptr<router::LoaderImplementation>()>;

class Loader : public router::LoaderImplementation {
 public:
  // The entry of the current GeoIP / GeoSite list file name.
  virtual Result<std::vector<router::CIDR>> LoadGeoIP(std::string_view code) = 0;
  virtual Result<std::vector<router::Domain>> LoadGeoSite(std::string_view code) = 0;
};

// Adds or replaces the creator registered under `name`.
void RegisterGeoDataLoaderImplementationCreator(std::string name, LoaderCreator creator);
// A loader on a fresh implementation of the named kind, or "unable to locate
// GeoData loader %s".
Result<std::unique_ptr<Loader>> GetGeoDataLoader(std::string_view name);

}  // namespace harlix::component::geodata
