// A server-side stream whose answer to the client waits for the dial: the
// tunnel sends the success answer once the destination is connected (or it
// goes out before the first bytes written back), and a stream closed before
// that gets the failure answer instead.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "Harlix/common/net/decorator.h"
#include "Harlix/common/runtime/sync.h"
#include "Harlix/common/runtime/task_group.h"

namespace harlix::net {

class LateAnswerConn final : public PassThroughConn {
 public:
  // `success` runs before the first write (its error fails that write);
  // `failure` runs in a task of its own on a close before any write and
  // closes `inner` when done.
  LateAnswerConn(NetConnPtr inner, std::function<Task<Error>()> success, std::function<Task<void>()> failure)
      : PassThroughConn(std::move(inner)), success_(std::move(success)), failure_(std::move(failure)) {}

  // Sends the success answer unless an answer went out already.
  Task<Error> Answer();
  Task<Result<size_t>> Write(std::span<const std::byte> buf) override;
  Error Close() override;
  bool WriterReplaceable() const override { return state_.load() == kAnswered; }
  // Waits (at most 5 s) for a failure answer that Close started.
  Task<void> Settled();

 private:
  static Task<void> Refuse(std::function<Task<void>()> failure, NetConnPtr inner, std::shared_ptr<Event> done);

  std::function<Task<Error>()> success_;
  std::function<Task<void>()> failure_;
  static constexpr int kUnanswered = 0, kAnswered = 1, kRefusing = 2;
  std::atomic<int> state_{kUnanswered};
  std::shared_ptr<Event> refused_ = std::make_shared<Event>();
  // The refusal, which outlives Close.
  TaskGroup tasks_;
};

// The LateAnswerConn that is `c` or lies beneath it, or null.
LateAnswerConn* FindLateAnswer(NetConn& c);

}  // namespace harlix::net
