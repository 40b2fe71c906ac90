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
constexpr size_t kDefaultReadSize = 32768;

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

class PipeEnd final : public PipeConn {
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
    if (Error e = co_await WaitOffer(lk)) co_return Fail(e);
    co_return TakeLocked(buf);
  }

  bool InitializeReadWaiter(ReadWaitOptions options) override {
    std::lock_guard lk(in_.mu);
    wait_options_ = options;
    return false;
  }

  Task<Result<common::pool::Buffer>> WaitReadBuffer() override {
    std::unique_lock lk(in_.mu);
    if (Error e = co_await WaitOffer(lk)) co_return Fail(e);
    const ReadWaitOptions o = wait_options_;
    // With an MTU the buffer is headroom + MTU; without, 32,768 bytes of
    // which the headroom takes its share.
    const size_t headroom = o.front_headroom + o.rear_headroom;
    size_t cap = o.mtu > 0 ? headroom + static_cast<size_t>(o.mtu) : kDefaultReadSize;
    size_t room = cap > headroom ? cap - headroom : 0;
    if (room == 0 && !in_.offer.empty()) {
      // Taking nothing of a non-empty offer would look like a finished
      // write; leave the offer to another reader.
      co_return Fail(OpFailure("read", Error::New("no room in the read buffer", ErrorKind::kInvalid)));
    }
    auto buf = common::pool::Buffer::NewSize(std::max(cap, o.front_headroom));
    buf.Reset(o.front_headroom);
    size_t n = TakeLocked(buf.FreeBytes().first(std::min(room, buf.FreeLen())));
    buf.Extend(n);
    co_return buf;
  }

  // Waits, holding `lk` on return, until an offer waits to be taken; the
  // error that ends the wait otherwise.
  Task<Error> WaitOffer(std::unique_lock<std::mutex>& lk) {
    for (;;) {
      if (LocalClosed()) co_return errors::ClosedPipe();
      if (RemoteClosed()) co_return errors::EndOfStream();
      if (read_deadline_.Passed()) co_return OpFailure("read", errors::Timeout());
      if (in_.offering && !in_.took) co_return Error();
      co_await in_.cv.Wait(lk, read_deadline_.Get());
    }
  }

  // Takes what fits of the waiting offer and tells the writer.
  size_t TakeLocked(std::span<std::byte> buf) {
    size_t n = std::min(buf.size(), in_.offer.size());
    if (n > 0) std::memcpy(buf.data(), in_.offer.data(), n);
    in_.took = true;
    in_.taken = n;
    in_.cv.NotifyAll();
    return n;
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
  ReadWaitOptions wait_options_;  // guarded by in_.mu
};

}  // namespace

std::pair<PipeConnPtr, PipeConnPtr> Pipe() {
  auto s = std::make_shared<Shared>();
  return {std::make_shared<PipeEnd>(s, 0), std::make_shared<PipeEnd>(s, 1)};
}

bool IsPipe(const NetConn& c) { return dynamic_cast<const PipeEnd*>(&c) != nullptr; }

}  // namespace harlix::net::deadline
