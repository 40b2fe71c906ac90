#include "Harlix/component/tun/icmp.h"

#include <netinet/in.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "Harlix/common/errors/format.h"

namespace harlix::component::tun {
namespace {

class Route;

}  // namespace

// The epoll set of a connector's routes, with the wake-up that stops its
// thread. Shared by the connector and its routes, so a route closed after
// the connector still finds the set to leave.
struct IcmpConnector::Poller {
  Poller() : ep(::epoll_create1(EPOLL_CLOEXEC)), wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Poller() {
    if (ep >= 0) ::close(ep);
    if (wake >= 0) ::close(wake);
  }
  Error Add(int fd, std::weak_ptr<Route> route) {
    {
      std::lock_guard lk(mu);
      routes[fd] = std::move(route);
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    if (::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) != 0) {
      const int err = errno;
      Remove(fd);
      return Error::FromErrno(err);
    }
    return {};
  }
  void Remove(int fd) {
    ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
    std::lock_guard lk(mu);
    routes.erase(fd);
  }
  void Stop() {
    stopped.store(true);
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake, &one, sizeof one);
  }
  void Run();

  const int ep;
  const int wake;
  std::atomic<bool> stopped{false};
  std::mutex mu;
  std::unordered_map<int, std::weak_ptr<Route>> routes;
};

namespace {

// An identifier for the echoes of a raw route: neither 0 nor `avoid`, and
// different from the last ones handed out.
std::uint16_t NextIdentifier(std::uint16_t avoid) {
  static std::atomic<std::uint32_t> next{static_cast<std::uint32_t>(::getpid()) * 2654435761u};
  for (;;) {
    const auto id = static_cast<std::uint16_t>(next.fetch_add(40503u) >> 16);
    if (id != 0 && id != avoid) return id;
  }
}

class Route final : public DirectRoute, public std::enable_shared_from_this<Route> {
 public:
  Route(std::shared_ptr<IcmpConnector::Poller> poller, int fd, bool raw, bool v4, EchoReplySink sink)
      : poller_(std::move(poller)), fd_(fd), raw_(raw), v4_(v4), sink_(std::move(sink)) {}
  ~Route() override { Close(); }

  Error WritePacket(std::span<const std::byte> message) override {
    if (message.size() < 8) return Error::New("icmp message too short");
    const auto id = static_cast<std::uint16_t>((std::to_integer<unsigned>(message[4]) << 8) |
                                               std::to_integer<unsigned>(message[5]));
    id_.store(id);
    thread_local std::vector<std::byte> out;
    if (raw_) {
      // A raw socket sends the identifier as given. The reply reaches every
      // raw ICMP socket of the host, the pinging program's among them when it
      // runs here, which would count it twice: the echo leaves under an
      // identifier of the route's own, given back on the reply.
      std::uint16_t own = sent_id_.load();
      if (own == 0 || own == id) {
        own = NextIdentifier(id);
        sent_id_.store(own);
      }
      out.assign(message.begin(), message.end());
      out[4] = std::byte(own >> 8);
      out[5] = std::byte(own & 0xff);
      if (v4_) {  // the kernel completes ICMPv6 checksums only
        std::uint32_t sum =
            static_cast<std::uint16_t>(~((std::to_integer<unsigned>(out[2]) << 8) | std::to_integer<unsigned>(out[3])));
        sum += static_cast<std::uint16_t>(~id);
        sum += own;
        while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
        const auto hc = static_cast<std::uint16_t>(~sum);
        out[2] = std::byte(hc >> 8);
        out[3] = std::byte(hc & 0xff);
      }
      message = out;
    }
    std::lock_guard lk(io_);
    if (closed_.load()) return Error::New("icmp route closed");
    if (::send(fd_, message.data(), message.size(), MSG_DONTWAIT) < 0) return Error::FromErrno(errno);
    return {};
  }

  // The descriptor is closed only once no send or receive is using it, so a
  // number the kernel hands out again is never read from or written to.
  void Close() override {
    if (closed_.exchange(true)) return;
    poller_->Remove(fd_);
    std::lock_guard lk(io_);
    ::close(fd_);
  }

