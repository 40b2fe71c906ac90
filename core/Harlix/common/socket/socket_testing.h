// Helpers of the socket tests: running an operation as its own task while
// the test acts, and reading, writing and checking bytes.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Harlix/common/net/conn.h"
#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/runtime/sync.h"
#include "Harlix/testing/testing.h"

namespace harlix::common::socket {

// Runs a task that returns a Result on its own; Wait() gives that result
// (an error if it did not end within 15 s).
template <class R>
class Background {
 public:
  explicit Background(Task<R> t) : st_(std::make_shared<State>()) {
    harlix::testing::Spawn([](std::shared_ptr<State> st, Task<R> t) -> Task<void> {
      st->value.emplace(co_await std::move(t));
      st->done.Set();
    }(st_, std::move(t)));
  }

  Task<R> Wait() {
    auto st = st_;
    bool ended = co_await st->done.Wait(Clock::now() + std::chrono::seconds(15));
    if (!ended) co_return R(Fail(Error::New("operation did not end")));
    co_return std::move(*st->value);
  }

 private:
  struct State {
    Event done;
    std::optional<R> value;
  };
  std::shared_ptr<State> st_;
};
template <class R>
Background(Task<R>) -> Background<R>;

// Keeps worker `w` computing without a pause from construction until
// Release() (10 s at most), so nothing else runs there meanwhile.
class BusyWorker {
 public:
  explicit BusyWorker(int w) : st_(std::make_shared<State>()) {
    harlix::testing::SpawnOn(w, [](std::shared_ptr<State> st) -> Task<void> {
      st->busy = true;
      const auto until = Clock::now() + std::chrono::seconds(10);
      while (!st->release.load() && Clock::now() < until) {
      }
      co_return;
    }(st_));
    while (!st_->busy.load()) std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  ~BusyWorker() { Release(); }
  void Release() { st_->release = true; }

 private:
  struct State {
    std::atomic<bool> busy{false}, release{false};
  };
  std::shared_ptr<State> st_;
};

using harlix::testing::Eventually;

template <class R>
void ExpectError(const R& r, const Error& want) {
  EXPECT_FALSE(r.has_value()) << "wanted " << want.Text();
  if (!r.has_value()) {
    EXPECT_TRUE(r.error().Is(want)) << "got " << r.error().Text() << ", wanted " << want.Text();
  }
}

inline Task<void> WriteText(net::NetConn& c, std::string_view s) {
  Error err = co_await net::WriteAll(c, std::as_bytes(std::span(s.data(), s.size())));
  EXPECT_TRUE(err.IsNil()) << err.Text();
}

inline Task<std::string> ReadText(net::NetConn& c, size_t n) {
  std::string s(n, '\0');
  Error err = co_await net::ReadFull(c, std::as_writable_bytes(std::span(s.data(), s.size())));
  EXPECT_TRUE(err.IsNil()) << err.Text();
  co_return s;
}

// One read into a small buffer; keeps the connection alive while it waits.
inline Task<Result<size_t>> ReadOnce(net::NetConnPtr c) {
  std::byte b[64];
  co_return co_await c->Read(b);
}

inline Task<Result<size_t>> WriteBig(net::NetConnPtr c, size_t n) {
  std::vector<std::byte> data(n);
  co_return co_await c->Write(data);
}

// Writes n bytes of a pattern derived from `seed` in chunks.
inline Task<Result<size_t>> WritePattern(net::NetConnPtr c, size_t n, int seed) {
  std::vector<std::byte> chunk(64 * 1024);
  size_t sent = 0;
  while (sent < n) {
    size_t len = std::min(chunk.size(), n - sent);
    for (size_t i = 0; i < len; ++i) chunk[i] = std::byte(static_cast<unsigned char>((sent + i) * 7 + seed));
    auto w = co_await c->Write(std::span(chunk).first(len));
    if (!w) co_return w;
    sent += *w;
  }
  co_return sent;
}

// Reads n bytes and checks them against WritePattern's.
inline Task<Result<size_t>> ReadPattern(net::NetConnPtr c, size_t n, int seed) {
  std::vector<std::byte> buf(50000);
  size_t got = 0;
  while (got < n) {
    auto r = co_await c->Read(std::span(buf).first(std::min(buf.size(), n - got)));
    if (!r) co_return r;
    for (size_t i = 0; i < *r; ++i) {
      if (buf[i] != std::byte(static_cast<unsigned char>((got + i) * 7 + seed))) {
        co_return Fail(Error::New("byte " + std::to_string(got + i) + " differs"));
      }
    }
    got += *r;
  }
  co_return got;
}

}  // namespace harlix::common::socket
