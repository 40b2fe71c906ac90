// Blocking loopback helpers of the proxy benchmarks: client connections with
// source ports below the ephemeral range, a SOCKS5 CONNECT, and sink and
// echo servers on 127.0.0.1.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace harlix::bench {

// Client source ports below the system's ephemeral range, so a client never
// shares its local port with one of the engine's own outbound connections
// (the loopback detector would take it for a loop).
inline std::uint16_t NextSourcePort() {
  static std::atomic<unsigned> next{0};
  return static_cast<std::uint16_t>(10000 + next.fetch_add(1) % 20000);
}

inline int Connect(std::uint16_t port) {
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  dst.sin_port = htons(port);
  for (int attempt = 0; attempt < 16; ++attempt) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in src = dst;
    src.sin_port = htons(NextSourcePort());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) == 0 &&
        ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) == 0) {
      const timeval tv{30, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return fd;
    }
    ::close(fd);
  }
  return -1;
}

inline bool RecvAll(int fd, void* p, size_t n) {
  auto* b = static_cast<char*>(p);
  while (n) {
    const ssize_t r = ::recv(fd, b, n, 0);
    if (r <= 0) return false;
    b += r;
    n -= size_t(r);
  }
  return true;
}

// The SOCKS5 CONNECT handshake to 127.0.0.1:`target`, without authentication.
inline bool Socks5(int fd, std::uint16_t target) {
  const unsigned char hello[] = {5, 1, 0};
  unsigned char reply[10];
  const unsigned char req[] = {5, 1, 0, 1, 127, 0, 0, 1, std::uint8_t(target >> 8), std::uint8_t(target)};
  return ::send(fd, hello, 3, MSG_NOSIGNAL) == 3 && RecvAll(fd, reply, 2) && reply[1] == 0 &&
         ::send(fd, req, sizeof req, MSG_NOSIGNAL) == ssize_t(sizeof req) && RecvAll(fd, reply, 10) && reply[1] == 0;
}

// Blocking loopback servers: sink (told the length first, answers the
// count once it has it all) or echo. Each connection has a thread of its
// own, so a proxy that holds a finished connection open for a while does
// not hold up the others.
class Server {
 public:
  explicit Server(bool sink) : sink_(sink) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), len) != 0 || ::listen(fd_, 1024) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      std::perror("bench server");
      std::abort();
    }
    port_ = ntohs(sa.sin_port);
    for (int i = 0; i < 4; ++i) threads_.emplace_back([this] { Loop(); });
  }
  ~Server() {
    ::shutdown(fd_, SHUT_RDWR);
    for (auto& t : threads_) t.join();
    ::close(fd_);
  }
  std::uint16_t Port() const { return port_; }

 private:
  void Loop() {
    for (;;) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      std::thread([this, c] { Serve(c); }).detach();
    }
  }
  void Serve(int c) const {
    std::vector<char> buf(sink_ ? 256 << 10 : 4096);
    const timeval tv{30, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::uint64_t want = 0, count = 0;
    if (sink_ && !RecvAll(c, &want, sizeof want)) want = 0;
    for (;;) {
      if (sink_ && count >= want) break;
      const ssize_t n = ::recv(c, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      if (sink_) {
        count += std::uint64_t(n);
      } else if (::send(c, buf.data(), size_t(n), MSG_NOSIGNAL) != n) {
        break;
      }
    }
    if (sink_) ::send(c, &count, sizeof count, MSG_NOSIGNAL);
    ::close(c);
  }
  bool sink_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::vector<std::thread> threads_;
};

}  // namespace harlix::bench
