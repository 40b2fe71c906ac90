/*
 * Walks down a chain of connection wrappers, from the outside in, to find the stream or capability
 * that can serve a request.
 */
#include "Harlix/common/net/decorator.h"

#include "Harlix/common/net/capability.h"
#include "Harlix/common/net/kernel_stream.h"

namespace harlix::net {

NetConn* UpstreamOf(NetConn& c) {
  if (auto* t = CapabilityOf<CountingConn>(&c)) return t->CountedUpstream().get();
  if (auto* d = CapabilityOf<ConnDecorator>(&c)) return d->Upstream().get();
  return nullptr;
}

NetConn* ReadLookThrough(NetConn& c) {
  NetConn* cur = &c;
  while (auto* d = CapabilityOf<ConnDecorator>(cur)) {
    // Reading beneath a wrapper that still holds bytes would deliver later data before them.
    if (!d->ReaderReplaceable()) break;
    cur = d->Upstream().get();
  }
  return cur;
}

bool NeedHandshake(NetConn& c) {
  for (NetConn* cur = &c; cur != nullptr; cur = UpstreamOf(*cur)) {
    if (auto* h = CapabilityOf<HandshakeAware>(cur)) return h->NeedHandshake();
  }
  return false;
}

Error CloseWriteOrClose(NetConn& c) {
  for (NetConn* cur = &c; cur != nullptr; cur = UpstreamOf(*cur)) {
    Error e = cur->CloseWrite();
    // Any answer other than unsupported, even a failure, ends the walk, so a failed half-close
    // does not turn into a full close.
    if (!e.Is(ErrorKind::kUnsupported)) return e;
  }
  return c.Close();
}

Task<Result<bool>> WaitFirstBytes(NetConn& c) {
  if (auto* socket = CapabilityOf<KernelStream>(ReadLookThrough(c))) co_return co_await socket->WaitData(false);
  co_return true;
}

}  // namespace harlix::net