  // Reads what is waiting and delivers the echo replies to this route.
  void Drain() {
    std::array<std::byte, 65536> buf;
    for (;;) {
      ssize_t n;
      {
        std::lock_guard lk(io_);
        if (closed_.load()) return;
        n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
      }
      if (n <= 0) return;
      std::span<std::byte> msg(buf.data(), static_cast<size_t>(n));
      if (raw_ && v4_) {  // raw IPv4 sockets read the IP header too
        if (msg.empty()) continue;
        const size_t ihl = (std::to_integer<size_t>(msg[0]) & 0x0f) * 4;
        if (ihl < 20 || ihl >= msg.size()) continue;
        msg = msg.subspan(ihl);
      }
      if (msg.size() < 8) continue;
      const auto type = std::to_integer<std::uint8_t>(msg[0]);
      if (type != (v4_ ? 0 : 129)) continue;
      const std::uint16_t id = id_.load();
      if (raw_) {
        const auto got =
            static_cast<std::uint16_t>((std::to_integer<unsigned>(msg[4]) << 8) | std::to_integer<unsigned>(msg[5]));
        if (got != sent_id_.load()) continue;  // another program's echo
      }
      // The identifier the client sent (the kernel or the route replaced it
      // with its own); the sink computes the checksum afresh.
      msg[4] = std::byte(id >> 8);
      msg[5] = std::byte(id & 0xff);
      sink_(msg);
    }
  }

 private:
  const std::shared_ptr<IcmpConnector::Poller> poller_;
  const int fd_;
  const bool raw_, v4_;
  EchoReplySink sink_;
  std::atomic<std::uint16_t> id_{0};
  std::atomic<std::uint16_t> sent_id_{0};  // raw sockets: the identifier the echoes leave with
  std::atomic<bool> closed_{false};
  std::mutex io_;  // held by each send and receive, and by the close
};

}  // namespace

void IcmpConnector::Poller::Run() {
  pthread_setname_np(pthread_self(), "tun-icmp");
  {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = wake;
    if (::epoll_ctl(ep, EPOLL_CTL_ADD, wake, &ev) != 0) return;
  }
  std::array<epoll_event, 64> events;
  while (!stopped.load()) {
    const int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < n && !stopped.load(); ++i) {
      if (events[i].data.fd == wake) continue;
      std::shared_ptr<Route> route;
      {
        std::lock_guard lk(mu);
        auto it = routes.find(events[i].data.fd);
        if (it != routes.end()) route = it->second.lock();
      }
      if (route) route->Drain();  // may drop the last reference, which closes it
    }
  }
}

IcmpConnector::~IcmpConnector() {
  std::lock_guard lk(mu_);
  if (!poller_) return;
  poller_->Stop();
  if (thread_.get_id() == std::this_thread::get_id()) {
    // A reply delivered on the thread released the last owner: the thread
    // cannot wait for itself; it ends on its own once this call returns.
    thread_.detach();
  } else {
    thread_.join();
  }
}

Result<DirectRoutePtr> IcmpConnector::Connect(const netip::Addr& destination, const SocketControl& control,
                                              EchoReplySink sink) {
  std::shared_ptr<Poller> poller;
  {
    std::lock_guard lk(mu_);
    if (!poller_) {
      auto p = std::make_shared<Poller>();
      if (p->ep < 0 || p->wake < 0) return Fail(Error::FromErrno(errno));
      poller_ = p;
      thread_ = std::thread([p] { p->Run(); });
    }
    poller = poller_;
  }
  const bool v4 = destination.Unmap().Is4();
  const netip::Addr dst = v4 ? destination.Unmap() : destination;
  const int family = v4 ? AF_INET : AF_INET6;
  const int proto = v4 ? int{IPPROTO_ICMP} : int{IPPROTO_ICMPV6};
  bool raw = false;
  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, proto);
  if (fd < 0 && (errno == EACCES || errno == EPERM)) {  // datagram ICMP not permitted for our group
    raw = true;
    fd = ::socket(family, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, proto);
  }
  if (fd < 0) return Fail(Error::FromErrno(errno));
  auto fail = [fd](Error e) -> Result<DirectRoutePtr> {
    ::close(fd);
    return Fail(std::move(e));
  };
  const std::string address = dst.String();
  if (control) {
    if (Error e = control(v4 ? "ip4:icmp" : "ip6:ipv6-icmp", address, fd)) return fail(e);
  }
  sockaddr_storage ss{};
  socklen_t len;
  if (v4) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    std::memcpy(&sin->sin_addr, dst.data(), 4);
    len = sizeof(sockaddr_in);
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    std::memcpy(&sin6->sin6_addr, dst.data(), 16);
    len = sizeof(sockaddr_in6);
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return fail(Error::FromErrno(errno));
  auto route = std::make_shared<Route>(poller, fd, raw, v4, std::move(sink));
  if (Error e = poller->Add(fd, route)) {
    route->Close();
    return Fail(e);
  }
  return DirectRoutePtr(route);
}

}  // namespace harlix::component::tun
