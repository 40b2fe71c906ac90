// Addresses the operating system's hosts file gives for a name, parsed once
// and reused while the file is unchanged.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace harlix::component::resolver::hosts {

// The addresses "/etc/hosts" lists for `name`, in file order (empty when none).
std::vector<std::string> LookupStaticHost(std::string_view name);

// A name without a dot unchanged; otherwise the name with one trailing dot.
std::string AbsDomainName(std::string_view name);

// One hosts file and its parsed table. The table is trusted for five seconds
// after each read or check; after that the file's modification time and size
// decide whether it is read again.
class StaticHosts {
 public:
  using NowFunc = std::function<std::chrono::system_clock::time_point()>;
  explicit StaticHosts(std::string path, NowFunc now = nullptr);

  std::vector<std::string> Lookup(std::string_view name);

 private:
  void ReadHostsLocked();

  const std::string path_;
  const NowFunc now_;
  std::mutex mu_;
  std::map<std::string, std::vector<std::string>, std::less<>> by_name_;
  std::string cached_path_;
  std::chrono::system_clock::time_point expire_{};
  std::int64_t mtime_ns_ = 0;
  std::int64_t size_ = 0;
};

}  // namespace harlix::component::resolver::hosts
