// The macOS device: a utun control socket whose packets carry a four-byte
// address-family header, configured with ifconfig(8) and route(8) through a
// command runner.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "Harlix/common/errors/format.h"
#include "Harlix/component/tun/device.h"

// POSIX leaves it to the program to declare this; ProcessRunner passes it on so that children
// inherit the current environment.
extern char** environ;

namespace harlix::component::tun {
namespace {

// The address family numbers as macOS defines them, written out because AF_INET6 has other values
// on other systems.
constexpr std::uint32_t kDarwinAFInet = 2;
constexpr std::uint32_t kDarwinAFInet6 = 30;
constexpr const char* kIfconfig = "/sbin/ifconfig";
constexpr const char* kRoute = "/sbin/route";

std::string Netmask4(int bits) {
  const std::uint32_t m = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return std::to_string(m >> 24) + "." + std::to_string((m >> 16) & 0xff) + "." + std::to_string((m >> 8) & 0xff) +
         "." + std::to_string(m & 0xff);
}

struct Command {
  std::string program;
  std::vector<std::string> args;
};

// The routes through the device: the configured ones, else the two halves
// of each family's address space (more specific than the default route,
// which stays in place for the physical interface).
std::vector<netip::Prefix> DarwinRoutes(const Options& o, bool v4) {
  const auto& list = v4 ? o.inet4_route_address : o.inet6_route_address;
  if (!list.empty()) return list;
  const auto& addrs = v4 ? o.inet4_address : o.inet6_address;
  // A family without an address gets no default halves, though a configured route list above is
  // used even then.
  if (addrs.empty()) return {};
  if (v4) return {*netip::Prefix::Parse("0.0.0.0/1"), *netip::Prefix::Parse("128.0.0.0/1")};
  return {*netip::Prefix::Parse("::/1"), *netip::Prefix::Parse("8000::/1")};
}

// The order depends only on the options, IPv4 before IPv6. Close relies on this: the i-th "delete"
// command must name the same route as the i-th "add" command.
std::vector<Command> RouteCommands(const Options& o, const char* verb) {
  std::vector<Command> out;
  for (bool v4 : {true, false}) {
    for (const auto& p : DarwinRoutes(o, v4)) {
      Command c{kRoute, {"-n", verb}};
      c.args.push_back(v4 ? "-net" : "-inet6");
      c.args.push_back(p.Masked().String());
      c.args.push_back("-interface");
      c.args.push_back(o.name);
      out.push_back(std::move(c));
    }
  }
  return out;
}

std::vector<Command> ConfigureCommands(const Options& o) {
  std::vector<Command> out;
  for (const auto& p : o.inet4_address) {
    const std::string a = p.addr().String();
    // A utun interface is point-to-point, so ifconfig takes a local and a peer address; the
    // device's own address fills both places.
    out.push_back({kIfconfig, {o.name, "inet", a, a, "netmask", Netmask4(p.bits())}});
  }
  for (const auto& p : o.inet6_address) {
    out.push_back({kIfconfig, {o.name, "inet6", p.addr().String(), "prefixlen", std::to_string(p.bits())}});
  }
  out.push_back({kIfconfig, {o.name, "mtu", std::to_string(o.mtu), "up"}});
  return out;
}

class DarwinDevice final : public Device {
 public:
  DarwinDevice(int fd, Options options, std::shared_ptr<CommandRunner> runner)
      : fd_(fd), options_(std::move(options)), runner_(std::move(runner)) {}
  ~DarwinDevice() override { Close(); }

  const std::string& Name() const override { return options_.name; }
  int Index() const override { return 0; }
  std::uint32_t MTU() const override { return options_.mtu; }

  // Stops at the first command that fails and leaves the cleanup to the caller. Counting each
  // route only after its command succeeded tells Close how many to delete.
  Error Start() {
    for (const auto& c : ConfigureCommands(options_)) {
      if (auto r = runner_->Run(c.program, c.args); !r) return Errorf("%s: %w", c.program, r.error());
    }
    if (!options_.auto_route) return {};
    for (const auto& c : RouteCommands(options_, "add")) {
      if (auto r = runner_->Run(c.program, c.args); !r) return Errorf("%s: %w", c.program, r.error());
      ++routes_added_;
    }
    return {};
  }

