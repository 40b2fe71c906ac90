/*
 * Lets a stream give either the success or the failure answer, decided by one atomic exchange away
 * from kUnanswered. A write or Answer call claims success; a Close that comes first claims
 * refusal, whose task answers, closes the inner stream and sets the event Settled waits on.
 */
#include "Harlix/common/net/late_answer.h"

#include "Harlix/common/net/capability.h"
#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/runtime/time_source.h"

namespace harlix::net {

Task<Error> LateAnswerConn::Answer() {
  int expected = kUnanswered;
  if (!state_.compare_exchange_strong(expected, kAnswered)) co_return Error();
  co_return co_await success_();
}

Task<Result<size_t>> LateAnswerConn::Write(std::span<const std::byte> buf) {
  Error answered = co_await Answer();
  if (answered) co_return Fail(answered);
  co_return co_await inner_->Write(buf);
}

LateAnswerConn* FindLateAnswer(NetConn& c) {
  NetConn* cur = &c;
  while (cur) {
    if (auto* late = CapabilityOf<LateAnswerConn>(cur)) return late;
    auto* d = CapabilityOf<ConnDecorator>(cur);
    cur = d ? d->Upstream().get() : nullptr;
  }
  return nullptr;
}

Error LateAnswerConn::Close() {
  int expected = kUnanswered;
  // A failed exchange loads the current state into expected, which the check further down relies
  // on.
  if (state_.compare_exchange_strong(expected, kRefusing)) {
    // Refuse is static and gets copies, so its body never touches this object.
    if (!tasks_.Spawn(Refuse(failure_, inner_, refused_), "late answer")) {
      // No task will set the event, so without this Settled would wait its full five seconds.
      refused_->Set();
      return inner_->Close();
    }
    return Error();
  }
  // A refusal under way closes the stream once it is out.
  if (expected == kRefusing) return Error();
  return inner_->Close();
}

Task<void> LateAnswerConn::Refuse(std::function<Task<void>()> failure, NetConnPtr inner, std::shared_ptr<Event> done) {
  co_await failure();
  inner->Close();
  done->Set();
}

Task<void> LateAnswerConn::Settled() {
  if (state_.load() != kRefusing || refused_->IsSet()) co_return;
  (void)co_await refused_->Wait(RuntimeNow() + std::chrono::seconds(5));
}

}  // namespace harlix::net
