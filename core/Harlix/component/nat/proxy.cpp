/*
 * Each WriteBack loads the shared target once and sends through that copy, so a target stored by
 * UpdateWriteBack reaches only the calls that load after it.
 */
#include "Harlix/component/nat/proxy.h"

namespace harlix::component::nat {

WriteBackProxy::WriteBackProxy(std::shared_ptr<constant::PacketWriteBack> target) : target_(std::move(target)) {}

Task<Result<size_t>> WriteBackProxy::WriteBack(std::span<const std::byte> b, const net::SocketAddr& addr) {
  auto target = std::const_pointer_cast<constant::PacketWriteBack>(target_.LoadBox());
  // A null target, given at construction or stored later, ends as an error result here.
  if (!target) co_return Fail(Error::New("no write-back target", ErrorKind::kInvalid));
  co_return co_await target->WriteBack(b, addr);
}

void WriteBackProxy::UpdateWriteBack(std::shared_ptr<constant::PacketWriteBack> wb) { target_.StoreBox(std::move(wb)); }

std::shared_ptr<WriteBackProxy> NewWriteBackProxy(std::shared_ptr<constant::PacketWriteBack> first) {
  return std::make_shared<WriteBackProxy>(std::move(first));
}

}  // namespace harlix::component::nat
