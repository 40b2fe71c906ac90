// Fuzz target of the web UI archive unpacking: whatever the bytes, nothing
// is written outside the folder, and no link is ever created inside it.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "Harlix/component/updater/archive.h"

namespace {

namespace fs = std::filesystem;

// A fresh parent folder per process: "out" is unpacked into, everything
// else in the parent must stay as it was.
const fs::path& Parent() {
  static const fs::path parent = [] {
    std::string tmpl = (fs::temp_directory_path() / "norvane-archive-fuzz-XXXXXX").string();
    return fs::path(mkdtemp(tmpl.data()));
  }();
  return parent;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path out = Parent() / "out";
  std::error_code ec;
  fs::remove_all(out, ec);
  fs::create_directories(out);
  harlix::component::updater::Extract(std::string_view(reinterpret_cast<const char*>(data), size), out.string());
  for (const auto& e : fs::directory_iterator(Parent())) {
    if (e.path() != out) std::abort();  // written beside the folder
  }
  for (auto it = fs::recursive_directory_iterator(out, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_symlink()) std::abort();
  }
  fs::remove_all(out, ec);
  return 0;
}
