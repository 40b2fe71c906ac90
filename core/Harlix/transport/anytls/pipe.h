// A one-way, unbuffered pipe: a write hands its bytes straight to waiting
// reads and returns once they took all of them. Closing either end wakes
// every waiting call; both ends have deadlines. A session's receive loop
// writes each stream's data into the stream's pipe, so a slow reader holds
// the loop until it has read everything.
#pragma once

#include <memory>
#include <mutex>
#include <span>

#include "Harlix/common/errors/error.h"
#include "Harlix/common/net/deadline/pipe_deadline.h"
#include "Harlix/common/runtime/sync.h"

namespace harlix::transport::anytls {

class Pipe {
 public:
  Pipe();

  // Waits for a write's offer and takes what fits. After the write end
  // closed: its reason (end of stream by default); after the read end
  // closed: the closed-pipe error; a passed read deadline: the time-out.
  Task<Result<size_t>> Read(std::span<std::byte> buf);
  // Offers `p` until readers took all of it (an empty `p` is taken once as
  // 0 bytes). A close or a passed deadline returns the count so far with
  // the error.
  Task<Result<size_t>> Write(std::span<const std::byte> p);

  // Close of the read end; a nil reason records the closed-pipe error.
  void CloseRead(Error reason = Error());
  // Close of the write end; a nil reason records end of stream.
  void CloseWrite(Error reason = Error());

  // Fail with the closed-pipe error once either end closed.
  Error SetReadDeadline(TimePoint t);
  Error SetWriteDeadline(TimePoint t);

 private:
  Error ReadCloseError() const;   // under mu_
  Error WriteCloseError() const;  // under mu_
  void Wake();

  std::mutex mu_;
  CondVar cv_;
  AsyncMutex wr_mu_;  // one write at a time
  bool done_ = false;
  Error rerr_, werr_;
  bool offering_ = false;
  std::span<const std::byte> offer_;
  bool took_ = false;
  size_t taken_ = 0;
  net::deadline::PipeDeadline read_deadline_;
  net::deadline::PipeDeadline write_deadline_;
};
using PipePtr = std::shared_ptr<Pipe>;

}  // namespace harlix::transport::anytls
