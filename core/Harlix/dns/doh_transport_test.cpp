/*
 * Runs the HTTP/1.1 side of the transport against a small threaded server on loopback. The server
 * counts the connections it accepted, the requests it handled at once and the connections that
 * ended, and the tests hold these counts against the transport's limits. Idle time passes on a
 * simulated clock, while waits for the server's threads use real time. A test declares the server
 * before the transport, because the server's destructor joins connection threads that end once the
 * client has closed.
 */
#include "Harlix/dns/doh_transport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Harlix/common/runtime/time_source.h"
#include "Harlix/testing/testing.h"

namespace harlix::dns {
namespace {

using namespace std::chrono_literals;

// An HTTP/1.1 server on loopback that answers every request with "ok" on
// kept-alive connections, after `delay`; it counts connections and notes
// the ones the client closed.
class KeepAliveServer {
 public:
  explicit KeepAliveServer(std::chrono::milliseconds delay = 0ms) : delay_(delay) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    // The port in `a` was left at 0, so bind picked a free one; it is read back here for port().
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accepter_ = std::thread([this] { Accept(); });
  }
  ~KeepAliveServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // The accepter is joined first: until it has ended it can still add to conns_, which the loop
    // below walks.
    accepter_.join();
    for (auto& t : conns_) t.join();
  }

  int port() const { return port_; }
  int accepted() const { return accepted_; }
  int most_at_once() const { return most_; }
  int closed_by_client() const { return closed_; }
  bool WaitClosed(int n, std::chrono::milliseconds limit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return closed_ >= n; });
  }

 private:
  void Accept() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      ++accepted_;
      conns_.emplace_back([this, c] { Serve(c); });
    }
  }
  void Serve(int c) {
    timeval tv{30, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string buf;
    char chunk[4096];
    for (;;) {
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(c, chunk, sizeof chunk, 0);
        // Zero is the client's orderly close. An error, or 30 s without data, ends the connection
        // the same way and is counted too.
        if (n <= 0) {
          {
            std::lock_guard lk(mu_);
            ++closed_;
          }
          cv_.notify_all();
          ::close(c);
          return;
        }
        buf.append(chunk, static_cast<size_t>(n));
      }
      buf.erase(0, end + 4);
      const int now = ++busy_;
      // Raises most_ to `now` unless it is already as high. A failed exchange reloads `m`, so with
      // `now` 2 the loop ends once this thread or another has stored 2 or more.
      for (int m = most_; now > m && !most_.compare_exchange_weak(m, now);) {
      }
      std::this_thread::sleep_for(delay_);
      --busy_;
      const std::string resp = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
      ::send(c, resp.data(), resp.size(), MSG_NOSIGNAL);
    }
  }

  std::chrono::milliseconds delay_;
  int fd_ = -1;
  int port_ = 0;
  std::thread accepter_;
  std::vector<std::thread> conns_;
  std::atomic<int> accepted_{0}, busy_{0}, most_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  int closed_ = 0;
};

DoHTransportPtr PlainTransport(int port) {
  auto url = component::http::ParseURL("http://127.0.0.1:" + std::to_string(port) + "/dns-query");
  return std::make_shared<DoHTransport>(tunnel::dnsdialer::NewDNSDialer(nullptr, nullptr, ""), *url, nullptr);
}

Result<DoHResponse> Get(const DoHTransportPtr& t) {
  return testing::RunTask(t->Get(Context::Background(), "dns=AAAB", {}, "the upstream"));
}

// The reaper first wakes at 300 s, finds the connection last used at 290 s and sets its next check
// for 590 s. The test looks at 580 s, when it must still be open, and at 595 s, when it must be
// gone.
TEST(DoHTransport, KeptConnectionClosesAfterFiveIdleMinutes) {
  KeepAliveServer server;
  SimulatedClock clock;
  auto t = PlainTransport(server.port());
  ASSERT_TRUE(Get(t).has_value());
  clock.Advance(290s);
  ASSERT_TRUE(Get(t).has_value()) << "the kept connection serves a request after 290 s";
  EXPECT_EQ(server.accepted(), 1);
  // Idle again from the second request on: 300 s counts from there.
  clock.Advance(290s);
  EXPECT_FALSE(server.WaitClosed(1, 300ms)) << "closed before its 300 s of idleness";
  clock.Advance(15s);
  EXPECT_TRUE(server.WaitClosed(1, 5s)) << "still open after 305 s of idleness";
  ASSERT_TRUE(Get(t).has_value()) << "a later request dials afresh";
  EXPECT_EQ(server.accepted(), 2);
}

// Six requests of 150 ms over two connections take at least three rounds, about 450 ms, so waiting
// for a place stays well inside the transport's 5 s limit.
TEST(DoHTransport, AtMostTwoConnectionsCarryConcurrentRequests) {
  KeepAliveServer server(150ms);
  auto t = PlainTransport(server.port());
  std::vector<std::shared_ptr<Chan<Result<DoHResponse>>>> started;
  for (int i = 0; i < 6; ++i) started.push_back(testing::Start(t->Get(Context::Background(), "dns=AAAB", {}, "u")));
  for (auto& ch : started) {
    // Longer than the transport's own limit, so a stuck request shows up as its error and not as
    // an empty channel.
    auto got = testing::RunTask(ch->Recv(Clock::now() + 10s));
    ASSERT_TRUE(got.has_value());
    ASSERT_TRUE(got->has_value()) << got->error().Text();
    EXPECT_EQ((*got)->status, 200);
  }
  EXPECT_LE(server.accepted(), 2);
  EXPECT_LE(server.most_at_once(), 2);
}

TEST(DoHTransport, ClosingEndsItsTasks) {
  // A kept connection starts the idle reaper; closing the transport ends it
  // (and the kept connection) without waiting for the idle time.
  KeepAliveServer server;
  auto t = PlainTransport(server.port());
  ASSERT_TRUE(Get(t).has_value());
  // Only the reaper runs: answer readers and drains belong to HTTP/2.
  EXPECT_EQ(t->RunningTasks(), 1);
  t->Close();
  for (int i = 0; i < 500 && t->RunningTasks() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(t->RunningTasks(), 0);
  EXPECT_TRUE(server.WaitClosed(1, 5s));
  EXPECT_FALSE(Get(t).has_value()) << "a closed transport takes no request";
}

}  // namespace
}  // namespace harlix::dns
