/*
 * Keeps one process-wide table from loader name to creator, guarded by a mutex, and wraps what a
 * creator builds in a Loader. GetGeoDataLoader looks the name up, runs the creator and gives the
 * result to a LoaderImpl, which passes calls on to it and fills in the current file name for
 * LoadGeoIP and LoadGeoSite. Each lookup builds a fresh implementation, so entries cached by one
 * loader are not seen by another.
 */
#include "Harlix/component/geodata/loader.h"

#include <map>
#include <mutex>

#include "Harlix/common/errors/format.h"
#include "Harlix/component/geodata/memconservative/memconservative.h"
#include "Harlix/component/geodata/standard/standard.h"
#include "Harlix/constant/path.h"

namespace harlix::component::geodata {
namespace {

class LoaderImpl final : public Loader {
 public:
  explicit LoaderImpl(std::unique_ptr<router::LoaderImplementation> impl) : impl_(std::move(impl)) {}
  Result<std::vector<router::CIDR>> LoadGeoIP(std::string_view code) override {
    return impl_->LoadIPByPath(constant::GeoIPFileName(), code);
  }
  Result<std::vector<router::Domain>> LoadGeoSite(std::string_view code) override {
    return impl_->LoadSiteByPath(constant::GeoSiteFileName(), code);
  }
  Result<std::vector<router::CIDR>> LoadIPByBytes(std::span<const std::uint8_t> bytes, std::string_view code) override {
    return impl_->LoadIPByBytes(bytes, code);
  }
  Result<std::vector<router::CIDR>> LoadIPByPath(std::string_view filename, std::string_view code) override {
    return impl_->LoadIPByPath(filename, code);
  }
  Result<std::vector<router::Domain>> LoadSiteByBytes(std::span<const std::uint8_t> bytes,
                                                      std::string_view code) override {
    return impl_->LoadSiteByBytes(bytes, code);
  }
  Result<std::vector<router::Domain>> LoadSiteByPath(std::string_view filename, std::string_view code) override {
    return impl_->LoadSiteByPath(filename, code);
  }

 private:
  std::unique_ptr<router::LoaderImplementation> impl_;
};

struct Registry {
  std::mutex mu;
  // The two loaders of the engine are there from the start.
  std::map<std::string, LoaderCreator, std::less<>> creators{
      {"standard", standard::NewStandardLoader},
      {"memconservative", memconservative::NewMemConservativeLoader},
  };
};

// The local static is built on the first call, so a registration made while other statics are
// being initialised still finds the table ready.
Registry& R() {
  static Registry r;
  return r;
}

}  // namespace

void RegisterGeoDataLoaderImplementationCreator(std::string name, LoaderCreator creator) {
  std::lock_guard lk(R().mu);
  R().creators.insert_or_assign(std::move(name), std::move(creator));
}

Result<std::unique_ptr<Loader>> GetGeoDataLoader(std::string_view name) {
  LoaderCreator creator;
  {
    std::lock_guard lk(R().mu);
    auto it = R().creators.find(name);
    if (it == R().creators.end()) return Fail(Errorf("unable to locate GeoData loader %s", std::string(name)));
    // The creator is copied under the lock and run after it is released, so a slow creator holds
    // nobody up and one that uses the registry itself does not deadlock.
    creator = it->second;
  }
  return std::make_unique<LoaderImpl>(creator());
}

}  // namespace harlix::component::geodata
