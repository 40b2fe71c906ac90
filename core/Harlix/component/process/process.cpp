/*
 * Holds the lookup errors and the awaitable wrapper that moves a blocking socket lookup off the
 * task workers.
 */
#include "Harlix/component/process/process.h"

#include "Harlix/common/runtime/runtime.h"

namespace harlix::component::process {

const Error& ErrNotFound() {
  static const Error e = Error::New("process not found", ErrorKind::kNotFound);
  return e;
}

const Error& ErrInvalidNetwork() {
  static const Error e = Error::New("invalid network", ErrorKind::kInvalid);
  return e;
}

Task<Result<ProcessInfo>> FindProcessName(std::string network, netip::Addr ip, std::uint16_t port,
                                          BlockingLookup lookup) {
  // Capturing by reference works because the coroutine frame keeps the by-value parameters alive
  // until the awaited call has finished.
  auto read = [&network, &ip, port, lookup] { return lookup(network, ip, port); };
  co_return co_await RunBlocking(std::move(read));
}

Result<std::string> FindPackageName(const constant::Metadata&) {
  return Fail(Error::New("not support on this platform", ErrorKind::kUnsupported));
}

}  // namespace harlix::component::process
