#include "Harlix/common/net/deadline/pipe.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "Harlix/common/net/deadline/pipe_deadline.h"
#include "Harlix/common/net/op_error.h"
#include "Harlix/common/runtime/sync.h"

namespace harlix::net::deadline {
namespace {

constexpr std::string_view kNetwork = "pipe";

// One direction of the pipe: the offer a writer makes and the readers take.
struct Flow {
  std::mutex mu;
  CondVar cv;
  bool writing = false;   // a writer holds the direction for its whole write
  bool offering = false;  // `offer` waits for a reader
  bool took = false;      // a reader took `taken` bytes of the current offer
  std::span<const std::byte> offer;
  size_t taken = 0;

  void Wake() {
    { std::lock_guard lk(mu); }  // a waiter between its check and its wait sees the change
    cv.NotifyAll();
  }
};

struct Shared {
  Flow flows[2];  // flows[i] carries what end i writes
  std::atomic<bool> closed[2] = {false, false};
};

// Maps a failure to the error a pipe operation returns.
Error OpFailure(std::string_view op, const Error& e) {
  if (e == errors::ClosedPipe() || e == errors::EndOfStream()) return e;
  return OpError(op, kNetwork, e);
}

class PipeEnd final : public NetConn {
 public:
  PipeEnd(std::shared_ptr<Shared> s, int side)
      : s_(std::move(s)),
        side_(side),
        in_(s_->flows[1 - side]),
        out_(s_->flows[side]),
        read_deadline_([this] { in_.Wake(); }),
        write_deadline_([this] { out_.Wake(); }) {}
  ~PipeEnd() override { Close(); }

  Task<Result<size_t>> Read(std::span<std::byte> buf) override {
    std::unique_lock lk(in_.mu);
    for (;;) {
      if (LocalClosed()) co_return Fail(errors::ClosedPipe());
      if (RemoteClosed()) co_return Fail(errors::EndOfStream());
      if (read_deadline_.Passed()) co_return Fail(OpFailure("read", errors::Timeout()));
      if (in_.offering && !in_.took) {
        size_t n = std::min(buf.size(), in_.offer.size());
        if (n > 0) std::memcpy(buf.data(), in_.offer.data(), n);
        in_.took = true;
        in_.taken = n;
        in_.cv.NotifyAll();
        co_return n;
      }
      co_await in_.cv.Wait(lk, read_deadline_.Get());
    }
  }

  Task<Result<size_t>> Write(std::span<const std::byte> buf) override {
    std::unique_lock lk(out_.mu);
    // Writers of one end take turns; each keeps the direction for its whole write.
    while (out_.writing) {
      if (Error e = WriteBlocked()) co_return Fail(OpFailure("write", e));
      co_await out_.cv.Wait(lk, write_deadline_.Get());
    }
    if (Error e = WriteBlocked()) co_return Fail(OpFailure("write", e));
    out_.writing = true;
    size_t done = 0;
    Error failure;
    do {
      out_.offer = buf.subspan(done);
      out_.offering = true;
      out_.took = false;
      out_.cv.NotifyAll();
      while (!out_.took) {
        if ((failure = WriteBlocked())) break;
        co_await out_.cv.Wait(lk, write_deadline_.Get());
      }
      out_.offering = false;
      if (failure) break;
      done += out_.taken;
    } while (done < buf.size());
    out_.writing = false;
    out_.offer = {};
    out_.cv.NotifyAll();
    if (failure) co_return Fail(WithWritten(OpFailure("write", failure), done));
    co_return done;
  }

  Error Close() override {
    if (s_->closed[side_].exchange(true)) return Error();
    s_->flows[0].Wake();
    s_->flows[1].Wake();
    return Error();
  }

  SocketAddr LocalAddr() const override { return Addr(); }
  SocketAddr RemoteAddr() const override { return Addr(); }

  Error SetDeadline(TimePoint t) override {
    if (AnyClosed()) return errors::ClosedPipe();
    read_deadline_.Set(t);
    write_deadline_.Set(t);
    return Error();
  }
  Error SetReadDeadline(TimePoint t) override {
    if (AnyClosed()) return errors::ClosedPipe();
    read_deadline_.Set(t);
    return Error();
  }
  Error SetWriteDeadline(TimePoint t) override {
    if (AnyClosed()) return errors::ClosedPipe();
    write_deadline_.Set(t);
    return Error();
  }

 private:
  static SocketAddr Addr() { return SocketAddr::Named(std::string(kNetwork), std::string(kNetwork)); }
  bool LocalClosed() const { return s_->closed[side_].load(); }
  bool RemoteClosed() const { return s_->closed[1 - side_].load(); }
  bool AnyClosed() const { return LocalClosed() || RemoteClosed(); }
  // Why a write cannot go on now, nil when it can.
  Error WriteBlocked() const {
    if (AnyClosed()) return errors::ClosedPipe();
    if (write_deadline_.Passed()) return errors::Timeout();
    return Error();
  }

  std::shared_ptr<Shared> s_;
  const int side_;
  Flow& in_;
  Flow& out_;
  PipeDeadline read_deadline_;
  PipeDeadline write_deadline_;
};

}  // namespace

std::pair<NetConnPtr, NetConnPtr> Pipe() {
  auto s = std::make_shared<Shared>();
  return {std::make_shared<PipeEnd>(s, 0), std::make_shared<PipeEnd>(s, 1)};
}

bool IsPipe(const NetConn& c) { return dynamic_cast<const PipeEnd*>(&c) != nullptr; }

}  // namespace harlix::net::deadline
