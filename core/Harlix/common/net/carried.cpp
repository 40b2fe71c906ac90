#include "Harlix/common/net/carried.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "Harlix/common/net/capability.h"
#include "Harlix/common/net/decorator.h"

namespace harlix::net {

KernelStream* KernelStreamBeneath(NetConn& c) {
  // A chain is a handful of layers; the bound only stops a cycle built by mistake.
  constexpr int kMaxLayers = 64;
  NetConn* cur = &c;
  for (int i = 0; cur != nullptr && i < kMaxLayers; ++i) {
    if (auto* k = CapabilityOf<KernelStream>(cur)) return k;
    if (auto* d = CapabilityOf<ConnDecorator>(cur)) {
      cur = d->Upstream().get();
    } else if (auto* w = CapabilityOf<Carried>(cur)) {
      cur = w->Carrier().get();
    } else {
      return nullptr;
    }
  }
  return nullptr;
}

bool SetNoDelay(NetConn& c) {
  KernelStream* k = KernelStreamBeneath(c);
  if (k == nullptr) return false;
  const int one = 1;
  return ::setsockopt(k->NativeHandle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0;
}

}  // namespace harlix::net
