/*
 * Walks down a decorator chain to the first layer that frames writes, giving up with null at any
 * other layer that does not let writes bypass it.
 */
#include "Harlix/transport/vmess/headroom.h"

#include "Harlix/common/net/decorator.h"

namespace harlix::transport::vmess {

ExtendedWriter* FindExtendedWriter(net::NetConn& c) {
  net::NetConn* cur = &c;
  while (cur != nullptr) {
    if (auto* w = dynamic_cast<ExtendedWriter*>(cur)) return w;
    auto* d = dynamic_cast<net::ConnDecorator*>(cur);
    if (d == nullptr || !d->WriterReplaceable()) return nullptr;
    cur = d->Upstream().get();
  }
  return nullptr;
}

}  // namespace harlix::transport::vmess
