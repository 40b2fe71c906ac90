/*
 * Finds one entry of a GeoSite or GeoIP list by its code and returns a copy of its records. The
 * loader's path methods first read the file into a string and then join the same route as the byte
 * methods: decode the whole list, then scan its entries in order. Failures of reading, decoding
 * and lookup come back as errors.
 */
#include "Harlix/component/geodata/standard/standard.h"

#include <cerrno>
#include <fstream>
#include <sstream>

#include "Harlix/common/errors/format.h"
#include "Harlix/common/utils/ascii.h"
#include "Harlix/component/geodata/strmatcher/matchers.h"
#include "Harlix/constant/path.h"

namespace harlix::component::geodata::standard {
namespace {

template <class List>
Result<List> Decode(std::span<const std::uint8_t> bytes) {
  List list;
  if (!router::Parse(list, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())))
    return Fail(ErrDecodeList());
  return list;
}

class StandardLoader final : public router::LoaderImplementation {
 public:
  Result<std::vector<router::CIDR>> LoadIPByBytes(std::span<const std::uint8_t> bytes, std::string_view code) override {
    return LoadIP(bytes, code);
  }
  Result<std::vector<router::CIDR>> LoadIPByPath(std::string_view filename, std::string_view code) override {
    auto bytes = Read(filename);
    if (!bytes) return Fail(bytes.error());
    return LoadIP(AsBytes(*bytes), code);
  }
  Result<std::vector<router::Domain>> LoadSiteByBytes(std::span<const std::uint8_t> bytes,
                                                      std::string_view code) override {
    return LoadSite(bytes, code);
  }
  Result<std::vector<router::Domain>> LoadSiteByPath(std::string_view filename, std::string_view code) override {
    auto bytes = Read(filename);
    if (!bytes) return Fail(bytes.error());
    return LoadSite(AsBytes(*bytes), code);
  }

 private:
  // The span only borrows the string, so the string must outlive it; the path methods keep theirs
  // in a local until the load returns.
  static std::span<const std::uint8_t> AsBytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
  }
  // The message names the file as the caller gave it, while the error text put after it carries
  // the full path that was tried.
  static Result<std::string> Read(std::string_view filename) {
    auto bytes = ReadAsset(filename);
    if (!bytes) {
      return Fail(Errorf("failed to open file: %s, base error: %s", std::string(filename), bytes.error().Text()));
    }
    return bytes;
  }
};

}  // namespace

const Error& ErrDecodeList() {
  static const Error e = Error::New("proto: cannot parse invalid wire-format data", ErrorKind::kInvalid);
  return e;
}

// Binary mode keeps the bytes as stored, with no newline translation. An empty file gives an empty
// string: copying nothing sets the fail bit on the output stream, not on the input stream checked
// below.
Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Errorf("open %s: %w", path, Error::FromErrno(errno)));
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return Fail(Errorf("read %s: %w", path, Error::FromErrno(errno)));
  return std::move(out).str();
}

Result<std::string> ReadAsset(std::string_view name) { return ReadFile(constant::Paths().GetAssetLocation(name)); }

Result<std::vector<router::Domain>> LoadSite(std::span<const std::uint8_t> bytes, std::string_view code) {
  auto list = Decode<router::GeoSiteList>(bytes);
  if (!list) return Fail(list.error());
  // The first entry with the code wins, and later duplicates are not merged in. An entry without
  // domains gives an empty vector, which is a success and differs from the "not found" error. The
  // records are copied because the list is destroyed on return.
  for (const auto& e : list->entry()) {
    if (common::utils::EqualFoldAscii(e.country_code(), code))
      return std::vector<router::Domain>(e.domain().begin(), e.domain().end());
  }
  return Fail(Errorf("list %s not found", std::string(code)));
}

Result<std::vector<router::CIDR>> LoadIP(std::span<const std::uint8_t> bytes, std::string_view code) {
  auto list = Decode<router::GeoIPList>(bytes);
  if (!list) return Fail(list.error());
  for (const auto& e : list->entry()) {
    if (common::utils::EqualFoldAscii(e.country_code(), code))
      return std::vector<router::CIDR>(e.cidr().begin(), e.cidr().end());
  }
  return Fail(Errorf("country %s not found", std::string(code)));
}

std::unique_ptr<router::LoaderImplementation> NewStandardLoader() { return std::make_unique<StandardLoader>(); }

}  // namespace harlix::component::geodata::standard
