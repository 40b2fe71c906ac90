// A UDP relay between one client and one server on loopback that holds
// every datagram for a fixed delay in each direction: the 50 ms path of the
// QUIC path benchmark (the kernel here has no delaying qdisc), shared by our
// endpoints and ngtcp2's sample programs. SIGUSR1 switches the delay from
// its first value to its second, so a connection can begin on a fast path
// and go on over a slow one.
//
// Usage: udp_delay_relay <listen port> <server port> <first delay ms> <second delay ms>
// Prints "ready" once both sockets are open.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

volatile std::sig_atomic_t g_switched = 0;

struct Held {
  Clock::time_point due;
  bool to_server;
  std::vector<char> bytes;
};

int Socket(std::uint16_t bind_port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  const int size = 8 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(bind_port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("bind");
    std::exit(1);
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s <listen port> <server port> <first delay ms> <second delay ms>\n", argv[0]);
    return 2;
  }
  const auto listen_port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  server.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[2])));
  const std::chrono::milliseconds first(std::atoi(argv[3])), second(std::atoi(argv[4]));
  std::signal(SIGUSR1, [](int) { g_switched = 1; });

  const int front = Socket(listen_port), back = Socket(0);
  sockaddr_in client{};
  bool have_client = false;
  std::deque<Held> held;
  std::printf("ready\n");
  std::fflush(stdout);
  std::vector<char> buf(65536);
  for (;;) {
    int timeout = -1;
    if (!held.empty()) {
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(held.front().due - Clock::now());
      timeout = wait.count() > 0 ? static_cast<int>(wait.count()) : 0;
    }
    pollfd fds[2] = {{front, POLLIN, 0}, {back, POLLIN, 0}};
    ::poll(fds, 2, timeout);
    const auto delay = g_switched ? second : first;
    for (int i = 0; i < 2; ++i) {
      for (int n = 0; n < 256; ++n) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t got = ::recvfrom(fds[i].fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (got < 0) break;
        if (i == 0) {
          client = from;
          have_client = true;
        }
        held.push_back({Clock::now() + delay, i == 0, std::vector<char>(buf.begin(), buf.begin() + got)});
      }
    }
    const auto now = Clock::now();
    while (!held.empty() && held.front().due <= now) {
      const Held& h = held.front();
      if (h.to_server) {
        ::sendto(back, h.bytes.data(), h.bytes.size(), 0, reinterpret_cast<const sockaddr*>(&server), sizeof server);
      } else if (have_client) {
        ::sendto(front, h.bytes.data(), h.bytes.size(), 0, reinterpret_cast<const sockaddr*>(&client), sizeof client);
      }
      held.pop_front();
    }
  }
}
