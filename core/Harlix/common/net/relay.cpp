#include "Harlix/common/net/relay.h"

#include <memory>

#include "Harlix/common/net/copy.h"
#include "Harlix/common/net/decorator.h"
#include "Harlix/common/runtime/runtime.h"
#include "Harlix/common/runtime/sync.h"
#include "Harlix/common/runtime/task_group.h"

namespace harlix::net {
namespace {

// Ends the destination of a finished copy: half-close after a clean end,
// close after a failure.
void EndDirection(NetConn& dst, const Error& copy_err) {
  if (copy_err) {
    dst.Close();
  } else {
    CloseWriteOrClose(dst);
  }
}

}  // namespace

Task<void> Relay(NetConnPtr left, NetConnPtr right) {
  // Both directions run on the calling worker. The extra task's end resumes
  // a relay task already waiting right there, without a trip through the
  // worker's queue.
  // The relay owns that task and waits for it before it returns.
  auto other_done = std::make_shared<Event>(/*resume_inline=*/true);
  TaskGroup half;
  half.Spawn(
      [](NetConnPtr left, NetConnPtr right, std::shared_ptr<Event> done) -> Task<void> {
        Error err = co_await Copy(*left, *right);
        EndDirection(*left, err);
        done->Set();
      }(left, right, other_done),
      "relay");
  Error err = co_await Copy(*right, *left);
  EndDirection(*right, err);
  co_await other_done->Wait();
  left->Close();
  right->Close();
}

}  // namespace harlix::net