  Result<size_t> Read(std::span<std::byte> packet) override {
    // Room for a 65536-byte packet plus the four-byte header, which is stripped before the caller
    // sees the data.
    std::array<std::byte, 65540> buf;
    for (;;) {
      if (closed_.load()) return Fail(errors::Closed());
      const ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(Error::FromErrno(errno));
      // A read of 0 bytes also lands here. Since Close sets closed_ before it shuts the socket
      // down, the next turn of the loop then returns Closed.
      if (n < 4) continue;  // no header: not a packet
      // A packet longer than the caller's span is cut to the span's size, and the returned length
      // is that of the cut packet.
      const size_t len = std::min(packet.size(), static_cast<size_t>(n) - 4);
      std::memcpy(packet.data(), buf.data() + 4, len);
      return len;
    }
  }

  Error Write(std::span<const std::byte> packet) override {
    // The IP version is read from the first byte, so there must be one.
    if (packet.empty()) return {};
    // The high four bits of the first byte hold the IP version: 0x60 gives 6. Any other version is
    // sent as IPv4.
    const std::uint32_t af = (std::to_integer<int>(packet[0]) >> 4) == 6 ? kDarwinAFInet6 : kDarwinAFInet;
    // The header is in network byte order, so IPv6 becomes the bytes 0, 0, 0, 30.
    const std::array<std::byte, 4> head{std::byte(af >> 24), std::byte(af >> 16), std::byte(af >> 8), std::byte(af)};
    // Header and packet go out in one writev call, because the socket takes each write as one
    // packet; this also avoids copying the payload.
    iovec iov[2] = {{const_cast<std::byte*>(head.data()), 4}, {const_cast<std::byte*>(packet.data()), packet.size()}};
    if (::writev(fd_, iov, 2) < 0) return Error::FromErrno(errno);
    return {};
  }

  Error Close() override {
    // The exchange lets just one caller do the work, so the destructor can call Close again after
    // an explicit one without closing the descriptor twice.
    if (closed_.exchange(true)) return {};
    Error last;
    // Only the routes that were added are deleted again.
    const auto deletes = RouteCommands(options_, "delete");
    for (size_t i = 0; i < routes_added_ && i < deletes.size(); ++i) {
      // A failed delete does not stop the ones after it; the last error is what the caller gets.
      if (auto r = runner_->Run(deletes[i].program, deletes[i].args); !r) last = r.error();
    }
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    return last;
  }

 private:
  const int fd_;
  const Options options_;
  std::shared_ptr<CommandRunner> runner_;
  // Written by Start, which OpenDarwin finishes before it hands the device out, and read by Close.
  size_t routes_added_ = 0;
  std::atomic<bool> closed_{false};
};

class ProcessRunner final : public CommandRunner {
 public:
  Result<std::string> Run(const std::string& program, const std::vector<std::string>& args) override {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return Fail(Error::FromErrno(errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copy made by dup2 does not carry the close-on-exec flag, so the child keeps its standard
    // output while both original pipe ends close at exec. Standard error is left as inherited.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    // No PATH search is made, so the program has to be given as a path. The call returns the error
    // number instead of setting errno.
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
      ::close(out[0]);
      return Fail(Error::FromErrno(rc));
    }
    std::string text;
    char buf[4096];
    // The loop ends at end of file, which comes only once every write end is closed, hence the
    // close of out[1] above. Reading before waitpid matters too: a child that filled the pipe
    // would otherwise block and never exit.
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal has no exit status and is reported as -1.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      return Fail(Errorf("%s exited with status %d", program, WIFEXITED(status) ? WEXITSTATUS(status) : -1));
    }
    return text;
  }
};

}  // namespace

std::shared_ptr<CommandRunner> SystemCommandRunner() { return std::make_shared<ProcessRunner>(); }

// The device owns `fd` from here on, even on failure: when Start fails, Close deletes the routes
// added so far and closes the descriptor, so the caller must not close it again.
Result<DevicePtr> OpenDarwin(const Options& options, int fd, std::shared_ptr<CommandRunner> runner) {
  auto device = std::make_shared<DarwinDevice>(fd, options, std::move(runner));
  if (Error e = device->Start()) {
    device->Close();
    return Fail(e);
  }
  return DevicePtr(device);
}

}  // namespace harlix::component::tun
