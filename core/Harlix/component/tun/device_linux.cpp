// The Linux device: /dev/net/tun in TUN mode without packet information,
// configured through netlink.
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <shared_mutex>
#include <thread>

#include "Harlix/common/errors/format.h"
#include "Harlix/component/tun/device.h"
#include "Harlix/component/tun/netlink.h"

namespace harlix::component::tun {
namespace {

constexpr std::uint32_t kMainTable = 254;
constexpr int kLocalTable = 255;
// sizeof(struct virtio_net_hdr): flags, GSO type, header length, GSO size,
// checksum start and offset (the kernel's header is not C++-clean).
constexpr size_t kOffloadHeaderSize = 10;
// Queues of a device this library creates: one per engine worker (an even
// number, at most 16), each read by a reader of its own. The kernel spreads
// flows over them, and the stacks steer the two directions of a relayed
// connection to two partner queues (see WriteQueue).
int QueueCount() {
  const int cpus = std::max(2, static_cast<int>(std::thread::hardware_concurrency()));
  return std::min(16, cpus + (cpus & 1));
}

std::vector<int> Families(const Options& o) {
  std::vector<int> out;
  if (!o.inet4_address.empty()) out.push_back(4);
  if (!o.inet6_address.empty()) out.push_back(6);
  return out;
}

// The loopback addresses as host routes.
std::vector<netip::Prefix> LoopbackRoutes(const Options& o) {
  std::vector<netip::Prefix> out;
  for (const auto* list : {&o.inet4_loopback_address, &o.inet6_loopback_address}) {
    for (const auto& a : *list) out.emplace_back(a, a.BitLen());
  }
  return out;
}

int LoopbackIndex() { return static_cast<int>(::if_nametoindex("lo")); }

// Removes the rules and routes a device with these indices installs.
void RemoveRoutes(const Options& o) {
  const auto first = static_cast<std::uint32_t>(o.iproute2_rule_index);
  for (int family : {4, 6}) {
    netlink::DeleteRules(family, first, first + kRulePriorities - 1);
    netlink::FlushTable(family, o.iproute2_table_index);
  }
  for (const auto& p : LoopbackRoutes(o)) {
    netlink::DeleteRoute(kLocalTable, p, LoopbackIndex(), netlink::RouteType::kLocal);
  }
}

// Besides the device's table and the rules that send traffic to it:
// - a loopback address becomes a local address of the host (a route in the
//   local table, which the kernel consults before any rule), so a
//   connection to it reaches this host's own listeners instead of entering
//   the device: connected to the host it came from. An address the host
//   already has keeps its own route.
// - with strict-route, a family the device has no address for is made
//   unreachable below the device's rules, so its traffic cannot leave
//   around the device through the main table.
Error InstallRoutes(const Options& o, int index) {
  const auto table = static_cast<std::uint32_t>(o.iproute2_table_index);
  const auto prio = static_cast<std::uint32_t>(o.iproute2_rule_index);
  for (const auto& p : LoopbackRoutes(o)) {
    [[maybe_unused]] Error ignored = netlink::AddRoute(kLocalTable, p, LoopbackIndex(), netlink::RouteType::kLocal);
  }
  if (o.strict_route) {
    const auto routed = Families(o);
    for (int family : {4, 6}) {
      if (std::find(routed.begin(), routed.end(), family) != routed.end()) continue;
      netlink::Rule r;
      r.family = family;
      r.priority = prio + 2;
      r.unreachable = true;
      if (Error e = netlink::AddRule(r)) return Errorf("add rule: %w", e);
    }
  }
  for (int family : Families(o)) {
    const bool v4 = family == 4;
    auto routes = v4 ? o.inet4_route_address : o.inet6_route_address;
    if (routes.empty()) routes.push_back(*netip::Prefix::Parse(v4 ? "0.0.0.0/0" : "::/0"));
    for (const auto& p : routes) {
      if (Error e = netlink::AddRoute(o.iproute2_table_index, p, index, netlink::RouteType::kUnicast)) {
        return Errorf("add route %s: %w", p.String(), e);
      }
    }
    for (const auto& p : v4 ? o.inet4_route_exclude_address : o.inet6_route_exclude_address) {
      if (Error e = netlink::AddRoute(o.iproute2_table_index, p, index, netlink::RouteType::kThrow)) {
        return Errorf("add route %s: %w", p.String(), e);
      }
    }
    // Exclusions first: what they match is routed by the main table.
    std::vector<netlink::Rule> rules;
    auto base = [&](std::uint32_t priority, std::uint32_t t) {
      netlink::Rule r;
      r.family = family;
      r.priority = priority;
      r.table = t;
      return r;
    };
    for (const auto& u : o.exclude_uid) {
      auto r = base(prio, kMainTable);
      r.has_uid = true, r.uid_start = u.start, r.uid_end = u.end;
      rules.push_back(r);
    }
    for (const auto& name : o.exclude_interface) {
      auto r = base(prio, kMainTable);
      r.iif = name;
      rules.push_back(r);
    }
    for (bool src : {true, false}) {
      for (const auto& p : src ? o.exclude_src_port : o.exclude_dst_port) {
        auto r = base(prio, kMainTable);
        (src ? r.has_sport : r.has_dport) = true;
        r.port_start = static_cast<std::uint16_t>(p.start);
        r.port_end = static_cast<std::uint16_t>(p.end);
        rules.push_back(r);
      }
    }
    if (!o.include_uid.empty()) {
      for (const auto& u : o.include_uid) {
        auto r = base(prio + 1, table);
        r.has_uid = true, r.uid_start = u.start, r.uid_end = u.end;
        rules.push_back(r);
      }
    } else if (!o.include_interface.empty()) {
      auto local = base(prio + 1, table);
      local.iif = "lo";  // the host's own traffic
      rules.push_back(local);
      for (const auto& name : o.include_interface) {
        auto r = base(prio + 1, table);
        r.iif = name;
        rules.push_back(r);
      }
    } else {
      rules.push_back(base(prio + 1, table));
    }
    for (const auto& r : rules) {
      if (Error e = netlink::AddRule(r)) return Errorf("add rule: %w", e);
    }
  }
  return {};
}

class LinuxDevice final : public Device {
 public:
  LinuxDevice(std::vector<int> fds, int wake, std::string name, int index, Options options, bool routed, size_t header)
      : fds_(std::move(fds)),
        wake_(wake),
        name_(std::move(name)),
        index_(index),
        options_(std::move(options)),
        routed_(routed),
        header_(header) {}
  ~LinuxDevice() override {
    Close();
    ::close(wake_);
  }

