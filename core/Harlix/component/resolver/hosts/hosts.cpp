/*
 * Answers name lookups from a hosts file kept as a parsed table. Each lookup takes the lock, lets
 * ReadHostsLocked decide whether the table is still good, and then searches it. Names are stored
 * and searched in one form, lower case with a trailing dot if they contain a dot, so "FOO.Example"
 * and "foo.example." meet at the same key.
 */
#include "Harlix/component/resolver/hosts/hosts.h"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>

#include "Harlix/common/netip/addr.h"

namespace harlix::component::resolver::hosts {

namespace {

constexpr auto kCacheMaxAge = std::chrono::seconds(5);
// A line longer than the reader's buffer ends the reading.
constexpr size_t kReadBufferSize = 64 * 1024;

std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The results are views into `line` and last only as long as its text. A carriage return counts as
// a separator, so CRLF files parse alike.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && std::string_view(" \r\t\n").find(line[i]) != std::string_view::npos) ++i;
    size_t start = i;
    while (i < line.size() && std::string_view(" \r\t\n").find(line[i]) == std::string_view::npos) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace

std::string AbsDomainName(std::string_view name) {
  std::string out(name);
  if (out.find('.') == std::string::npos) return out;
  if (!out.ends_with('.')) out += '.';
  return out;
}

StaticHosts::StaticHosts(std::string path, NowFunc now)
    : path_(std::move(path)), now_(now ? std::move(now) : NowFunc([] { return std::chrono::system_clock::now(); })) {}

std::vector<std::string> StaticHosts::Lookup(std::string_view name) {
  std::lock_guard lk(mu_);
  ReadHostsLocked();
  if (by_name_.empty()) return {};
  auto it = by_name_.find(AbsDomainName(LowerASCII(name)));
  if (it == by_name_.end()) return {};
  return it->second;
}

void StaticHosts::ReadHostsLocked() {
  auto now = now_();
  // An empty table gets no waiting time: the file is checked again at each lookup until it yields
  // an entry.
  if (now < expire_ && cached_path_ == path_ && !by_name_.empty()) return;

  std::int64_t mtime_ns = 0, size = 0;
  struct stat st {};
  if (::stat(path_.c_str(), &st) == 0) {
    mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    size = st.st_size;
    if (cached_path_ == path_ && mtime_ns == mtime_ns_ && size == size_) {
      // The file is unchanged, so the table is kept and the five seconds start anew.
      expire_ = now + kCacheMaxAge;
      return;
    }
  }

  std::map<std::string, std::vector<std::string>, std::less<>> table;
  std::ifstream in(path_, std::ios::binary);
  if (!in) {
    // A missing or unreadable file means no entries; other failures keep the old table.
    if (errno != ENOENT && errno != EACCES && errno != EPERM) return;
  } else {
    std::string line;
    while (std::getline(in, line)) {
      // Entries read before the overlong line are kept.
      if (line.size() >= kReadBufferSize) break;
      std::string_view rest(line);
      if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
      auto fields = Fields(rest);
      if (fields.size() < 2) continue;
      auto addr = netip::Addr::Parse(fields[0]);
      if (!addr) continue;
      std::string text = addr->String();
      for (size_t i = 1; i < fields.size(); ++i) {
        // Names repeated on later lines gather their addresses in file order.
        table[AbsDomainName(LowerASCII(fields[i]))].push_back(text);
      }
    }
  }
  expire_ = now + kCacheMaxAge;
  cached_path_ = path_;
  mtime_ns_ = mtime_ns;
  size_ = size;
  by_name_ = std::move(table);
}

std::vector<std::string> LookupStaticHost(std::string_view name) {
  // One instance for the whole process, so all callers share its table and lock.
  static StaticHosts system_hosts("/etc/hosts");
  return system_hosts.Lookup(name);
}

}  // namespace harlix::component::resolver::hosts
