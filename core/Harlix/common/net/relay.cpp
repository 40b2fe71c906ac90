#include "Harlix/common/net/relay.h"

#include <memory>

#include "Harlix/common/net/copy.h"
#include "Harlix/common/net/decorator.h"
#include "Harlix/common/runtime/runtime.h"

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

// Copies src -> dst until the copy ends, then ends dst's direction.
Task<void> CopyAndEnd(NetConnPtr dst, NetConnPtr src) {
  Error err = co_await Copy(*dst, *src);
  EndDirection(*dst, err);
}

}  // namespace

Task<void> Relay(NetConnPtr left, NetConnPtr right) {
  // Both directions run on the calling worker: right -> left in the calling
  // task, left -> right beside it, and the relay returns once both ended.
  co_await RunBoth(CopyAndEnd(left, right), CopyAndEnd(right, left), "relay");
  left->Close();
  right->Close();
}

}  // namespace harlix::net