  const std::string& Name() const override { return name_; }
  int Index() const override { return index_; }
  std::uint32_t MTU() const override { return options_.mtu; }
  size_t HeaderSize() const override { return header_; }

  int Queues() const override { return static_cast<int>(fds_.size()); }
  Result<size_t> Read(std::span<std::byte> packet) override { return ReadQueue(0, packet); }

  Result<size_t> ReadQueue(int queue, std::span<std::byte> packet) override {
    if (queue < 0 || queue >= Queues()) return Fail(Error::New("no such queue"));
    std::shared_lock lk(fd_mu_);
    for (;;) {
      if (closed_fds_) return Fail(errors::Closed());
      const int fd = fds_[static_cast<size_t>(queue)];
      const ssize_t n = ::read(fd, packet.data(), packet.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return Fail(Error::FromErrno(errno));
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return Fail(Error::FromErrno(errno));
      if (fds[1].revents) return Fail(errors::Closed());
    }
  }

  Error Write(std::span<const std::byte> packet) override { return WriteQueue(0, packet); }

  Error WriteQueue(int queue, std::span<const std::byte> packet) override {
    if (queue < 0 || queue >= Queues()) return Error::New("no such queue");
    std::shared_lock lk(fd_mu_);
    if (closed_fds_) return errors::Closed();
    for (;;) {
      const ssize_t n = ::write(fds_[static_cast<size_t>(queue)], packet.data(), packet.size());
      if (n >= 0) return {};
      if (errno == EINTR) continue;
      return Error::FromErrno(errno);
    }
  }

  // The device goes away at once (and with it its addresses and routes),
  // even while writers that outlive the stack (UDP replies) still hold the
  // object: they get errors::Closed() from then on. A pending read is woken
  // first so the exclusive lock is free to take.
  Error Close() override {
    if (closed_.exchange(true)) return {};
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
    {
      std::unique_lock lk(fd_mu_);
      for (int fd : fds_) ::close(fd);
      closed_fds_ = true;
    }
    if (routed_) RemoveRoutes(options_);
    return {};
  }

 private:
  std::shared_mutex fd_mu_;  // shared by reads and writes, exclusive to close
  const std::vector<int> fds_;
  bool closed_fds_ = false;
  const int wake_;
  const std::string name_;
  const int index_;
  const Options options_;
  const bool routed_;
  const size_t header_;
  std::atomic<bool> closed_{false};
};

}  // namespace

namespace {

// One queue of the device `name` (made by the first call). With `offload`
// TCP segments travel whole (up to 64 KiB) with their checksums left
// partial, behind an offload header; the kernel segments and completes them
// where needed.
Result<int> OpenQueue(std::string& name, bool offload, bool multi) {
  const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Fail(Errorf("open /dev/net/tun: %w", Error::FromErrno(errno)));
  ifreq ifr{};
  ifr.ifr_flags =
      static_cast<short>(IFF_TUN | IFF_NO_PI | (offload ? IFF_VNET_HDR : 0) | (multi ? IFF_MULTI_QUEUE : 0));
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
    const int err = errno;
    ::close(fd);
    return Fail(Errorf("create tun device %s: %w", name, Error::FromErrno(err)));
  }
  name = ifr.ifr_name;
  if (offload) {
    const unsigned flags = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
    if (::ioctl(fd, TUNSETOFFLOAD, flags) != 0) {
      const int err = errno;
      ::close(fd);
      return Fail(Errorf("set tun offload: %w", Error::FromErrno(err)));
    }
  }
  return fd;
}

// The queues of a new device. Segmentation offload is used whenever the
// kernel offers it: one read and one write then move up to 64 KiB of a TCP
// stream instead of one MTU. Only `gso` makes a kernel without it an error;
// otherwise the device is made again without offload.
Result<std::vector<int>> OpenQueues(std::string& name, bool gso, bool& offload) {
  for (offload = true;; offload = false) {
    std::vector<int> fds;
    std::string made = name;
    Error failed;
    const int queues = QueueCount();
    for (int q = 0; q < queues && !failed; ++q) {
      auto fd = OpenQueue(made, offload, queues > 1);
      if (fd) {
        fds.push_back(*fd);
      } else {
        failed = fd.error();
      }
    }
    if (!failed) {
      name = made;
      return fds;
    }
    for (int fd : fds) ::close(fd);
    if (!offload || gso) return Fail(failed);
  }
}

}  // namespace

Result<DevicePtr> Open(const Options& options) {
  std::vector<int> fds;
  std::string name = options.name;
  const bool adopted = options.file_descriptor > 0;
  auto close_all = [&fds] {
    for (int fd : fds) ::close(fd);
  };
  bool offload = false;
  if (!adopted) {
    auto opened = OpenQueues(name, options.gso, offload);
    if (!opened) return Fail(opened.error());
    fds = std::move(*opened);
  } else {
    const int fd = options.file_descriptor;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    ifreq ifr{};
    if (::ioctl(fd, TUNGETIFF, &ifr) == 0) name = ifr.ifr_name;
    fds.push_back(fd);
  }
  const int index = static_cast<int>(::if_nametoindex(name.c_str()));
  auto fail = [&](Error e) -> Result<DevicePtr> {
    if (!adopted) close_all();
    return Fail(std::move(e));
  };
  if (!adopted) {
    if (index == 0) return fail(Errorf("tun device %s has no index", name));
    if (Error e = netlink::SetLinkUp(index, options.mtu)) return fail(Errorf("set mtu and up: %w", e));
    for (const auto* list : {&options.inet4_address, &options.inet6_address}) {
      for (const auto& p : *list) {
        if (Error e = netlink::AddAddress(index, p)) return fail(Errorf("add address %s: %w", p.String(), e));
      }
    }
  }
  const bool routed = options.auto_route && !adopted;
  if (routed) {
    RemoveRoutes(options);  // what a run that ended without closing left behind
    if (Error e = InstallRoutes(options, index)) {
      RemoveRoutes(options);
      return fail(e);
    }
  }
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    if (routed) RemoveRoutes(options);
    return fail(Error::FromErrno(errno));
  }
  const size_t header = offload ? kOffloadHeaderSize : 0;
  return DevicePtr(std::make_shared<LinuxDevice>(std::move(fds), wake, name, index, options, routed, header));
}

}  // namespace harlix::component::tun
