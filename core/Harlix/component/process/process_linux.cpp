// The Linux lookup: the socket tables under /proc/net give the socket's inode
// and owner uid; the process holding that inode among its descriptors is the
// owner, and /proc/<pid>/exe its executable.
#ifdef __linux__
#include <dirent.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include "Harlix/component/process/process.h"

namespace harlix::component::process {
namespace {

struct SocketEntry {
  std::uint64_t inode = 0;
  std::uint32_t uid = 0;
};

template <class T>
bool ParseHex(std::string_view s, T& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 16);
  return ec == std::errc() && end == s.data() + s.size();
}

// "0100007F:1F90" or the 32-digit IPv6 form: each group of 8 digits is a
// 32-bit word in host byte order.
std::optional<netip::AddrPort> ParseProcAddr(std::string_view s) {
  const auto colon = s.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view hex = s.substr(0, colon);
  std::uint16_t port = 0;
  if (!ParseHex(s.substr(colon + 1), port)) return std::nullopt;
  if (hex.size() != 8 && hex.size() != 32) return std::nullopt;
  std::array<std::uint8_t, 16> b{};
  for (std::size_t i = 0; i * 8 < hex.size(); ++i) {
    std::uint32_t word = 0;
    if (!ParseHex(hex.substr(i * 8, 8), word)) return std::nullopt;
    std::memcpy(b.data() + i * 4, &word, 4);
  }
  if (hex.size() == 8) return netip::AddrPort(netip::Addr::From4({b[0], b[1], b[2], b[3]}), port);
  return netip::AddrPort(netip::Addr::From16(b).Unmap(), port);
}

// Searches one table: an exact local address wins; for UDP a socket bound to
// the unspecified address on the port is remembered in `fallback`.
std::optional<SocketEntry> SearchTable(const char* file, const netip::Addr& ip, std::uint16_t port, bool udp,
                                       std::optional<SocketEntry>& fallback) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);  // column titles
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retrans, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retrans >> uid >> timeout >> inode)) {
      continue;
    }
    const auto addr = ParseProcAddr(local);
    if (!addr || addr->port() != port) continue;
    SocketEntry e;
    if (!std::from_chars(inode.data(), inode.data() + inode.size(), e.inode).ptr ||
        !std::from_chars(uid.data(), uid.data() + uid.size(), e.uid).ptr || e.inode == 0) {
      continue;  // sockets in TIME_WAIT have no inode and no owner
    }
    if (addr->addr() == ip) return e;
    if (udp && addr->addr().IsUnspecified()) fallback = e;
  }
  return std::nullopt;
}

std::string ReadLink(const std::string& path) {
  std::array<char, 4096> buf;
  const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
  return n > 0 ? std::string(buf.data(), static_cast<std::size_t>(n)) : std::string();
}

bool IsNumber(const char* s) {
  if (*s == '\0') return false;
  for (; *s; ++s) {
    if (*s < '0' || *s > '9') return false;
  }
  return true;
}

// The first process that holds the socket among its descriptors.
std::optional<std::uint32_t> FindInodeOwner(std::uint64_t inode) {
  const std::string want = "socket:[" + std::to_string(inode) + "]";
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return std::nullopt;
  std::optional<std::uint32_t> owner;
  while (!owner) {
    const dirent* p = ::readdir(proc);
    if (p == nullptr) break;
    if (!IsNumber(p->d_name)) continue;
    const std::string fd_dir = std::string("/proc/") + p->d_name + "/fd";
    DIR* fds = ::opendir(fd_dir.c_str());
    if (fds == nullptr) continue;  // the process ended or is not ours to read
    while (const dirent* f = ::readdir(fds)) {
      if (IsNumber(f->d_name) && ReadLink(fd_dir + "/" + f->d_name) == want) {
        owner = static_cast<std::uint32_t>(std::stoul(p->d_name));
        break;
      }
    }
    ::closedir(fds);
  }
  ::closedir(proc);
  return owner;
}

}  // namespace

Result<ProcessInfo> FindProcessNameBlocking(std::string_view network, const netip::Addr& ip, std::uint16_t port) {
  const bool udp = network == "udp";
  if (!udp && network != "tcp") return Fail(ErrInvalidNetwork());
  const netip::Addr src = ip.Unmap();
  // IPv4 sockets of a dual-stack listener appear in the IPv6 table, mapped.
  const std::array<const char*, 2> tables = udp ? std::array<const char*, 2>{"/proc/net/udp", "/proc/net/udp6"}
                                                : std::array<const char*, 2>{"/proc/net/tcp", "/proc/net/tcp6"};
  std::optional<SocketEntry> entry, fallback;
  for (const char* table : tables) {
    if (src.Is6() && table == tables[0]) continue;
    entry = SearchTable(table, src, port, udp, fallback);
    if (entry) break;
  }
  if (!entry) entry = fallback;
  if (!entry) return Fail(ErrNotFound());
  const auto pid = FindInodeOwner(entry->inode);
  if (!pid) return Fail(ErrNotFound());
  std::string path = ReadLink("/proc/" + std::to_string(*pid) + "/exe");
  if (path.empty()) return Fail(Error::FromErrno(errno));
  return ProcessInfo{entry->uid, *pid, std::move(path)};
}

}  // namespace harlix::component::process
#endif
