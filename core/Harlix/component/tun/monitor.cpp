/*
 * Turns the kernel's route-netlink broadcasts into callbacks about the default interface. One
 * thread sleeps in poll on a netlink socket and an eventfd; a burst of messages is drained without
 * being parsed and ends in one round of callbacks. On that same thread the default-interface side
 * asks the kernel again for the default route, compares the answer with the index and name it
 * holds, and calls its own callbacks only when they differ. Callbacks run with no mutex held.
 */
#include "Harlix/component/tun/monitor.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "Harlix/component/tun/netlink.h"

namespace harlix::component::tun {

Result<std::shared_ptr<NetworkUpdateMonitor>> NetworkUpdateMonitor::New() {
  // Non-blocking, because Run reads until recv has nothing left; a blocking socket would hang
  // there and miss the wake descriptor.
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return Fail(Error::FromErrno(errno));
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    // Saved first, since close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return Fail(Error::FromErrno(err));
  }
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    const int err = errno;
    ::close(fd);
    return Fail(Error::FromErrno(err));
  }
  return std::shared_ptr<NetworkUpdateMonitor>(new NetworkUpdateMonitor(fd, wake));
}

NetworkUpdateMonitor::~NetworkUpdateMonitor() {
  Close();
  ::close(fd_);
  ::close(wake_fd_);
}

Error NetworkUpdateMonitor::Start() {
  if (thread_.joinable()) return {};
  thread_ = std::thread([this] { Run(); });
  return {};
}

Error NetworkUpdateMonitor::Close() {
  // Only the first call does the work, so the destructor can follow an explicit Close. The flag is
  // set before the wake-up, and the join ends the thread before the destructor closes its
  // descriptors. A callback must not call this: the thread would join itself.
  if (closed_.exchange(true)) return {};
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  return {};
}

void NetworkUpdateMonitor::RegisterCallback(std::function<void()> callback) {
  std::lock_guard lk(mu_);
  callbacks_.push_back(std::move(callback));
}

void NetworkUpdateMonitor::Run() {
  std::vector<char> buf(1 << 16);
  while (!closed_.load()) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    bool changed = false;
    // Drain the batch, then tell the callbacks once.
    while (::recv(fd_, buf.data(), buf.size(), 0) > 0) changed = true;
    if (!changed) continue;
    std::vector<std::function<void()>> callbacks;
    {
      // The copy lets a callback register another one without locking mu_ twice.
      std::lock_guard lk(mu_);
      callbacks = callbacks_;
    }
    for (auto& cb : callbacks) cb();
  }
}

DefaultInterfaceMonitor::DefaultInterfaceMonitor(std::shared_ptr<NetworkUpdateMonitor> network,
                                                 std::shared_ptr<InterfaceFinder> finder)
    : network_(std::move(network)), finder_(std::move(finder)) {}

Error DefaultInterfaceMonitor::Start() {
  Check(/*notify=*/false);  // the interface found at start is no change
  if (network_) {
    network_->RegisterCallback([this] {
      if (!closed_.load()) Check(/*notify=*/true);
    });
  }
  return {};
}

Error DefaultInterfaceMonitor::Close() {
  closed_.store(true);
  return {};
}

void DefaultInterfaceMonitor::RegisterCallback(Callback callback) {
  std::lock_guard lk(mu_);
  // Check reads the list after releasing the mutex, so a published list is replaced, not changed.
  auto next = std::make_shared<std::vector<Callback>>(*callbacks_);
  next->push_back(std::move(callback));
  callbacks_ = std::move(next);
}

std::string DefaultInterfaceMonitor::DefaultInterfaceName() const {
  std::lock_guard lk(mu_);
  return name_;
}

int DefaultInterfaceMonitor::DefaultInterfaceIndex() const {
  std::lock_guard lk(mu_);
  return index_;
}

void DefaultInterfaceMonitor::Check(bool notify) {
  int index = 0;
  // IPv4 decides; IPv6 is asked only when IPv4 fails or has no usable default route.
  for (int family : {4, 6}) {
    auto r = netlink::DefaultRouteInterface(family, skip_index_.load());
    if (r && *r != 0) {
      index = *r;
      break;
    }
  }
  char buf[IF_NAMESIZE] = {};
  // An index that no longer resolves gives an empty name, which the callbacks see as a lost
  // interface.
  std::string name = index != 0 && ::if_indextoname(static_cast<unsigned>(index), buf) ? buf : "";
  std::shared_ptr<const std::vector<Callback>> callbacks;
  {
    std::lock_guard lk(mu_);
    // Both are compared: a rename keeps the index, and a recreated device can keep its name under
    // a new index.
    if (index == index_ && name == name_) return;
    index_ = index;
    name_ = name;
    if (notify) callbacks = callbacks_;
  }
  if (!callbacks || callbacks->empty()) return;
  iface::InterfacePtr now;
  if (!name.empty()) {
    if (finder_) {
      if (auto r = finder_->ByName(name)) now = *r;
    }
    if (!now) {
      auto made = std::make_shared<iface::Interface>();
      made->Index = index;
      made->Name = name;
      now = made;
    }
  }
  for (const auto& cb : *callbacks) cb(now);
}

}  // namespace harlix::component::tun
