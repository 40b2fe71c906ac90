/*
 * Moves bytes from a writer's buffer straight into a reader's, with no store in between. Write
 * publishes offer_ and sleeps; Read copies from it, sets took_ and taken_ and wakes the writer,
 * which offers the remainder. Both sides share mu_ and cv_, and closes and deadlines wake that
 * same condition, so a waiter rechecks its state after waking.
 */
#include "Harlix/transport/anytls/pipe.h"

#include <algorithm>
#include <cstring>

#include "Harlix/common/net/op_error.h"

namespace harlix::transport::anytls {

Pipe::Pipe() : read_deadline_([this] { Wake(); }), write_deadline_([this] { Wake(); }) {}

void Pipe::Wake() {
  { std::lock_guard lk(mu_); }  // a waiter between its check and its wait sees the change
  cv_.NotifyAll();
}

Error Pipe::ReadCloseError() const {
  if (!rerr_ && werr_) return werr_;
  return errors::ClosedPipe();
}

Error Pipe::WriteCloseError() const {
  if (!werr_ && rerr_) return rerr_;
  return errors::ClosedPipe();
}

Task<Result<size_t>> Pipe::Read(std::span<std::byte> buf) {
  std::unique_lock lk(mu_);
  for (;;) {
    if (done_) co_return Fail(ReadCloseError());
    if (read_deadline_.Passed()) co_return Fail(errors::Timeout());
    // A taken offer stays up until the writer resumes; testing took_ stops a second read from
    // taking the same bytes again.
    if (offering_ && !took_) break;
    co_await cv_.Wait(lk, read_deadline_.Get());
  }
  size_t n = std::min(buf.size(), offer_.size());
  if (n > 0) std::memcpy(buf.data(), offer_.data(), n);
  took_ = true;
  taken_ = n;
  cv_.NotifyAll();
  co_return n;
}

Task<Result<size_t>> Pipe::Write(std::span<const std::byte> p) {
  {
    std::lock_guard lk(mu_);
    if (done_) co_return Fail(WriteCloseError());
    if (write_deadline_.Passed()) co_return Fail(errors::Timeout());
  }
  auto turn = co_await wr_mu_.Lock();
  std::unique_lock lk(mu_);
  size_t done = 0;
  Error failure;
  do {
    offer_ = p.subspan(done);
    offering_ = true;
    took_ = false;
    cv_.NotifyAll();
    // Testing took_ first counts the bytes a reader took just before a close or time-out.
    while (!took_) {
      if (done_) {
        failure = WriteCloseError();
      } else if (write_deadline_.Passed()) {
        failure = errors::Timeout();
      }
      if (failure) break;
      co_await cv_.Wait(lk, write_deadline_.Get());
    }
    // Withdrawn before returning, because offer_ points into the caller's buffer.
    offering_ = false;
    if (failure) break;
    // For 10 bytes and reads of 4, done goes 4, 8, 10.
    done += taken_;
  } while (done < p.size());
  offer_ = {};
  if (failure) co_return Fail(net::WithWritten(failure, done));
  co_return done;
}

void Pipe::CloseRead(Error reason) {
  {
    std::lock_guard lk(mu_);
    if (!rerr_) rerr_ = reason ? reason : errors::ClosedPipe();
    done_ = true;
  }
  cv_.NotifyAll();
}

void Pipe::CloseWrite(Error reason) {
  {
    std::lock_guard lk(mu_);
    if (!werr_) werr_ = reason ? reason : errors::EndOfStream();
    done_ = true;
  }
  cv_.NotifyAll();
}

Error Pipe::SetReadDeadline(TimePoint t) {
  {
    std::lock_guard lk(mu_);
    if (done_) return errors::ClosedPipe();
  }
  // Set runs outside mu_, since the deadline's callback, Wake, locks mu_ itself.
  read_deadline_.Set(t);
  return Error();
}

Error Pipe::SetWriteDeadline(TimePoint t) {
  {
    std::lock_guard lk(mu_);
    if (done_) return errors::ClosedPipe();
  }
  write_deadline_.Set(t);
  return Error();
}

}  // namespace harlix::transport::anytls
